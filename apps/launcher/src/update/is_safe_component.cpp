#include "update/is_safe_component.h"

#include <algorithm>
#include <array>
#include <string>

namespace launcher {

namespace {

// Windows opens these devices whatever folder or extension the name carries.
constexpr std::array<std::string_view, 22> reserved_device_names{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_allowed_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Windows drops a trailing dot or space, so such a name would open another file.
    if (name.back() == ' ' || name.back() == '.') return false;
    if (!std::ranges::all_of(name, is_allowed_byte)) return false;
    std::string stem(name.substr(0, name.find('.')));
    std::ranges::transform(stem, stem.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    return std::ranges::find(reserved_device_names, stem) == reserved_device_names.end();
}

}  // namespace launcher
