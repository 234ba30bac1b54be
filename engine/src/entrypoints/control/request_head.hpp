#pragma once
// The request line and headers of one request, as received.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control {

struct Header {
    std::string name;
    std::string value;
};

struct RequestHead {
    std::string method;
    std::string target;  // as received: path, then "?" and the query
    std::vector<Header> headers;

    // The value of the first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;

    std::string_view path() const;   // target before its first "?"
    std::string_view query() const;  // after the first "?"; empty without one
};

bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace control
