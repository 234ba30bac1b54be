/*
 * Turns one captured input channel into notes. The control side changes the config and the state
 * through start_detection and stop_detection, and the capture thread copies the chosen channel
 * into jobs with offer_block. The worker in run_worker_loop feeds those jobs to a tracker, pushes
 * the resulting note events into the renderer's ring and publishes readings in the shared state.
 * Config and state have separate locks, which are taken one after the other and never together.
 */
#include "application/service/capture/voice.hpp"

#include <algorithm>
#include <cmath>

#include "domain/voice_pitch.hpp"

namespace voice {

namespace {

VoiceState stopped_state() { return VoiceState{}; }

}  // namespace

void start_detection(Voice& v, std::uint32_t track, float fmin_hz, float fmax_hz, float threshold_db,
                     std::uint8_t input) {
    VoiceConfig before;
    {
        std::lock_guard l(v.config_lock);
        before = v.config;
        v.config = {true, track, fmin_hz, fmax_hz, threshold_db, input};
    }
    // When only the threshold differs, the state and its history stay and no job is sent. The next
    // SamplesJob carries the new threshold, for which the worker builds a new tracker, and that
    // ends a held note.
    if (before.active && before.track == track && before.input == input && before.fmin_hz == fmin_hz &&
        before.fmax_hz == fmax_hz) {
        std::lock_guard l(v.state_lock);
        v.state.threshold_db = threshold_db;
        return;
    }
    {
        std::lock_guard l(v.state_lock);
        v.state = stopped_state();
        v.state.active = true;
        v.state.track = track;
        v.state.threshold_db = threshold_db;
        v.state.fmin_hz = fmin_hz;
        v.state.fmax_hz = fmax_hz;
        v.state.input = input;
    }
    // The worker treats StartJob like StopJob: it ends a held note and drops the tracker, so
    // detection begins with an empty buffer.
    v.jobs.send(StartJob{});
}

void stop_detection(Voice& v) {
    bool was;
    {
        // Clearing the flag first keeps offer_block from queuing more audio. Blocks already queued
        // are still tracked, but the worker leaves the state alone once it is inactive.
        std::lock_guard l(v.config_lock);
        was = v.config.active;
        v.config.active = false;
    }
    // A second stop finds the flag cleared and sends nothing.
    if (!was) return;
    {
        std::lock_guard l(v.state_lock);
        v.state = stopped_state();
    }
    v.jobs.send(StopJob{});
}

VoiceState snapshot(Voice& v) {
    std::lock_guard l(v.state_lock);
    return v.state;
}

void offer_block(Voice& v, const float* samples, std::size_t sample_count, std::size_t channels,
                 std::uint32_t sample_rate) {
    VoiceConfig c;
    {
        // The lock is held just for the copy, so the capture thread does its work on the samples
        // without it.
        std::lock_guard l(v.config_lock);
        c = v.config;
    }
    if (!c.active || channels == 0) return;
    // Inputs count from 1: input 2 reads index 1, while 0 and 1 both read index 0. An input the
    // device does not have yields no job.
    const std::size_t k = c.input == 0 ? 0 : c.input - 1u;
    if (k >= channels) return;
    const std::size_t frames = sample_count / channels;
    if (frames == 0) return;
    // Each job carries the settings it was captured under, which lets the worker notice a change
    // by comparing them with its tracker's.
    SamplesJob job{{}, sample_rate, c.track, c.fmin_hz, c.fmax_hz, c.threshold_db, c.input};
    job.samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) job.samples[f] = samples[f * channels + k];
    (void)v.jobs.try_send(std::move(job));
}

}  // namespace voice

