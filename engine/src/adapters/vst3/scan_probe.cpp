/*
 * Runs a probe program on one plug-in module in a separate process and turns the result into an
 * outcome: answered, crashed, timed out or failed. run_probe starts the child, then polls for its
 * exit while a detached thread reads its first output line. The two threads share only a
 * LineChannel, which hands over that line under a mutex. The exit status is judged before the line
 * is parsed.
 */
#include "adapters/vst3/scan_probe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "json/utf8.hpp"

namespace scan_probe {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A line not yet received is never replaced; a later one is dropped.
void LineChannel::send(std::string line) {
    {
        std::lock_guard lock(m_);
        if (line_) return;
        line_ = std::move(line);
    }
    cv_.notify_all();
}

// Returns nothing when the deadline passes first. The unlimited case uses a plain wait, so the
// clock's largest value never enters a timed wait. Taking the line empties the channel.
std::optional<std::string> LineChannel::receive_until(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    if (deadline == Clock::time_point::max())
        cv_.wait(lock, [&] { return line_.has_value(); });
    else
        cv_.wait_until(lock, deadline, [&] { return line_.has_value(); });
    return std::exchange(line_, std::nullopt);
}

// A timeout that reaches or exceeds the room left on the clock becomes time_point::max(), which
// the callers treat as no deadline. Without this the addition could overflow and give a deadline
// in the past.
Clock::time_point deadline_after(Clock::time_point now, Timeout timeout) {
    using Rep = Clock::duration::rep;
    const auto left = Clock::time_point::max() - now;  // room before the clock's end
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (left_ms < 0 || timeout.count() >= static_cast<std::uint64_t>(left_ms)) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<Rep>(timeout.count())));
}

// Owns the pipe and a share of the channel, so it can outlive run_probe after a timeout. It sends
// exactly once, even after a read error or an early end, so a receiver without a deadline is still
// woken.
void read_probe_stdout(process::Fd pipe, std::shared_ptr<LineChannel> channel) {
    ::pthread_setname_np(::pthread_self(), "probe-reader");
    std::string line;
    char buf[8192];
    while (line.size() < kLineLimit) {
        // Capping the read keeps line from growing past kLineLimit; a line that reaches it without
        // a line feed is sent as it stands.
        const std::size_t want = std::min(sizeof buf, kLineLimit - line.size());
        ssize_t n = ::read(pipe.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        const auto lf = chunk.find('\n');
        if (lf != std::string_view::npos) {
            line.append(chunk.substr(0, lf + 1));
            break;
        }
        line.append(chunk);
    }
    // Invalid UTF-8 becomes an empty line, since the trimming later relies on valid text.
    if (!utf8::valid(line)) line.clear();
    channel->send(std::move(line));
    // The rest is read and dropped until the child's end, so a probe that
    // writes more than its answer is not killed by a closed pipe.
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

namespace {

// Ends the child and whatever it started, then reaps it; errors are ignored.
void end_group(process::Child& child) {
    (void)child.kill();
    (void)child.wait();
    child.kill_group_leftovers();
}

// Trims whole code points from both ends. U+3000, stored as E3 80 80, is removed as three bytes:
// the lead byte gives the length at the front, and at the back the scan steps over continuation
// bytes to E3.
std::string_view trim_unicode_space(std::string_view s) {
    auto decode_back = [](std::string_view t, std::size_t& len) -> char32_t {
        // The last code point of a valid UTF-8 text.
        std::size_t start = t.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
        len = t.size() - start;
        auto cps = utf8::decode(t.substr(start));
        return cps.size() == 1 ? cps[0] : U'\uFFFD';
    };
    while (!s.empty()) {
        std::size_t len = 0;
        const unsigned char c = static_cast<unsigned char>(s[0]);
        len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        len = std::min(len, s.size());
        auto cps = utf8::decode(s.substr(0, len));
        if (cps.size() != 1 || !utf8::is_space(cps[0])) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t len = 0;
        if (!utf8::is_space(decode_back(s, len))) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace

ProbeOutcome run_probe(const fs::path& probe_exe, const fs::path& module, Timeout timeout) {
    process::SpawnOptions options;
    options.stdin_mode = process::Stream::null;
    options.stdout_mode = process::Stream::pipe;
    options.stderr_mode = process::Stream::null;
    // A group of its own lets the clean-up reach processes that the probe started without touching
    // the host's.
    options.group = process::Group::own;
    options.address_space_bytes = kAddressSpaceLimit;
    options.no_core_files = true;
    auto child = process::Child::spawn(probe_exe, {"--probe", module.native()}, options);
    if (!child) return {Failed{"cannot start probe: " + child.error().text()}};

    auto pipe = child->take_stdout();
    if (!pipe) {
        end_group(*child);
        return {Failed{"probe has no stdout"}};
    }
    auto channel = std::make_shared<LineChannel>();
    try {
        std::thread(read_probe_stdout, std::move(*pipe), channel).detach();
    } catch (const std::system_error& e) {
        end_group(*child);
        std::fprintf(stderr, "error: cannot start the probe reader thread: %s\n", e.what());
        std::exit(1);
    }
    // Measured from here, so the time spent starting the child does not count.
    const Clock::time_point deadline = deadline_after(Clock::now(), timeout);

    process::ExitStatus status;
    for (;;) {
        // Polling comes before the deadline check, so a child that has already exited is not
        // reported as timed out.
        auto polled = child->try_wait();
        if (!polled) {
            end_group(*child);
            return {Failed{"cannot wait for probe: " + polled.error().text()}};
        }
        if (polled->has_value()) {
            status = **polled;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            end_group(*child);
            return {TimedOut{}};
        }
        // Rounding up matters: with 0.4 ms left, truncation would give a wait of 0 ms and the loop
        // would spin until the deadline.
        child->wait_event(std::min<std::chrono::milliseconds>(
            kPollInterval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
    // Whatever the child left running in its group would hold the pipe open.
    child->kill_group_leftovers();

    // The child may exit before the reader has delivered its line. The wait lasts until the
    // deadline if more than kGraceWait remains, otherwise kGraceWait from now, so a child that
    // ends just in time still gets its line read.
    const Clock::time_point now = Clock::now();
    const Clock::time_point grace =
        deadline != Clock::time_point::max() && deadline - now > kGraceWait ? deadline : now + kGraceWait;
    std::string line = channel->receive_until(deadline == Clock::time_point::max() ? deadline : grace).value_or("");

    // A failed exit wins even when a complete line arrived.
    if (!status.success()) return {Crashed{"probe exited with " + status.text()}};
    auto meta = vst3::ProbeMeta::deserialize(trim_unicode_space(line));
    if (!meta) return {Failed{"probe output did not parse: " + meta.error().text()}};
    return {Answered{std::move(*meta)}};
}

}  // namespace scan_probe
