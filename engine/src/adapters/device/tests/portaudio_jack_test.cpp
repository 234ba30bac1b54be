// The PortAudio path against a JACK server with its dummy driver: JACK's
// devices are the ASIO host's installed drivers, and a stream plays.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "adapters/device/devices.hpp"
#include "adapters/device/portaudio_host.hpp"
#include "adapters/device/streams.hpp"
#include "domain/renderer/renderer.hpp"
#include "testing/support.hpp"

namespace {

#if defined(CORVANE_JACKD) && defined(CORVANE_JACK_WAIT)

// Starts a program with its output discarded and returns at once; the caller must wait for the
// child. `args[0]` must be a path, as execv does not search PATH. If it cannot be run, the child
// leaves with 127, which the caller sees as an ordinary nonzero status.
pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The pointers refer to the strings in `args`, which live until execv replaces the
        // process; execv needs the closing null.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A JACK server of the test's own name, stopped with the test.
class JackServer {
public:
    // The process id in the name keeps test runs going on at the same time from sharing a server.
    JackServer() : name_("corvane-devices-" + std::to_string(::getpid())) {
        // Set before the spawns, because the children inherit the environment.
        // JACK_NO_START_SERVER keeps the client library from starting a server of its own if this
        // one is missing.
        env_.set("JACK_DEFAULT_SERVER", name_);
        env_.set("JACK_NO_AUDIO_RESERVATION", "1");
        env_.set("JACK_NO_START_SERVER", "1");
        pid_ = spawn({CORVANE_JACKD, "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "512",
                      "-C", "2", "-P", "2"});
        // The second program blocks until the server answers or 10 seconds pass, so status 0 means
        // that clients can connect.
        const pid_t waiter = spawn({CORVANE_JACK_WAIT, "-s", name_, "-w", "-t", "10"});
        ready_ = testing_support::wait_child(waiter) == 0;
    }
    ~JackServer() {
        // After a failed fork `pid_` is -1, and kill with -1 would signal every process the user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            testing_support::wait_child(pid_);
        }
    }
    bool ready() const { return ready_; }

private:
    testing_support::ScopedEnv env_;
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(PortAudioJack, JackDevicesPlayAsTheAsioHost) {
    JackServer server;
    ASSERT_TRUE(server.ready());
    sound::install_backend(portaudio_host::make_backend());

    // Standard error stays clean while the library starts and probes ALSA.
    testing_support::TempDir dir;
    // The redirection works on descriptor 2 itself, since C libraries write there without passing
    // through std::cerr. The results are checked only after the descriptor is restored.
    const int saved = ::dup(2);
    const int log = ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 2);
    auto asio = devices::list_all_devices("ASIO");
    auto wasapi = devices::list_all_devices("WASAPI");
    ::dup2(saved, 2);
    ::close(log);
    ::close(saved);
    EXPECT_EQ(testing_support::read_all(dir.path() / "stderr"), "");

    ASSERT_TRUE(asio) << devices::format_device_error(asio.error());
    ASSERT_TRUE(wasapi) << devices::format_device_error(wasapi.error());
    ASSERT_FALSE(asio->empty());
    const std::string driver = asio->front().name;
    EXPECT_EQ(asio->front().id, driver);  // a name, never an index

    EXPECT_EQ(devices::match_device_name(driver), true);
    auto found = devices::find_device("asio", driver);
    ASSERT_TRUE(found) << devices::format_device_error(found.error());
    EXPECT_EQ(found->id, driver);
    auto config = devices::default_stream_config(found->device, 48000, sound::Direction::Output);
    ASSERT_TRUE(config) << devices::format_device_error(config.error());
    // Matches the two playback ports the dummy driver was started with.
    EXPECT_EQ(config->channels, 2);

    auto made = renderer::create_renderer(std::make_unique<renderer::RenderProject>(), {});
    // No separate input device is given, so the capture of channels 0 and 1 must come from the
    // same driver.
    auto built = streams::build_streams(*found, std::nullopt, 48000, streams::renderer_source(std::move(made->second)),
                                        streams::CaptureRequest{recorder::new_capture_producer(), {0, 1}},
                                        made->first.metrics);
    ASSERT_TRUE(built) << devices::format_device_error(built.error());
    ASSERT_TRUE(built->input);
    ASSERT_TRUE(streams::play_streams(&*built));
    // 4096 frames are eight periods of 512, about 85 ms at 48000 Hz; the 10 seconds only bound a
    // stream that does not run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((built->output_frames->load() < 4096 || built->capture_position->load() < 4096) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(built->output_frames->load(), 4096u);
    EXPECT_GE(built->capture_position->load(), 4096u);
    EXPECT_TRUE(streams::pause_streams(&*built));
    // Both streams are released while their backend is still installed, and the backend goes
    // before the server stops at the end of the scope.
    built->input.reset();
    built->output.reset();
    sound::install_backend(nullptr);
}

#else

// Carries the same name as the real test, so a build without the JACK programs shows it as skipped
// instead of leaving it out.
TEST(PortAudioJack, JackDevicesPlayAsTheAsioHost) { GTEST_SKIP() << "jackd is not installed"; }

#endif

}  // namespace
