#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// The new-character field holds at most this many characters (code points, not bytes).
inline constexpr std::size_t character_name_limit = 24;

// The name with leading and trailing Unicode white space removed.
std::string trimmed_character_name(std::string_view name);

// Cuts UTF-8 text after `limit` code points; returns whether anything was cut.
bool limit_characters(std::string& text, std::size_t limit);

}  // namespace launcher
