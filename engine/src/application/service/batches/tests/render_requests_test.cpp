// Offline render requests on a real engine service: range checks before any
// work, the private default render file, and batches of the mix and a stem
// read back with libsndfile.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <type_traits>

#include "adapters/wav.hpp"
#include "application/service/batches/render_requests.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;
constexpr std::uint32_t kRate = 48000;
// With kMin it forms a range whose length does not fit in 64 bits, so a check that simply
// subtracts would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// frames counts per channel, while samples is interleaved and holds frames times channels values.
struct SoundInfo {
    int channels = 0;
    std::int64_t frames = 0;
    int samplerate = 0;
    std::vector<float> samples;
};

// A file that can't be opened gives zero frames and channels, which the callers' exact length
// checks turn into a failure.
SoundInfo read_sound(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return {};
    SoundInfo out{info.channels, info.frames, info.samplerate, {}};
    out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, out.samples.data(), info.frames);
    sf_close(f);
    return out;
}

// Two mono tracks of constant level, one second long.
control::ProjectRequest two_tracks(const fs::path& dir) {
    // Starts from the service's empty project and sets the same rate as the files, so one second
    // is 48000 frames in both.
    control::ProjectRequest p = service::empty_project();
    p.sample_rate = kRate;
    // Indexed by id - 1, as the track ids start at 1. The levels differ so that a render of one
    // track can be told from the mix.
    const float levels[] = {0.25f, 0.5f};
    for (std::uint32_t id = 1; id <= 2; ++id) {
        const fs::path file = dir / ("t" + std::to_string(id) + ".wav");
        std::vector<float> s(kRate, levels[id - 1]);
        // EXPECT rather than ASSERT, because this function returns a value.
        EXPECT_TRUE(wav::write_wav_24bit(file, s, 1, kRate));
        control::TrackRequest t;
        t.id = id;
        t.name = "T" + std::to_string(id);
        t.clips.push_back({file.string(), 0});
        p.tracks.push_back(std::move(t));
    }
    return p;
}

// A null message marks a range that the checks must accept.
struct RangeCase {
    std::int64_t from, to;
    const char* message;
};

TEST(RenderRequests, RefusesBadRangesBeforeAnyWork) {
    Engine e;
    testing_support::TempDir dir;
    const auto project = two_tracks(dir.path());
    // The 24 h limit is 24 * 3600 * 48000 = 4147200000 frames, more than 32 bits hold, hence the
    // 64-bit factor. The last row shows that a position near the type's maximum is fine as long as
    // the length is small.
    const RangeCase cases[] = {
        {100, 100, "render range must be non-empty"},
        {100, 50, "render range must be non-empty"},
        {kMin, kMax, "render range is too long"},                   // to - from overflows
        {0, std::int64_t{24} * 3600 * kRate + 1, "render range is too long"},  // above 24 h
        {kMax - 1, kMax, nullptr},                                  // one frame: accepted by the checks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        const fs::path out = dir.path() / "out.wav";
        EXPECT_EQ(render::check_range(c.from, c.to, kRate).has_value(), c.message == nullptr);
        // The accepted range is tried on check_range alone; no render is started for it.
        if (!c.message) continue;
        control::RenderRequest one{c.from, c.to, out.string(), project, std::nullopt, std::nullopt};
        control::RenderBatchRequest batch{c.from, c.to, {{out.string(), std::nullopt, false}}, project, {}, {}};
        control::RenderTrackRequest job{c.from, c.to, out.string(), 1, false, project};
        const auto a = render::render_range(e.service(), one);
        const auto b = render::render_batch(e.service(), batch);
        const auto j = render::start_render_job(e.service(), job);
        // The single render, the batch and the job must give the same error for the same range.
        // Pointers avoid copying the three errors into the list.
        for (const service::ServiceError* err : {&a.error(), &b.error(), &j.error()}) {
            EXPECT_EQ(err->kind(), service::ServiceError::Kind::InvalidRequest);
            EXPECT_EQ(err->to_message(), c.message);
        }
        EXPECT_FALSE(fs::exists(out));
    }
    // A refused job must not leave an entry in the registry.
    EXPECT_TRUE(render::job_registry(e.service())->jobs.empty());
    // No outputs.
    control::RenderBatchRequest none{0, 100, {}, project, {}, {}};
    // The range 0..100 is valid, so the refusal comes from the empty output list.
    EXPECT_EQ(render::render_batch(e.service(), none).error().to_message(), "a batch needs at least one output");
}

TEST(RenderRequests, WithoutAnInstalledProjectAnswersNoProject) {
    Engine e;
    // The lock is a temporary released at the end of this statement, before render_range is
    // called.
    service::lock_service(e.service())->project.reset();
    // The request carries no project, so the render falls back on the installed one, which was
    // just removed.
    const auto r = render::render_range(e.service(), control::RenderRequest{0, 100, "x.wav", {}, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), service::ServiceError::Kind::Internal);
    EXPECT_EQ(r.error().to_message(), "no project");
}

