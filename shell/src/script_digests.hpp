#pragma once
// Content-security-policy sources of the scripts the shell injects into its
// pages: "'sha256-" + base64 of the script's SHA-256 + "'". No policy is set;
// the digests are carried for when one is.

#include <string>
#include <string_view>
#include <vector>

namespace corvane_lib {

// 53 characters: the quotes, "sha256-" and 44 base64 characters.
std::string csp_script_digest(std::string_view script);

// The digests of the injected scripts, in order.
std::vector<std::string> shell_script_digests();

}  // namespace corvane_lib
