#pragma once
// The update check: once per start the update server is asked for a newer
// version; the user is asked in French or English; on consent the package
// is downloaded, its minisign signature checked over the downloaded bytes,
// unpacked beside the program folder, swapped in by renames, and the
// program relaunched.

#include <compare>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"
#include "update_http.hpp"

namespace updates {

inline constexpr std::string_view kCurrentVersion = "0.1.0";
inline constexpr std::size_t kAnswerLimit = 1u << 20;
inline constexpr std::size_t kPackageLimit = 512u << 20;

// The updater's settings of the application context.
struct UpdaterConfig {
    std::string endpoint_template;  // with {{target}}, {{arch}}, {{bundle_type}}, {{current_version}}
    std::string pubkey;             // base64 of the minisign key file
    std::string current_version{kCurrentVersion};
};

// The build's settings as the plugin entry's JSON text ({"endpoints":[...],
// "pubkey":..., "requireSignedVersion":true}); none when the build gives no
// key, so that no update check runs.
std::optional<std::string> plugin_settings();
// Reads that JSON text back; the error names the member.
std::expected<UpdaterConfig, std::string> config_from_settings(std::string_view json_text);

// The endpoint: CORVANE_UPDATE_ENDPOINT when set and not empty, else the
// template, with "linux", the machine's architecture (uname), "tar.gz" and
// the running version put in.
std::string fill_endpoint(std::string_view templ, std::string_view current_version);
std::string machine_arch();

// Semantic versions: three numbers, an optional "-pre.release", build data
// after "+" ignored.
struct Version {
    std::vector<unsigned long long> core;
    std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive as a is older, equal or newer than b.
int compare_versions(const Version& a, const Version& b);

struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // base64 of the .minisig file
};

// The server's answer: 204 is no update; any other status but 200 is an
// error; 200 carries {version, notes, url, signature}. An update that is not
// newer than current is none.
std::expected<std::optional<Update>, std::string> read_answer(unsigned status, std::string_view body,
                                                              std::string_view current_version);

// Asks the server.
std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config);

// The value of "version:<v>" in a trusted comment (tokens split by blanks).
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Verifies package bytes against the update's signature: key id, signature,
// global signature and the signed version equal to update.version.
std::expected<void, std::string> verify_package(const UpdaterConfig& config, const Update& update,
                                                std::string_view package);

// Downloads and verifies; nothing is written anywhere.
std::expected<std::string, std::string> download_verified(const UpdaterConfig& config, const Update& update);

// Unpacks a verified .tar.gz beside program_folder, checks that it holds
// exe_name, and swaps it in by renames. The old folder's new place is
// answered, for removal once the new copy runs.
std::expected<std::filesystem::path, std::string> install_package(std::string_view package,
                                                                  const std::filesystem::path& program_folder,
                                                                  std::string_view exe_name);

// Prompt texts: English when CORVANE_LANGUAGE is "en" in any case, else French.
struct PromptTexts {
    std::string title;
    std::string message;  // with "{version}"
    std::string install;
    std::string later;
};
PromptTexts prompt_texts();
PromptTexts prompt_texts(std::optional<std::string_view> language);

std::string fill_version(std::string_view templ, std::string_view version, const std::optional<std::string>& notes);

enum class Choice { install, later };

struct Flow {
    // Shows the question and waits for the answer; a dismissal is later.
    std::function<Choice(const PromptTexts& texts, const std::string& message)> ask;
    // Puts the verified package in place (install_package by default).
    std::function<std::expected<void, std::string>(std::string_view package)> install;
    // Starts the new version; answers only the error text.
    std::function<std::string()> restart;
};

// Relaunches the program at exe (not the old copy that runs), in the same
// way as corvane_lib::relaunch; once the new copy has started, leftover (the
// old folder) is removed. Answers only the error text.
std::string relaunch_installed(shell::ProcessSpawner& spawner, const std::filesystem::path& exe,
                               const std::filesystem::path& leftover);

std::expected<void, std::string> check_and_install(const UpdaterConfig& config, const Flow& flow);

// The flow with the GTK dialog, the running program's folder and the
// relaunch; an error goes to standard error as "[updates] <text>".
void run_update_task(const UpdaterConfig& config);
// The same on a thread of its own.
void spawn_update_task(UpdaterConfig config);
// The GTK question; waits for the answer (not on the GTK thread).
Choice ask_with_dialog(const PromptTexts& texts, const std::string& message);
void report(const std::expected<void, std::string>& outcome);

}  // namespace updates