TEST(RenderRequests, DefaultFileLivesInAPrivateFolder) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    // XDG_RUNTIME_DIR first.
    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    // When this variable is set, the file goes straight into that folder, without a subfolder of
    // its own.
    env.set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(*render::render_file_path(), runtime / "corvane_render.wav");
    // Else a 0700 folder of our own in the temporary folder.
    env.unset("XDG_RUNTIME_DIR");
    env.set("TMPDIR", dir.path().string());
    // The effective user id in the name gives each user a separate folder in a shared temporary
    // folder.
    const fs::path own = dir.path() / ("corvane-" + std::to_string(::geteuid()));
    auto path = render::render_file_path();
    ASSERT_TRUE(path) << path.error().to_message();
    EXPECT_EQ(*path, own / "corvane_render.wav");
    struct stat st {};
    // lstat reports on the entry itself, so a link in place of the folder would not pass as its
    // target.
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A planted link or an open folder in its place is refused.
    fs::remove(own);
    // The target is a real folder, so following the link would succeed; the refusal has to come
    // from noticing the link.
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", own);
    EXPECT_FALSE(render::render_file_path());
    fs::remove(own);
    // An existing folder that others can write to is refused, not quietly given tighter
    // permissions.
    fs::create_directory(own);
    ::chmod(own.c_str(), 0777);
    EXPECT_FALSE(render::render_file_path());
    // A render without a file writes there and answers that path.
    fs::remove(own);
    Engine e;
    testing_support::TempDir songs;
    // The file field is left empty, which selects the default path. The private folder is absent
    // at this point and has to be made again.
    auto r = render::render_range(e.service(), control::RenderRequest{0, 4800, {}, two_tracks(songs.path()), {}, {}});
    static_assert(std::is_same_v<decltype(r)::value_type, control::RenderResponse>);  // the control record itself
    ASSERT_TRUE(r) << r.error().to_message();
    EXPECT_EQ(r->file, (own / "corvane_render.wav").string());
    EXPECT_EQ(r->frames, 4800u);
    EXPECT_EQ(read_sound(r->file).frames, 4800);
    EXPECT_FALSE(r->gain_reduction_db);
}

TEST(RenderRequests, BatchWritesTheMixAndAStemInOutputOrder) {
    Engine e;
    testing_support::TempDir dir;
    const fs::path mix = dir.path() / "mix.wav", stem = dir.path() / "stem.wav";
    // The range starts at 1000 to show that the length is to minus from, 25000 - 1000 = 24000
    // frames. An output without a track id is the mix; the id 2 selects the second track.
    control::RenderBatchRequest batch{1000, 25000, {{mix.string(), std::nullopt, false}, {stem.string(), 2, true}},
                                      two_tracks(dir.path()), {}, {}};
    auto r = render::render_batch(e.service(), batch);
    static_assert(std::is_same_v<decltype(r)::value_type, control::RenderBatchResponse>);
    ASSERT_TRUE(r) << r.error().to_message();
    EXPECT_EQ(r->files, (std::vector<std::string>{mix.string(), stem.string()}));
    EXPECT_EQ(r->frames, 24000u);
    EXPECT_EQ(r->sample_rate, kRate);
    const auto m = read_sound(mix), s = read_sound(stem);
    // Both files are stereo although the source tracks are mono.
    ASSERT_EQ(m.channels, 2);
    ASSERT_EQ(s.channels, 2);
    EXPECT_EQ(m.frames, 24000);
    EXPECT_EQ(s.frames, 24000);
    // The stem holds track 2 alone, so it is quieter than the mix of both.
    auto energy = [](const SoundInfo& x) {
        double sum = 0;
        for (float v : x.samples) sum += v * v;
        return sum;
    };
    EXPECT_GT(energy(s), 0.0);
    // With equal gain on both tracks the levels are 0.75 against 0.5, so the energies differ by a
    // factor of 2.25, and 1.5 leaves a margin.
    EXPECT_GT(energy(m), energy(s) * 1.5);
    // The second condition accepts any elapsed time, so a slow machine does not fail the test.
    EXPECT_TRUE(transport_test::has_line(e.device_log(), "render_batch: files written (0.0 s)") ||
                e.device_log().find("render_batch: files written") != std::string::npos);
}

}  // namespace

namespace {

// The job runs apart from the call that starts it: the first answer only says queued, and the
// result is looked up later in the registry by id.
TEST(RenderRequests, ARenderJobOfOneTrackEndsDoneWithItsFile) {
    Engine e;
    testing_support::TempDir dir;
    const fs::path out = dir.path() / "job.wav";
    auto status = render::start_render_job(e.service(),
                                           control::RenderTrackRequest{0, 9600, out.string(), 2, true, two_tracks(dir.path())});
    ASSERT_TRUE(status) << status.error().to_message();
    EXPECT_EQ(status->state, "queued");
    EXPECT_EQ(status->total_frames, 9600);
    const auto registry = render::job_registry(e.service());
    // Polls until the job leaves the queue. The status is tested before use because the lookup may
    // find nothing.
    ASSERT_TRUE(Engine::eventually([&] {
        const auto s = render_job::job_status(*registry, status->id);
        return s && s->state != "queued";
    }));
    const auto done = *render_job::job_status(*registry, status->id);
    EXPECT_EQ(done.state, "done") << done.error.value_or("");
    const auto sound = read_sound(out);
    EXPECT_EQ(sound.channels, 2);
    EXPECT_EQ(sound.frames, 9600);
    // Track 2 alone: its 0.5 level, centred, in both channels.
    float peak = 0;
    for (float v : sound.samples) peak = std::max(peak, std::fabs(v));
    // If centring lowered the 0.5 level by 3 dB, the peak would be about 0.35, so 0.2 leaves room
    // without accepting silence.
    EXPECT_GT(peak, 0.2f);
}

}  // namespace
