/*
 * Builds instrument slots from load requests and readies a hosted one for an offline render.
 * load_kit reads the manifest, then has load_zone decode each mapped file into stereo float frames
 * at the engine rate; one bad zone fails the whole kit. load_instrument chooses by kind and turns
 * a failure into a log line and a fallback slot. wait_until_ready works on the finished slot,
 * driving a hosted plugin with idle calls and silent blocks until its warm-up has passed.
 */
#include "application/instruments/instrument_loading.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "adapters/session_store.hpp"
#include "adapters/wav_io.hpp"
#include "application/kits/kit_manifest.hpp"
#include "domain/resample.hpp"

namespace sampler {

namespace fs = std::filesystem;

namespace {

bool wav_name(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav";
}

// Compares whole path components, so /kits/AB does not count as inside /kits/A. Something must
// remain after the prefix, so the folder is not within itself. Both paths need to be in the same
// canonical form.
bool within(const fs::path& inner, const fs::path& folder) {
    auto i = inner.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++i)
        if (i == inner.end() || *i != *f) return false;
    return i != inner.end();
}

std::expected<std::vector<float>, std::string> load_zone(const fs::path& folder, const fs::path& canonical_folder,
                                                         const std::string& file, std::uint32_t rate) {
    const fs::path sample = folder / file;
    const std::string s = sample.string();
    if (!wav_name(sample)) return std::unexpected(s + ": not a WAV file");
    std::error_code ec;
    // canonical follows symbolic links, which the manifest's check of the name cannot see, so a
    // link that leads out of the folder is caught here. If it fails because the file is missing,
    // the open below reports the error.
    const fs::path real = fs::canonical(sample, ec);
    if (!ec && !within(real, canonical_folder)) return std::unexpected(s + ": outside the kit folder");
    auto reader = wav::WavFileReader::open(sample);
    if (!reader) return std::unexpected(s + ": " + reader.error());
    const auto format = reader->format();
    if (format.channels != 1 && format.channels != 2)
        return std::unexpected(s + ": " + std::to_string(format.channels) + " channels (mono or stereo only)");
    // Sized from the count of all channels together; the resize after the read cuts it to what was
    // really delivered.
    std::vector<float> samples(static_cast<std::size_t>(reader->sample_count()));
    if (format.sample_format == wav::SampleFormat::Float) {
        auto n = reader->read_float(samples);
        if (!n) return std::unexpected(s + ": " + n.error());
        samples.resize(*n);
    } else {
        std::vector<std::int32_t> ints(samples.size());
        auto n = reader->read_int(ints);
        if (!n) return std::unexpected(s + ": " + n.error());
        // Scales by the weight of the sign bit: for 16 bits the factor is 1/32768, so -32768
        // becomes -1.0 and 16384 becomes 0.5.
        const double scale = std::ldexp(1.0, -(static_cast<int>(format.bits_per_sample) - 1));
        samples.resize(*n);
        for (std::size_t i = 0; i < *n; ++i) samples[i] = static_cast<float>(ints[i] * scale);
    }
    // Runs on the file's own channel layout, before mono is doubled, so a mono file is resampled
    // as one channel and not two.
    if (format.sample_rate != rate) samples = resample::resample_sinc(samples, format.channels, format.sample_rate, rate);
    if (format.channels == 2) {
        // Drops an odd last sample so that the data ends on a whole frame: 7 samples become 6.
        samples.resize(samples.size() / 2 * 2);
        return samples;
    }
    std::vector<float> stereo(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
    return stereo;
}

}  // namespace

std::expected<SamplerKit, std::string> load_kit(const fs::path& folder, std::uint32_t sample_rate) {
    const fs::path manifest = folder / "kit.json";
    auto text = session_store::read_file(manifest);
    if (!text) return std::unexpected("kit " + manifest.string() + ": " + text.error().text());
    auto notes = parse_kit_manifest(*text);
    if (!notes) return std::unexpected("kit " + manifest.string() + ": " + notes.error());
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    SamplerKit kit;
    kit.name = folder.filename().string();
    // The map is sorted by note, so the zones come out in ascending note order whatever the order
    // in the manifest.
    for (const auto& [note, file] : *notes) {
        auto zone = load_zone(folder, ec ? folder : canonical_folder, file, sample_rate);
        if (!zone)
            return std::unexpected("kit " + folder.string() + " note " + std::to_string(note) + ": " + zone.error());
        kit.zones.push_back({note, std::move(*zone)});
    }
    return kit;
}

}  // namespace sampler

namespace instrument {

renderer::InstrumentSlot load_instrument(const LoadRequest& r, std::shared_ptr<const vst3::ScanGate> gate,
                                         const std::function<void(const std::string&)>& log) {
    if (r.kind == "sampler") {
        auto kit = sampler::load_kit(r.path, r.sample_rate);
        if (kit) return std::move(*kit);
        if (log) log("[engine] sampler unavailable (" + kit.error() + ")");
        return sampler::unavailable_kit(std::filesystem::path(r.path).filename().string(), kit.error());
    }
    // The kind is compared exactly, and an unknown one gives the synth without a log line.
    if (r.kind != "vst3") return synth::make_synth(r.sample_rate);
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::int64_t> preset_time;
    std::error_code ec;
    // A preset whose time cannot be read leaves preset_time empty and does not stop the load.
    if (!r.preset.empty())
        if (const auto t = std::filesystem::last_write_time(r.preset, ec); !ec)
            preset_time = t.time_since_epoch().count();
    auto inst = create_vst3(r.path, r.sample_rate, r.block_capacity, r.values, r.preset, preset_time,
                            vst3::instrument_loader(std::move(gate), r.preset, log),
                            [&](std::string_view line) {
                                // Calling an empty std::function throws, so log is tested before
                                // the call.
                                if (log) log(std::string(line));
                            });
    if (!inst) {
        if (log) log("[engine] instrument unavailable (" + inst.error() + "); using the built-in synth");
        return synth::make_synth(r.sample_rate);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (log)
        log("[engine] hosted VST3 " + r.path + " in " + std::to_string(ms.count()) + " ms (" +
            std::to_string(inst->params.size()) + " parameters)");
    return std::move(*inst);
}

std::expected<void, std::string> wait_until_ready(renderer::InstrumentSlot& slot, std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds warm_up) {
    auto* inst = std::get_if<Vst3Instrument>(&slot);
    // Samplers and the synth need no warm-up, so they succeed at once, even with a timeout of 0.
    if (!inst) return {};
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const auto warm_end = start + warm_up;
    // 256 floats hold 128 stereo frames for each call.
    std::vector<float> scratch(256, 0.0f);
    auto failure = [&]() -> std::string {
        (void)take_failure_line(*inst);
        return inst->last_error.value_or("the plugin failed");
    };
    for (;;) {
        if (inst->plugin) inst->plugin->idle();
        // Checked between idle and the audio block, so an instrument that has failed is not asked
        // to process.
        if (inst->failed) return std::unexpected(failure());
        // process_vst3 works in this buffer, so it is cleared again before each block.
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        process_vst3(*inst, scratch);
        if (inst->failed) return std::unexpected(failure());
        const auto now = Clock::now();
        // Tested before the deadline, so if both have passed the wait succeeds. Both tests follow
        // the block, so at least one block runs even with a warm-up of 0.
        if (now >= warm_end) return {};
        if (now >= deadline) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(timeout).count());
            return std::unexpected("VST3 instrument " + inst->name + " (" + inst->path +
                                   ") did not become ready within " + secs + "s");
        }
        // Paces the loop: the default warm-up of 1.5 s takes at most about 150 blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace instrument
