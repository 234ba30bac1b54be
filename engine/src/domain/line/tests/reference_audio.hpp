#pragma once
// Reference audio for the line analysis tests and benchmark, made by tools
// nobody here wrote: General MIDI notes rendered by fluidsynth with a Debian
// sound font from a MIDI file written here, and tones and clicks made by sox.
// Audio comes back as raw 32-bit floats converted by sox, so no reader of
// ours is involved. Also the scores: pitch accuracy, note and beat agreement.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace refaudio {

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::optional<std::filesystem::path> soundfont() {
    for (const char* p : {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2",
                          "/usr/share/sounds/sf2/default-GM.sf2", "/usr/share/soundfonts/default.sf2"})
        if (std::filesystem::exists(p)) return std::filesystem::path(p);
    return std::nullopt;
}

// Empty when fluidsynth, a sound font and sox are all there; else what is missing.
inline std::string missing_for_midi() {
    std::string m;
    if (!have_tool("fluidsynth")) m += " fluidsynth";
    if (!soundfont()) m += " a GM sound font (timgm6mb-soundfont)";
    if (!have_tool("sox")) m += " sox";
    return m;
}
inline std::string missing_for_sox() { return have_tool("sox") ? "" : " sox"; }

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline std::vector<float> read_raw_f32(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<float> v;
    float x = 0;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
    return v;
}

// Any audio file as mono floats at `rate`, converted by sox.
inline std::vector<float> sox_read_mono(const std::filesystem::path& file, std::uint32_t rate) {
    const std::filesystem::path raw = file.string() + ".f32";
    run("sox " + quote(file) + " -t raw -e floating-point -b 32 -c 1 -r " + std::to_string(rate) + " " + quote(raw));
    return read_raw_f32(raw);
}

// sox -n <effects>: e.g. "synth 1 sine 440 gain -6".
inline std::vector<float> sox_make(const std::filesystem::path& dir, const std::string& name, std::uint32_t rate,
                                   const std::string& effects) {
    const std::filesystem::path wav = dir / (name + ".wav");
    run("sox -n -r " + std::to_string(rate) + " -c 1 -b 24 " + quote(wav) + " " + effects);
    return sox_read_mono(wav, rate);
}

struct MidiNote {
    double start_s = 0;
    double end_s = 0;
    int pitch = 60;
    int velocity = 100;
    int channel = 0;
};

struct MidiSong {
    int program = 0;  // General MIDI program of channel 0
    double bpm = 120;
    std::vector<MidiNote> notes;
};

// Times snapped to the 480-per-quarter tick grid of the file, as fluidsynth plays them.
inline double tick_time(double s, double bpm) {
    const double ticks_per_s = bpm / 60.0 * 480.0;
    return std::round(s * ticks_per_s) / ticks_per_s;
}
inline MidiSong snapped(MidiSong song) {
    for (MidiNote& n : song.notes) {
        n.start_s = tick_time(n.start_s, song.bpm);
        n.end_s = tick_time(n.end_s, song.bpm);
    }
    return song;
}

// A format-0 standard MIDI file.
inline std::string midi_file(const MidiSong& song) {
    struct Ev {
        std::uint32_t tick;
        int order;  // note-offs before note-ons at one tick
        std::string bytes;
    };
    const double ticks_per_s = song.bpm / 60.0 * 480.0;
    std::vector<Ev> evs;
    const std::uint32_t us = static_cast<std::uint32_t>(std::lround(60e6 / song.bpm));
    evs.push_back({0, -2, std::string{'\xFF', '\x51', '\x03', char(us >> 16), char((us >> 8) & 0xFF), char(us & 0xFF)}});
    evs.push_back({0, -1, std::string{char(0xC0), char(song.program)}});
    for (const MidiNote& n : song.notes) {
        const auto t0 = static_cast<std::uint32_t>(std::lround(n.start_s * ticks_per_s));
        const auto t1 = static_cast<std::uint32_t>(std::lround(n.end_s * ticks_per_s));
        evs.push_back({t0, 1, std::string{char(0x90 | n.channel), char(n.pitch), char(n.velocity)}});
        evs.push_back({t1, 0, std::string{char(0x80 | n.channel), char(n.pitch), char(0)}});
    }
    std::stable_sort(evs.begin(), evs.end(),
                     [](const Ev& a, const Ev& b) { return a.tick != b.tick ? a.tick < b.tick : a.order < b.order; });
    std::string track;
    std::uint32_t now = 0;
    const auto varlen = [&](std::uint32_t v) {
        char buf[5];
        int n = 0;
        buf[n++] = char(v & 0x7F);
        while (v >>= 7) buf[n++] = char(0x80 | (v & 0x7F));
        while (n) track += buf[--n];
    };
    for (const Ev& e : evs) {
        varlen(e.tick - now);
        now = e.tick;
        track += e.bytes;
    }
    varlen(480);  // a beat of silence before the end
    track += std::string{'\xFF', '\x2F', '\x00'};
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
    };
    std::string file = "MThd" + be32(6) + std::string{0, 0, 0, 1, 0x01, char(0xE0)};
    file += "MTrk" + be32(static_cast<std::uint32_t>(track.size())) + track;
    return file;
}

// Renders a song with fluidsynth (no reverb, no chorus) into a WAV file and
// returns its mono samples at `rate`.
inline std::vector<float> render_midi(const std::filesystem::path& dir, const std::string& name, const MidiSong& song,
                                      std::uint32_t rate, std::filesystem::path* wav_out = nullptr) {
    const std::filesystem::path mid = dir / (name + ".mid");
    {
        std::ofstream out(mid, std::ios::binary);
        out << midi_file(song);
    }
    const std::filesystem::path wav = dir / (name + ".wav");
    run("fluidsynth -ni -q -R 0 -C 0 -g 0.5 -r " + std::to_string(rate) + " -T wav -F " + quote(wav) + " " +
        quote(*soundfont()) + " " + quote(mid));
    if (wav_out) *wav_out = wav;
    return sox_read_mono(wav, rate);
}