namespace voice_midi {

VoiceTracker new_tracker(std::uint32_t rate, std::uint32_t track, float fmin_hz, float fmax_hz, float threshold_db,
                         std::uint8_t input) {
    VoiceTracker t;
    // Brings the rate close to 16 kHz by a whole factor: 96000 gives 6 and 44100 gives 3. The
    // minimum of 1 protects the division below at rates that would round to 0.
    t.decimation = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(rate / 16000.0)));
    t.decimated_rate = static_cast<float>(static_cast<double>(rate) / static_cast<double>(t.decimation));
    // An analysis runs every 10 ms over the last 64 ms; at 16000 Hz that is a hop of 160 and a
    // window of 1024 samples.
    t.hop = std::max<std::uint64_t>(16, static_cast<std::uint64_t>(std::llround(t.decimated_rate * 0.01)));
    t.window = std::max<std::uint64_t>(256, static_cast<std::uint64_t>(std::llround(t.decimated_rate * 0.064)));
    t.buffer.reserve(4096);
    t.fmin_hz = fmin_hz;
    t.fmax_hz = fmax_hz;
    t.threshold_db = threshold_db;
    t.track = track;
    t.input = input;
    t.sample_rate = rate;
    return t;
}

std::vector<renderer::NoteEvent> feed_block(VoiceTracker& t, const float* samples, std::size_t count) {
    std::vector<renderer::NoteEvent> events;
    for (std::size_t i = 0; i < count; ++i) {
        // Each group of input samples is averaged into one value. The sum and the count live in
        // the tracker, so a group may span two blocks and the block size does not change the
        // result.
        t.sum += samples[i];
        if (++t.count < t.decimation) continue;
        const float value = t.sum / static_cast<float>(t.decimation);
        t.sum = 0.0f;
        t.count = 0;
        t.buffer.push_back(value);
        if (t.buffer.size() > t.window) t.buffer.erase(t.buffer.begin());
        ++t.hop_counter;
        // The hop counter also runs while the window fills, so the first analysis comes the moment
        // the window is full.
        if (t.buffer.size() < t.window || t.hop_counter < t.hop) continue;
        t.hop_counter = 0;
        double sq = 0.0;
        for (float x : t.buffer) sq += static_cast<double>(x) * x;
        // The small addend keeps the logarithm finite: pure silence gives -180 dB, the tracker's
        // initial level.
        t.level_db = static_cast<float>(20.0 * std::log10(std::sqrt(sq / static_cast<double>(t.buffer.size())) + 1e-9));
        bool found = false;
        if (t.level_db >= t.threshold_db) {
            const auto d = voice::pitch::detect_f0(t.buffer, t.decimated_rate, t.fmin_hz, t.fmax_hz);
            if (d.voiced) {
                found = true;
                t.pitch_midi = 12.0f * std::log2(d.hz / 440.0f) + 69.0f;
                t.pitch_present = true;
                const auto n = static_cast<std::uint8_t>(std::clamp<long>(std::lround(t.pitch_midi), 0, 127));
                t.quiet_count = 0;
                // Hearing the held note again drops a rival candidate, so a brief slip to another
                // pitch has to start its count over.
                if (t.held && n == t.held_note) {
                    t.candidate = false;
                    continue;
                }
                // The count goes on only while the same note repeats; another note starts again at
                // 1.
                const unsigned count2 = t.candidate && t.candidate_note == n ? std::min(t.candidate_count + 1u, 255u) : 1u;
                // The third analysis in a row with the same note plays it, about 20 ms after the
                // first one that found it.
                if (count2 > 2) {
                    if (t.held) events.push_back({t.track, t.held_note, 0, 0});
                    // Velocity rises from 20 at the threshold to 120 at 30 dB above it and stays
                    // there for louder input; 15 dB above gives 70.
                    const float over = std::min(std::max(t.level_db - t.threshold_db, 0.0f), 30.0f);
                    const auto vel = static_cast<std::uint8_t>(std::clamp<long>(std::lround(over / 30.0f * 100.0f + 20.0f), 1, 127));
                    events.push_back({t.track, n, vel, 1});
                    t.held = true;
                    t.held_note = n;
                    t.candidate = false;
                } else {
                    t.candidate = true;
                    t.candidate_note = n;
                    t.candidate_count = static_cast<std::uint8_t>(count2);
                }
            }
        }
        // A level below the threshold and an unvoiced window count alike. Both drop the candidate,
        // so the three matching analyses have to follow each other directly.
        if (!found) {
            t.pitch_present = false;
            t.candidate = false;
            if (t.held) {
                if (t.quiet_count < 255) ++t.quiet_count;
                // Every voiced analysis sets the count back to 0, so only six quiet ones in a row,
                // about 60 ms, end the note. Shorter gaps are bridged.
                if (t.quiet_count >= 6) {
                    events.push_back({t.track, t.held_note, 0, 0});
                    t.held = false;
                    t.quiet_count = 0;
                }
            }
        }
    }
    return events;
}

