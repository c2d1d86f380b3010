/*
 * Trims names and filters what the name field takes in. Trimming walks UTF-8 text inwards from
 * both ends, decoding one code point at a time, and stops at the first that is not white space.
 * The filter is separate: it sees single decoded characters and counts them against the limit,
 * keeping state between calls.
 */
#include "character_name.h"

#include <algorithm>
#include <array>

namespace launcher {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> singles = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
         std::find(singles.begin(), singles.end(), c) != singles.end();
}

// Decodes the code point that starts at `at`; malformed bytes count as one non-space unit.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 0xE, so three bytes; 0 marks a stray
  // continuation or invalid lead.
  std::size_t expected = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (expected == 0 || at + expected > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t c = expected == 1 ? lead : lead & (0x7F >> expected);
  for (std::size_t i = 1; i < expected; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(next)) {
      length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  length = expected;
  return c;
}

}  // namespace

std::string trimmed_character_name(std::string_view name) {
  std::size_t begin = 0;
  while (begin < name.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(name, begin, length))) break;
    begin += length;
  }
  std::size_t end = name.size();
  while (end > begin) {
    // Backs up to the lead byte; the decoded length must then end exactly at `end`, or the tail is
    // malformed and stays.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(name[start]))) --start;
    std::size_t length = 0;
    char32_t c = decode_at(name, start, length);
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return std::string(name.substr(begin, end - begin));
}

bool name_field_holds(char32_t c) { return c <= 0xFFFF && c != 0xFFFD && (c < 0xD800 || c > 0xDFFF); }

bool NameInput::accepts(char32_t c, const NameFieldState& field) {
  if (!name_field_holds(c)) return false;
  if (field != seen_) {
    seen_ = field;
    taken_ = 0;
  }
  // The selection may run backwards, so the smaller end is subtracted to keep the unsigned result
  // from wrapping.
  std::size_t selected = field.selection_end > field.selection_start ? field.selection_end - field.selection_start
                                                                     : field.selection_start - field.selection_end;
  // Pasting into 20 characters with none selected: four are taken as `taken_` goes 0 to 3, then 20
  // + 4 reaches 24 and the fifth is refused.
  std::size_t kept = field.length - std::min(selected, field.length) + taken_;
  if (kept >= character_name_limit) return false;
  ++taken_;
  return true;
}

}  // namespace launcher
