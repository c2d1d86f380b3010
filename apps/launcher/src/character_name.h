#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// The new-character field holds at most this many characters (code points, not bytes).
inline constexpr std::size_t character_name_limit = 24;

// The name with leading and trailing Unicode white space removed.
std::string trimmed_character_name(std::string_view name);

// Whether the name field can hold `c` as it is. The field keeps 16-bit characters: a character above
// U+FFFF reaches it as U+FFFD, like any input it could not read, so U+FFFD and lone surrogates are refused
// rather than stored in place of what was typed.
bool name_field_holds(char32_t c);

// The name field while it is edited, counted in the field's characters.
struct NameFieldState {
  std::size_t length = 0;
  std::size_t selection_start = 0;
  std::size_t selection_end = 0;
  std::size_t cursor = 0;
  friend bool operator==(const NameFieldState&, const NameFieldState&) = default;
};

// Decides, one character at a time, what input the name field takes: a character it cannot hold is
// refused, and so is every character that would make the name longer than `character_name_limit` (a
// selection is replaced, so it makes room). A typed character is inserted before the next is offered,
// which changes the field; the characters of one paste are all offered before any is inserted, so those
// already taken are counted here. One decider serves one edit of the field.
class NameInput {
 public:
  bool accepts(char32_t c, const NameFieldState& field);

 private:
  NameFieldState seen_;
  std::size_t taken_ = 0;  // characters accepted since the field last looked like `seen_`
};

}  // namespace launcher