void finish_note(std::optional<VoiceTracker>& t, renderer::NoteRingProducer* ring) {
    // Without a ring the note-off has nowhere to go, but the tracker is dropped all the same.
    if (t && t->held && ring) {
        std::lock_guard l(ring->mutex);
        (void)ring->ring->push(renderer::NoteEvent{t->track, t->held_note, 0, 0}.pack());
    }
    t.reset();
}

}  // namespace voice_midi

namespace capture {

void run_worker_loop(Receiver<voice::VoiceJob> jobs, std::shared_ptr<renderer::NoteRingProducer> ring,
                     std::shared_ptr<voice::Voice> voice) {
    std::optional<voice_midi::VoiceTracker> tracker;
    // Runs until recv returns nothing, then ends a note that is still held, so closing the channel
    // leaves no note sounding.
    while (auto job = jobs.recv()) {
        if (auto* s = std::get_if<voice::SamplesJob>(&*job)) {
            // A tracker is valid for one set of settings. On a change the old one first ends its
            // note on its own track, which the new tracker would not know about.
            if (!tracker || tracker->sample_rate != s->sample_rate || tracker->track != s->track ||
                tracker->fmin_hz != s->fmin_hz || tracker->fmax_hz != s->fmax_hz ||
                tracker->threshold_db != s->threshold_db || tracker->input != s->input) {
                voice_midi::finish_note(tracker, ring.get());
                tracker = voice_midi::new_tracker(s->sample_rate, s->track, s->fmin_hz, s->fmax_hz, s->threshold_db,
                                                  s->input);
            }
            auto events = voice_midi::feed_block(*tracker, s->samples.data(), s->samples.size());
            if (ring && !events.empty()) {
                std::lock_guard l(ring->mutex);
                for (const auto& e : events) (void)ring->ring->push(e.pack());
            }
            std::lock_guard l(voice->state_lock);
            auto& st = voice->state;
            // The events are already in the ring; only the readings are skipped when detection was
            // stopped or moved to another track in the meantime.
            if (!st.active || st.track != tracker->track) continue;
            st.sample_rate = s->sample_rate;
            st.level_db = tracker->level_db;
            st.pitch_midi = tracker->pitch_present ? std::optional<float>(tracker->pitch_midi) : std::nullopt;
            // Inverts the tracker's formula: pitch 69 gives 440 Hz and 81 gives 880 Hz.
            st.pitch_hz = st.pitch_midi ? std::optional<float>(440.0f * std::exp2((*st.pitch_midi - 69.0f) / 12.0f))
                                        : std::nullopt;
            st.note = tracker->held ? std::optional<std::uint8_t>(tracker->held_note) : std::nullopt;
            for (const auto& e : events) {
                if (!e.on) continue;
                st.velocity = e.velocity;
                // Distance from the played note, rounded to a tenth of a cent: 60.37 against note
                // 60 gives 370 / 10 = 37.0.
                const float cents =
                    st.pitch_midi ? std::round((*st.pitch_midi - e.pitch) * 1000.0f) / 10.0f : 0.0f;
                control::VoiceNote entry{e.pitch, e.velocity, cents};
                // The newest note goes first and the list keeps three, so the oldest drops off the
                // end.
                st.history.insert(st.history.begin(), entry);
                if (st.history.size() > 3) st.history.resize(3);
                st.last_note = entry;
            }
        } else {
            voice_midi::finish_note(tracker, ring.get());
            std::lock_guard l(voice->state_lock);
            // Only the live readings are cleared; track, thresholds and history belong to
            // start_detection and stop_detection, which have already set them.
            voice->state.level_db.reset();
            voice->state.pitch_hz.reset();
            voice->state.pitch_midi.reset();
            voice->state.note.reset();
        }
    }
    voice_midi::finish_note(tracker, ring.get());
}

}  // namespace capture