inline double hz_of_midi(double p) { return 440.0 * std::exp2((p - 69.0) / 12.0); }

// Frames of a pitch curve (f0 per hop, 0 unvoiced) scored against the notes:
// reference frames are those at least `margin` inside a note.
struct PitchScore {
    double accuracy = 0;      // share of reference frames voiced and within 50 cents
    double voiced_recall = 0; // share of reference frames voiced
    double false_alarm = 0;   // share of frames outside every note (by `margin`) that are voiced
    std::size_t frames = 0;
};

inline PitchScore score_pitch(const std::vector<double>& times, const std::vector<float>& f0,
                              const std::vector<MidiNote>& notes, double margin = 0.04) {
    PitchScore s;
    std::size_t ok = 0, voiced = 0, outside = 0, alarms = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        const MidiNote* ref = nullptr;
        bool near = false;
        for (const MidiNote& n : notes) {
            if (t >= n.start_s + margin && t <= n.end_s - margin) ref = &n;
            if (t >= n.start_s - margin && t <= n.end_s + 0.25) near = true;
        }
        if (!ref) {
            if (!near) {
                ++outside;
                if (f0[i] > 0) ++alarms;
            }
            continue;
        }
        ++s.frames;
        if (f0[i] > 0) {
            ++voiced;
            if (std::abs(1200.0 * std::log2(f0[i] / hz_of_midi(ref->pitch))) <= 50.0) ++ok;
        }
    }
    if (s.frames) {
        s.accuracy = static_cast<double>(ok) / s.frames;
        s.voiced_recall = static_cast<double>(voiced) / s.frames;
    }
    if (outside) s.false_alarm = static_cast<double>(alarms) / outside;
    return s;
}

struct EstNote {
    double start_s;
    double end_s;
    int pitch;
};

struct Agreement {
    double precision = 0, recall = 0, f = 0;
    std::size_t matched = 0;
};

inline Agreement f_measure(std::size_t matched, std::size_t est, std::size_t ref) {
    Agreement a;
    a.matched = matched;
    a.precision = est ? static_cast<double>(matched) / est : 0;
    a.recall = ref ? static_cast<double>(matched) / ref : 0;
    a.f = a.precision + a.recall > 0 ? 2 * a.precision * a.recall / (a.precision + a.recall) : 0;
    return a;
}

// Notes matched one to one, in order, when the onsets lie within `tol`
// seconds and (when `with_pitch`) the MIDI pitches are equal.
inline Agreement score_notes(const std::vector<EstNote>& est, const std::vector<MidiNote>& ref, double tol,
                             bool with_pitch) {
    std::vector<bool> used(est.size(), false);
    std::size_t matched = 0;
    for (const MidiNote& r : ref) {
        std::size_t best = est.size();
        double best_d = tol;
        for (std::size_t i = 0; i < est.size(); ++i) {
            if (used[i] || (with_pitch && est[i].pitch != r.pitch)) continue;
            const double d = std::abs(est[i].start_s - r.start_s);
            if (d <= best_d) {
                best_d = d;
                best = i;
            }
        }
        if (best < est.size()) {
            used[best] = true;
            ++matched;
        }
    }
    return f_measure(matched, est.size(), ref.size());
}

inline Agreement score_beats(const std::vector<double>& est, const std::vector<double>& ref, double tol) {
    std::vector<bool> used(est.size(), false);
    std::size_t matched = 0;
    for (double r : ref) {
        std::size_t best = est.size();
        double best_d = tol;
        for (std::size_t i = 0; i < est.size(); ++i) {
            if (used[i]) continue;
            const double d = std::abs(est[i] - r);
            if (d <= best_d) {
                best_d = d;
                best = i;
            }
        }
        if (best < est.size()) {
            used[best] = true;
            ++matched;
        }
    }
    return f_measure(matched, est.size(), ref.size());
}

// A melody of `count` notes from `pitches` (cycled), with note lengths and
// gaps varied, starting at 0.3 s.
inline MidiSong melody(int program, const std::vector<int>& pitches, std::size_t count, double bpm = 120) {
    MidiSong song;
    song.program = program;
    song.bpm = bpm;
    const double lengths[] = {0.42, 0.30, 0.55, 0.36, 0.25, 0.48};
    const double gaps[] = {0.08, 0.0, 0.12, 0.05, 0.0, 0.1};
    double t = 0.3;
    for (std::size_t i = 0; i < count; ++i) {
        const double len = lengths[i % 6];
        song.notes.push_back({t, t + len, pitches[i % pitches.size()], 96, 0});
        t += len + gaps[i % 6];
    }
    return snapped(song);
}

// Kick, snare and hats on channel 10 for `bars` bars of 4/4; the reference
// beats are the quarter notes.
inline MidiSong drum_groove(double bpm, int bars, std::vector<double>* beats) {
    MidiSong song;
    song.bpm = bpm;
    const double q = 60.0 / bpm;
    const double start = 0.5;
    for (int b = 0; b < bars * 4; ++b) {
        const double t = start + b * q;
        if (beats) beats->push_back(tick_time(t, bpm));
        song.notes.push_back({t, t + 0.1, b % 2 == 0 ? 36 : 38, 110, 9});
        song.notes.push_back({t, t + 0.05, 42, 80, 9});
        song.notes.push_back({t + q / 2, t + q / 2 + 0.05, 42, 70, 9});
    }
    return snapped(song);
}

}  // namespace refaudio
