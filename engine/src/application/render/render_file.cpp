/*
 * Writes stereo 32-bit float WAV files so that the target path receives only a finished render.
 * Samples go through a sink into a temporary file, which is finished and then committed to the
 * path. When creating the writer, producing, finishing or committing fails, the error is returned
 * with the step that failed or the producer's own text.
 */
#include "application/render/render_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/atomic_file.hpp"
#include "adapters/wav_io.hpp"

namespace offline {

std::expected<void, std::string> write_render_file(const std::filesystem::path& path,
                                                   std::span<const float> samples, std::uint32_t sample_rate) {
    // Hands the whole span over as a single piece, so both forms share the same file handling.
    return write_render_file(path, sample_rate, [&](const SampleSink& sink) { return sink(samples); });
}

std::expected<void, std::string> write_render_file(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                   const std::function<std::expected<void, std::string>(const SampleSink&)>& produce) {
    auto failed = [](const char* step, const std::string& text) {
        return std::unexpected(std::string(step) + ": " + text);
    };
    std::error_code ec;
    // Checked first, so a directory as target fails before any rendering is done.
    if (std::filesystem::is_directory(path, ec)) return failed("create render file", wav::os_error_text(EISDIR));
    auto tmp = atomic_file::open_temporary(path, 0600);
    if (!tmp) return failed("create render file", tmp.error().message);
    const wav::WavFormat format{2, sample_rate, 32, wav::SampleFormat::Float};
    auto writer = wav::WavFileWriter::create_on(tmp->fd, format);
    if (!writer) {
        ::unlink(tmp->path.c_str());
        return failed("create render file", writer.error());
    }
    const SampleSink sink = [&](std::span<const float> piece) -> std::expected<void, std::string> {
        if (auto w = writer->write_floats(piece); !w) return failed("write render file", w.error());
        return {};
    };
    // The producer's error passes through unchanged, since a failed write already carries its step
    // name.
    if (auto w = produce(sink); !w) {
        writer = std::unexpected(std::string());  // closes the file
        ::unlink(tmp->path.c_str());
        return std::unexpected(w.error());
    }
    // Must succeed before the commit, or an incomplete file could replace the target.
    if (auto f = writer->finish(); !f) {
        ::unlink(tmp->path.c_str());
        return failed("finalize render file", f.error());
    }
    if (auto c = atomic_file::commit(tmp->path, path); !c) return failed("finalize render file", c.error().message);
    return {};
}

}  // namespace offline
