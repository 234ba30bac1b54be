/*
 * Checks how recorded events become takes, notes and clip positions, and how a clip is written as
 * JSON. The helpers build events and parts by hand on a constant map of 120 BPM with 4 beats per
 * bar, so a beat is 24000 frames and a bar 96000. Expected values can thus be worked out by hand.
 */
#include "domain/midi_take/midi_take.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
const tempo::TempoMap kMap = tempo::constant_tempo_map(120.0, 4);

midi_take::Event on(std::int64_t frame, std::uint8_t pitch, std::uint8_t vel = 100, std::uint32_t track = 1) {
    return {track, frame, pitch, vel, true};
}
midi_take::Event off(std::int64_t frame, std::uint8_t pitch, std::uint32_t track = 1) {
    return {track, frame, pitch, 0, false};
}

// Ids 1 and 2 are the part's tracks; an event with another id belongs to none of them.
midi_take::Part part(std::int64_t start, std::int64_t end, std::int64_t stop, std::uint64_t takes,
                     std::vector<midi_take::Event> events) {
    return {{{1, "Keys"}, {2, "Bass"}}, start, end, stop, takes, std::move(events)};
}

TEST(MidiTakes, GroupsFollowTheLoopingTransport) {
    std::vector<midi_take::Event> events = {on(10 * kRate, 60), on(12 * kRate, 61), on(3 * kRate, 62),
                                            on(5 * kRate, 63), on(1 * kRate, 64)};
    // The drop from 12 s to 3 s opens the second group; the drop from 5 s to 1 s would need a
    // third, which two takes do not allow.
    auto groups = midi_take::group_events_by_take(events, 2);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 2u);
    EXPECT_EQ(groups[1].size(), 3u);  // the event at 1 s stays in the last group
    // A take count of 0 is treated as 1.
    EXPECT_EQ(midi_take::group_events_by_take(events, 0).size(), 1u);
}

TEST(MidiTakes, NotesPairFirstInFirstOutAndCloseAtTheStop) {
    const std::int64_t b = kRate / 2;  // one beat at 120 BPM
    // The last note-off lies past the part's end at 16 s and is ignored, which leaves pitch 64
    // open until the stop.
    auto p = part(0, 16 * kRate, 8 * b, 1,
                  {on(0, 60), on(b, 60), off(2 * b, 60), off(3 * b, 60), on(4 * b, 62, 90), off(4 * b, 62),
                   on(5 * b, 64), on(6 * b, 65, 80, 9), off(40 * kRate, 64)});
    auto takes = midi_take::place_recorded_notes(p, kMap, kRate, 4.0);
    ASSERT_EQ(takes.size(), 1u);
    ASSERT_EQ(takes[0].tracks.size(), 1u);  // Bass got nothing; track 9 is unknown
    const auto& [name, notes] = takes[0].tracks[0];
    EXPECT_EQ(name, "Keys");
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], (midi_take::TakeNote{0.0, 2.0, 60, 100}));  // earlier off ends the earlier on
    EXPECT_EQ(notes[1], (midi_take::TakeNote{1.0, 2.0, 60, 100}));
    EXPECT_EQ(notes[2].start_beat, 4.0);
    EXPECT_NEAR(notes[2].duration_beats, 0.0001, 1e-12);  // one frame, at least 0.0001
    EXPECT_EQ(notes[3], (midi_take::TakeNote{5.0, 3.0, 64, 100}));  // held to the stop at beat 8
}

TEST(MidiTakes, PlacementOfTheClip) {
    struct Case {
        const char* name;
        std::int64_t start, end, stop;
        std::uint64_t takes;
        double position_bar, length_bars;
    };
    // The part lasts 16 s, or 8 bars. A stop at 9 s is 4.5 bars in and rounds up to 5, but only
    // with one take.
    const std::vector<Case> cases = {
        {"stopped early ends on the next bar line", 0, 16 * kRate, 9 * kRate, 1, 0.0, 5.0},
        {"several takes keep the part", 0, 16 * kRate, 9 * kRate, 2, 0.0, 8.0},
        {"starting at bar 3", 192000, 16 * kRate, 16 * kRate, 1, 2.0, 6.0},
    };
    for (const auto& c : cases) {
        auto place = midi_take::clip_placement(part(c.start, c.end, c.stop, c.takes, {}), kMap, kRate);
        EXPECT_DOUBLE_EQ(place.position_bar, c.position_bar) << c.name;
        EXPECT_DOUBLE_EQ(place.length_bars, c.length_bars) << c.name;
    }
    // The note starts 24000 frames after the part does, so its start is beat 1 of the clip, not of
    // the session.
    auto takes = midi_take::place_recorded_notes(part(192000, 16 * kRate, 16 * kRate, 1, {on(216000, 60), off(240000, 60)}),
                                                 kMap, kRate, 4.0);
    EXPECT_DOUBLE_EQ(takes[0].tracks[0].second[0].start_beat, 1.0);
}

TEST(MidiTakes, ClipJsonWritesPlayedOnlyWhenSnapped) {
    midi_take::MidiTakeClip clip;
    clip.notes = {{0.0, 1.0, 60, 100}};
    clip.length_bars = 2.0;
    // The exact text pins the order of the keys and the absence of "played" while that list is
    // empty.
    EXPECT_EQ(json::to_compact(midi_take::clip_to_json(clip)),
              R"({"position_bar":0.0,"length_bars":2.0,"notes":[{"start_beat":0.0,"duration_beats":1.0,"pitch":60,"velocity":100,"channel":0}],"name":""})");
    clip.played = {{1.1, 1.0, 60, 100}};
    EXPECT_NE(midi_take::clip_to_json(clip).get("played"), nullptr);
}

}  // namespace
