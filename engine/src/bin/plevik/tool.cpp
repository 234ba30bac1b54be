#include "bin/plevik/tool.hpp"

#include <cerrno>
#include <exception>
#include <ios>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

#include "json/text_reader.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace plevik::tool {

std::expected<EditResponse, std::string> run_request_text(std::string_view text, const Runner& run) {
    auto request = read_edit_request(text);
    if (!request) return std::unexpected("bad request: " + request.error().message);
    return run(std::move(*request));
}

bool wants_serve(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--serve") return true;
    return false;
}

bool is_blank(std::string_view s) {
    // An ASCII byte always stands for itself: most lines end here, unread.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x80 && !utf8::is_space(static_cast<unsigned char>(c))) return false;
    for (char32_t c : utf8::decode(s))
        if (!utf8::is_space(c)) return false;
    return true;
}

namespace {

// The message of a failed read of standard input (the stream's buffer may
// throw), with the system's error of that read when errno still holds it.
std::string read_failure(int error) {
    std::string m = "failed to read standard input";
    if (error != 0) m += ": " + std::system_category().message(error);
    return m;
}

}  // namespace

int one_shot(std::istream& in, std::ostream& out, std::ostream& err, const Runner& run) {
    std::string text;
    bool failed = false;
    errno = 0;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        failed = true;
    }
    if (failed || in.bad()) {
        err << "plevik: " << read_failure(errno) << '\n';
        return 1;
    }
    if (!json::valid_utf8(text)) {
        err << "plevik: stream did not contain valid UTF-8\n";
        return 1;
    }
    auto answer = run_request_text(text, run);
    if (!answer) {
        err << "plevik: " << answer.error() << '\n';
        return 1;
    }
    out << response_to_text(*answer) << '\n';
    out.flush();
    if (!out) {
        err << "plevik: failed to write standard output\n";
        return 1;
    }
    return 0;
}

int serve(std::istream& in, std::ostream& out, std::ostream& err, const Runner& run) {
    std::string line;
    const auto next = [&] {
        try {
            return static_cast<bool>(std::getline(in, line));
        } catch (...) {
            return false;  // a failed read ends the loop like the end of the input
        }
    };
    // The reply for an edit that landed when its own reply cannot be made.
    constexpr std::string_view kLanded = R"x({"ok":{"changed":true,"refused":null,"detail":null}})x";
    while (next()) {
        const bool ended_by_lf = !in.eof();
        if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
        if (!json::valid_utf8(line)) return 0;
        if (is_blank(line)) continue;
        // Everything that may fail, allocation included, stays inside the try;
        // the fault's reply is a constant so that it needs no memory.
        std::string reply;
        bool landed = false;
        try {
            auto answer = run_request_text(line, run);
            landed = answer && answer->changed;
            json::Object object;
            if (answer)
                object.push_unique("ok", response_to_value(*answer));
            else
                object.push_unique("error", json::Value(answer.error()));
            reply = json::to_compact(json::Value(std::move(object)));
        } catch (const std::exception& e) {
            err << (landed ? "plevik: the edit landed, its reply failed: " : "plevik: the edit panicked: ") << e.what()
                << '\n';
            err.flush();
            reply.clear();
        } catch (...) {
            err << (landed ? "plevik: the edit landed, its reply failed\n" : "plevik: the edit panicked\n");
            err.flush();
            reply.clear();
        }
        if (reply.empty() && landed)
            out << kLanded;
        else if (reply.empty())
            out << R"x({"error":"the edit panicked (see stderr)"})x";
        else
            out << reply;
        out << '\n';
        out.flush();
        if (!out) return 0;
    }
    return 0;
}

}  // namespace plevik::tool
