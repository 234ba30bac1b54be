// Build step: the built web pages as a table of the program. Each file is
// compressed with the brotli tool, the keys ("/" + path) go through gperf
// for a perfect hash, and one C++ source holds the streams and the lookup.
// A missing folder gives an empty table. The output is rewritten only when
// it changes; compressed streams are kept in the work folder by size and
// time of their source.
//
// embed_files_gen <pages folder> <output .cpp> <work folder> <brotli> <gperf>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_if_changed(const fs::path& p, const std::string& text) {
    std::error_code ec;
    if (fs::exists(p, ec) && read_file(p) == text) return;
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

// Runs a program (no shell) with stdin from a file or empty, and answers
// its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& stdin_file) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (r != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return text;
}

struct Entry {
    std::string key;
    fs::path source;
    std::string stored;
    std::uintmax_t plain = 0;
};

std::string compressed(const fs::path& source, const fs::path& work, const std::string& brotli, std::size_t n) {
    auto size = fs::file_size(source);
    auto time = fs::last_write_time(source).time_since_epoch().count();
    std::string stamp = source.string() + "\n" + std::to_string(size) + "\n" + std::to_string(time) + "\n";
    fs::path cached = work / (std::to_string(n) + ".br"), stamp_file = work / (std::to_string(n) + ".stamp");
    std::error_code ec;
    if (fs::exists(cached, ec) && fs::exists(stamp_file, ec) && read_file(stamp_file) == stamp) return read_file(cached);
    std::string data = run({brotli, "--quality=11", "--stdout", "--", source.string()}, "");
    write_if_changed(cached, data);
    write_if_changed(stamp_file, stamp);
    return data;
}

bool plain_key(const std::string& key) {
    return std::all_of(key.begin(), key.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: embed_files_gen <pages> <output.cpp> <work> <brotli> <gperf>\n";
        return 2;
    }
    try {
        const fs::path pages = argv[1], output = argv[2], work = argv[3];
        const std::string brotli = argv[4], gperf = argv[5];
        fs::create_directories(work);
        std::vector<Entry> entries;
        std::error_code ec;
        if (fs::is_directory(pages, ec)) {
            for (auto& e : fs::recursive_directory_iterator(pages)) {
                if (!e.is_regular_file()) continue;
                Entry entry;
                entry.key = "/" + e.path().lexically_relative(pages).generic_string();
                entry.source = e.path();
                if (!plain_key(entry.key)) throw std::runtime_error("a page file name it cannot embed: " + entry.key);
                entries.push_back(std::move(entry));
            }
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].stored = compressed(entries[i].source, work, brotli, i);
            entries[i].plain = fs::file_size(entries[i].source);
        }

        std::string out;
        out += "// Generated by embed_files_gen from the built web pages; do not edit.\n";
        out += "#include <cstddef>\n#include <cstring>\n\n#include \"embedded_files.hpp\"\n\n";
        out += "namespace embedded_files {\nnamespace {\n\n";
        char hex[8];
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out += "const unsigned char kStream" + std::to_string(i) + "[] = {";
            for (std::size_t j = 0; j < entries[i].stored.size(); ++j) {
                if (j % 24 == 0) out += "\n";
                std::snprintf(hex, sizeof hex, "%u,", static_cast<unsigned char>(entries[i].stored[j]));
                out += hex;
            }
            out += "};\n";
        }
        out += "\nconst EmbeddedFile kFiles[] = {\n";
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += "    {\"" + entries[i].key + "\", {kStream" + std::to_string(i) + ", sizeof kStream" +
                   std::to_string(i) + "}, " + std::to_string(entries[i].plain) + "u},\n";
        if (entries.empty()) out += "    {\"\", {}, 0u},\n";
        out += "};\nconstexpr std::size_t kCount = " + std::to_string(entries.size()) + ";\n\n";
        if (!entries.empty()) {
            std::string spec =
                "%language=C++\n%define class-name EmbeddedHash\n%define lookup-function-name lookup\n"
                "%define slot-name key\n%struct-type\n%readonly-tables\n%compare-lengths\n"
                "struct EmbeddedSlot { const char* key; int index; };\n%%\n";
            for (std::size_t i = 0; i < entries.size(); ++i)
                spec += "\"" + entries[i].key + "\", " + std::to_string(i) + "\n";
            spec += "%%\n";
            fs::path spec_file = work / "embedded.gperf";
            write_if_changed(spec_file, spec);
            out += run({gperf, "--output-file=-", spec_file.string()}, "");
            out += "\n}  // namespace\n\n";
            out += "const EmbeddedFile* find(std::string_view key) noexcept {\n"
                   "    const EmbeddedSlot* slot = EmbeddedHash::lookup(key.data(), key.size());\n"
                   "    return slot ? &kFiles[slot->index] : nullptr;\n}\n\n";
        } else {
            out += "}  // namespace\n\nconst EmbeddedFile* find(std::string_view) noexcept { return nullptr; }\n\n";
        }
        out += "std::span<const EmbeddedFile> files() noexcept { return {kFiles, kCount}; }\n\n";
        out += "}  // namespace embedded_files\n";
        write_if_changed(output, out);
    } catch (const std::exception& e) {
        std::cerr << "embed_files_gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
