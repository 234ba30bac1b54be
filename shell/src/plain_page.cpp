/*
 * Builds a whole HTML page as one string, escaping the heading but inserting the body untouched,
 * so callers must pass plain text for the body through html_escaped first.
 */
#include "plain_page.hpp"

namespace shell {

// Works in one pass, so the ampersand of an entity just written is not escaped again.
std::string html_escaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return escaped;
}

std::string plain_page(std::string_view heading, std::string_view body_html) {
    std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>corvane</title></head><body "
        "style=\"font:15px system-ui;padding:32px;background:#16181d;color:#e6e6e6\"><h1>";
    page += html_escaped(heading);
    page += "</h1>";
    page += body_html;
    page += "</body></html>";
    return page;
}

}  // namespace shell
