/*
 * Runs a capture thread that drains a recorder's ring and serves the start and finish jobs callers
 * send it. A pass is start_capture_pass followed by run_capture_pass; both send a job carrying its
 * own reply channel and block until the thread answers. The thread owns the recorder, while the
 * meter and preview are shared with callers under separate locks. Finishing hands the take buffer
 * to write_outputs, which writes one WAV per output and then prunes the take cache. After
 * shutdown, sending a job fails and callers get the fallback frame or an error.
 */
#include "application/service/capture/handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapters/session_store.hpp"
#include "adapters/wav_io.hpp"

namespace capture {

namespace fs = std::filesystem;

namespace {

// Shared by all handles of the process and starting at 1, so a first pass does not get id 0.
std::atomic<std::uint64_t> g_capture_ids{1};
// Starts again at 0 in a new process, so a name may already exist on disk; write_outputs then
// moves on to the next serial.
std::atomic<std::uint64_t> g_serials{0};

// What the recorder calls while the capture thread drains: samples go to voice detection and into
// the preview, the latter under the lock that preview_since also takes.
class Taps : public recorder::DrainTaps {
public:
    Taps(std::shared_ptr<SharedPreview> preview, std::shared_ptr<voice::Voice> voice)
        : preview_(std::move(preview)), voice_(std::move(voice)) {}
    void offer_voice(const recorder::RecordChunk& chunk, std::uint32_t rate) override {
        // The count is in samples, not frames: 256 stereo frames are passed as 512.
        voice::offer_block(*voice_, chunk.samples.data(), chunk.frames * chunk.channels, chunk.channels, rate);
    }
    void push_preview(const float* samples, std::size_t count, std::size_t channels) override {
        std::lock_guard l(preview_->lock);
        preview::push_block(preview_->preview, samples, count, channels);
    }
    void end_preview() override {
        std::lock_guard l(preview_->lock);
        // Just the flag falls; the preview's collected data is left in place.
        preview_->preview.active = false;
    }

private:
    std::shared_ptr<SharedPreview> preview_;
    std::shared_ptr<voice::Voice> voice_;
};

// Everything the thread works with, moved into it at spawn. The shared pointers keep the flags,
// counters, preview and voice alive for the thread independently of the handle.
struct ThreadState {
    Receiver<CaptureJob> jobs;
    recorder::Recorder recorder;
    // May be null; run_start then uses the job's fallback frame.
    std::shared_ptr<std::atomic<std::int64_t>> session_offset;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    std::shared_ptr<SharedPreview> preview;
    std::shared_ptr<voice::Voice> voice;
    std::uint32_t sample_rate = 0;
    std::chrono::nanoseconds poll{};
};

void run_start(ThreadState& s, Taps& taps, StartJob& job) {
    (void)taps;
    recorder::reset_take(s.recorder);
    const auto deadline = std::chrono::steady_clock::now() + kAlignmentWait;
    std::uint64_t g = 0;
    std::int64_t f = 0;
    // With an offset, the session frame is position + offset - latency: 48000 + 1000 - 256 =
    // 48744. Position and frame are taken anew on each turn and kept as a pair, since both go to
    // the recorder below. Without a wanted alignment the first reading stands.
    for (;;) {
        g = s.recorder.published_position->load(std::memory_order_acquire);
        f = s.session_offset ? static_cast<std::int64_t>(g) + s.session_offset->load(std::memory_order_acquire) -
                                   static_cast<std::int64_t>(job.latency)
                             : job.fallback_session_frame;
        if (!job.alignment.wait) break;
        // Adding the latency back compares the uncompensated frame with the target. For the 48744
        // above that is 49000, so a target of 49010 gives d = -10, which a tolerance of 10
        // accepts.
        const std::int64_t d = f + static_cast<std::int64_t>(job.latency) - job.alignment.target;
        if (static_cast<std::uint64_t>(d < 0 ? -d : d) <= job.alignment.tolerance) break;
        // Past the deadline the take starts with the last reading instead of failing, so the
        // caller must use the frame it gets back, not the target.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The frame can be negative: position 100, offset 0 and latency 256 give -156. The recorder
    // takes an unsigned frame and gets 0, while the preview and the reply keep -156.
    recorder::start_take_at(s.recorder, static_cast<std::uint64_t>(std::max<std::int64_t>(f, 0)), g);
    {
        std::lock_guard l(s.preview->lock);
        preview::start(s.preview->preview, g_capture_ids.fetch_add(1), f, job.sample_rate);
    }
    {
        std::lock_guard l(s.recorder.meter->lock);
        s.recorder.meter->meter.listened = job.input;
    }
    // Sent last, so that a caller who has the answer already finds the new preview and listened
    // input in place.
    job.reply.send(f);
}

void run_finish(ThreadState& s, Taps& taps, FinishJob& job) {
    // The last drain must come before the buffer is taken, or samples still in the ring would miss
    // the take.
    recorder::drain_capture_ring_final(s.recorder, &taps, s.sample_rate);
    s.dropped->store(s.recorder.dropped_frames->load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The buffer is handed over, not copied; the next start begins a new one.
    recorder::TakeBuffer take = recorder::take_finished(s.recorder);
    // The files are written on this thread, so draining resumes after the reply is sent.
    job.reply.send(write_outputs(job.folder, take, job.outputs, job.sample_rate, job.take_start_session_frame,
                                 job.take_id, job.kept));
}

void run_capture_thread(ThreadState s) {
    Taps taps(s.preview, s.voice);
    for (;;) {
        // Jobs go before the stop flag, so a finish job already queued when shutdown is called
        // still writes its files and gets its answer.
        if (auto job = s.jobs.try_recv()) {
            if (auto* start = std::get_if<StartJob>(&*job)) run_start(s, taps, *start);
            else run_finish(s, taps, std::get<FinishJob>(*job));
            continue;
        }
        if (s.stop->load(std::memory_order_acquire)) {
            recorder::drain_capture_ring_final(s.recorder, &taps, s.sample_rate);
            // Returning destroys the job receiver, which clears the queue along with the reply
            // senders in it. A caller still waiting then wakes without a value.
            return;
        }
        recorder::prepare_take(s.recorder);
        recorder::drain_capture_ring(s.recorder, &taps, s.sample_rate);
        // The recorder now lives in this thread, so its count is copied to the atomic the handle
        // shares.
        s.dropped->store(s.recorder.dropped_frames->load(std::memory_order_relaxed), std::memory_order_relaxed);
        std::this_thread::sleep_for(s.poll);
    }
}

std::string input_text_of(const InputChannels& c) { return input_text(c); }

// One output's values of a take buffer, block by block.
template <class Fn>
void for_each_extracted(const recorder::TakeBuffer& take, const InputChannels& input, Fn&& fn) {
    // The span given to fn points into this buffer and is valid just for that call.
    std::vector<float> scratch;
    for (std::size_t b = 0; b < take.block_count(); ++b) {
        scratch = extract_input_channels(take.block(b), take.channels, input);
        fn(std::span<const float>(scratch));
    }
}

// A comparison of names alone, after "." and ".." are folded; links are not resolved. This decides
// whether write_outputs may delete anything.
bool in_take_cache(const fs::path& folder) {
    fs::path f = folder.lexically_normal();
    // A trailing slash leaves an empty last component, so ".engine_cache/takes/" is first cut back
    // to ".engine_cache/takes".
    if (f.has_filename() == false) f = f.parent_path();
    return f.filename() == "takes" && f.parent_path().filename() == ".engine_cache";
}

}  // namespace

std::int64_t fallback_session_frame(std::uint64_t position, std::uint64_t latency) {
    // Compared before subtracting because the unsigned difference would wrap: 1000 and 256 give
    // 744, while 100 and 256 give 0.
    return position > latency ? static_cast<std::int64_t>(position - latency) : 0;
}

std::unique_ptr<CaptureHandle> spawn_capture_threads(recorder::Recorder recorder,
                                                     std::shared_ptr<std::atomic<std::int64_t>> session_offset,
                                                     std::uint32_t sample_rate, std::chrono::nanoseconds poll,
                                                     std::shared_ptr<renderer::NoteRingProducer> notes) {
    auto h = std::make_unique<CaptureHandle>();
    auto [vtx, vrx] = make_channel<voice::VoiceJob>(voice::kVoiceChannelBound);
    h->voice->jobs = vtx;
    // Detached and not joined, so the worker gets its own shared pointer to the voice and may
    // outlive the handle.
    std::thread(run_worker_loop, std::move(vrx), std::move(notes), h->voice).detach();
    h->preview->preview = preview::new_preview(sample_rate);
    // The position and the meter have to be copied out before the recorder is moved into the
    // thread state below.
    h->capture_position = recorder.published_position;
    h->meter = recorder.meter;
    auto [jtx, jrx] = make_channel<CaptureJob>();
    h->jobs = std::move(jtx);
    ThreadState s{std::move(jrx), std::move(recorder), std::move(session_offset), h->stop, h->dropped_frames,
                  h->preview,     h->voice,            sample_rate,               poll};
    // Started last, when the handle members it shares are set up.
    h->thread = std::thread(run_capture_thread, std::move(s));
    return h;
}

std::int64_t start_capture_pass(CaptureHandle& handle, const InputChannels& input, std::uint32_t sample_rate,
                                std::int64_t fallback, std::uint64_t latency, const Alignment& alignment) {
    // The sender moves into the job, leaving the job as its sole owner. If the job is dropped
    // unanswered, the channel closes and recv returns nothing instead of blocking forever.
    auto [tx, rx] = make_channel<std::int64_t>(1);
    if (!handle.jobs.send(StartJob{input, sample_rate, fallback, latency, alignment, std::move(tx)})) return fallback;
    auto reply = rx.recv();
    return reply ? *reply : fallback;
}

PassReply run_capture_pass(CaptureHandle& handle, const fs::path& folder, const std::vector<InputChannels>& outputs,
                           std::uint32_t sample_rate, std::int64_t take_start_session_frame, std::int64_t take_id,
                           const std::vector<fs::path>& kept) {
    if (outputs.empty()) return std::unexpected("at least one capture output is required");
    auto [tx, rx] = make_channel<PassReply>(1);
    if (!handle.jobs.send(FinishJob{folder, outputs, kept, sample_rate, take_start_session_frame, take_id, std::move(tx)}))
        return std::unexpected("the capture thread has stopped");
    // Failure has two levels: no reply means the thread ended first, while a reply may itself hold
    // the error from write_outputs.
    auto reply = rx.recv();
    if (!reply) return std::unexpected("the capture thread stopped before finishing the take");
    return std::move(*reply);
}

std::expected<std::string, std::string> finish_takes(CaptureHandle& handle, const fs::path& folder,
                                                     const InputChannels& input, std::uint32_t sample_rate,
                                                     std::int64_t take_start_session_frame, std::int64_t take_id) {
    // No kept files are passed, so in a take cache the cleanup spares just the file written here.
    auto r = run_capture_pass(handle, folder, {input}, sample_rate, take_start_session_frame, take_id);
    if (!r) return std::unexpected(r.error());
    if (r->files.empty()) return std::unexpected("the capture thread wrote no take");
    return r->files.front();
}

std::uint64_t read_counter(CaptureHandle& handle) {
    std::lock_guard l(handle.meter->lock);
    // Despite the function's name, this is the meter's channel count.
    return handle.meter->meter.channel_count;
}

void set_listen_input(CaptureHandle& handle, const InputChannels& input) {
    std::lock_guard l(handle.meter->lock);
    handle.meter->meter.listened = input;
}

std::optional<float> input_level_dbfs(CaptureHandle& handle) {
    std::lock_guard l(handle.meter->lock);
    // Measures the input set by the latest pass start or set_listen_input call.
    return input_meter::recent_peak(handle.meter->meter, handle.meter->meter.listened, input_meter::Clock::now());
}

std::vector<std::optional<float>> status_snapshot(CaptureHandle& handle) {
    std::lock_guard l(handle.meter->lock);
    return input_meter::levels_per_channel(handle.meter->meter, input_meter::Clock::now());
}

preview::PeaksWindow preview_since(CaptureHandle& handle, std::uint32_t since, std::optional<std::int64_t> from_frame) {
    // The input is copied out first, so the meter and preview locks are not held together and
    // cannot deadlock here.
    InputChannels input;
    {
        std::lock_guard l(handle.meter->lock);
        input = handle.meter->meter.listened;
    }
    std::lock_guard l(handle.preview->lock);
    return preview::peaks_since(handle.preview->preview, since, from_frame, input);
}

void shutdown(CaptureHandle& handle) {
    handle.stop->store(true, std::memory_order_release);
    voice::stop_detection(*handle.voice);
    std::thread t;
    {
        // The thread is moved out under the lock and joined outside it. A second call finds an
        // empty thread and skips the join.
        std::lock_guard l(handle.join_lock);
        t = std::move(handle.thread);
    }
    if (t.joinable()) t.join();
    // Dropped after the join, so jobs sent from here on are refused at once.
    handle.jobs = Sender<CaptureJob>();
    handle.voice->jobs = Sender<voice::VoiceJob>();
}

std::vector<float> extract_input_channels(std::span<const float> samples, std::size_t channels,
                                          const InputChannels& input) {
    const std::size_t m = channels == 0 ? 1 : channels;
    // Samples short of a whole frame are dropped: 8 samples of 3 channels make 2 frames. With
    // inputs 0 and 2, those frames yield 4 values, the first and third of each frame.
    const std::size_t frames = samples.size() / m;
    std::vector<float> out;
    out.reserve(frames * (input.is_stereo() ? 2 : 1));
    // A channel the frames do not have reads as silence.
    auto value = [&](std::size_t f, std::size_t c) { return c < m ? samples[f * m + c] : 0.0f; };
    for (std::size_t f = 0; f < frames; ++f) {
        out.push_back(value(f, input.first));
        if (input.is_stereo()) out.push_back(value(f, input.second));
    }
    return out;
}

bool is_capture_file_name(std::string_view name) {
    constexpr std::string_view prefix = "take_", suffix = ".wav";
    // The 3 stands for the shortest middle part, a digit, an underscore and a digit, as in
    // "take_1_0.wav".
    if (name.size() < prefix.size() + suffix.size() + 3 || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    std::string_view body = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Split at the last underscore, with one minus allowed on the id: "take_-3_12.wav" passes as
    // -3 and 12. "take_1_2_3.wav" fails, because its id would be "1_2".
    const auto sep = body.rfind('_');
    if (sep == std::string_view::npos) return false;
    std::string_view id = body.substr(0, sep), serial = body.substr(sep + 1);
    if (id.starts_with('-')) id.remove_prefix(1);
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(id) && digits(serial);
}

namespace {
// A take is all its files or none: those already written go when a later one fails.
void remove_all_of(const std::vector<fs::path>& paths) {
    // Errors are ignored, so one failed removal does not stop the rest or replace the error the
    // caller reports.
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
}
}  // namespace

std::expected<PassResult, std::string> write_outputs(const fs::path& folder, const recorder::TakeBuffer& take,
                                                     const std::vector<InputChannels>& outputs,
                                                     std::uint32_t sample_rate, std::int64_t take_start_session_frame,
                                                     std::int64_t take_id, const std::vector<fs::path>& kept) {
    if (outputs.empty()) return std::unexpected("at least one capture output is required");
    const std::uint64_t channels = take.channels == 0 ? 1 : take.channels;
    // All outputs are checked before anything is created on disk. Inputs count from 0, so a
    // 2-channel take accepts 1 and refuses 2.
    for (const auto& o : outputs)
        if (o.highest() >= channels)
            return std::unexpected("input " + input_text_of(o) + " is not available: the interface records " +
                                   std::to_string(channels) + " inputs");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(session_store::path_text(folder) + ": " + ec.message());
    PassResult result;
    result.frames = take.frames();
    result.take_id = take_id;
    result.dropped_frames = take.dropped_frames;
    result.sample_rate = sample_rate;
    result.first_session_frame = take_start_session_frame;
    std::vector<fs::path> written;
    for (const auto& o : outputs) {
        fs::path path;
        int fd = -1;
        for (;;) {
            path = folder / ("take_" + std::to_string(take_id) + "_" + std::to_string(g_serials.fetch_add(1)) + ".wav");
            // O_EXCL makes creation fail on an existing name, so no earlier take is overwritten.
            // If "take_7_0.wav" exists, the loop tries the next serial; any other error ends the
            // pass.
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) break;
            if (errno != EEXIST) {
                const std::string why = session_store::path_text(path) + ": " + std::strerror(errno);
                remove_all_of(written);
                return std::unexpected(why);
            }
        }
        wav::WavFormat format{static_cast<std::uint16_t>(o.is_stereo() ? 2 : 1), sample_rate, 32, wav::SampleFormat::Float};
        auto writer = wav::WavFileWriter::create_on(fd, format);
        std::expected<void, std::string> ok;
        if (!writer) {
            ok = std::unexpected(writer.error());
        } else {
            for_each_extracted(take, o, [&](std::span<const float> values) {
                // After a failed write the remaining blocks are skipped and the first error is
                // kept.
                if (ok) ok = writer->write_floats(values);
            });
            if (ok) ok = writer->finish();
        }
        if (!ok) {
            // The file in progress is not in the written list yet, so it is removed separately.
            fs::remove(path, ec);
            remove_all_of(written);
            return std::unexpected(ok.error());
        }
        written.push_back(path);
        result.files.push_back(session_store::path_text(path));
    }
    // Stale capture files go only from the engine's own take cache.
    if (in_take_cache(folder)) {
        // Reached after all outputs are complete, so a failed pass deletes no earlier take.
        // Problems during the cleanup do not fail the pass.
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path p = it->path();
            if (!is_capture_file_name(p.filename().string())) continue;
            auto same = [&](const fs::path& q) {
                std::error_code eq;
                // Equal paths match at once; otherwise equivalent recognises the same file under
                // another spelling. If it fails, for example because a kept file is gone, it
                // returns false.
                return p == q || fs::equivalent(p, q, eq);
            };
            if (std::any_of(written.begin(), written.end(), same) || std::any_of(kept.begin(), kept.end(), same))
                continue;
            std::error_code rm;
            // A directory that happens to have a capture name is left alone.
            if (it->is_regular_file(rm)) fs::remove(p, rm);
        }
    }
    return result;
}

}  // namespace capture
