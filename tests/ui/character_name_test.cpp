#include "character_name.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(CharacterName, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* typed;
    const char* sent;
  } cases[] = {
      {"Ilse", "Ilse"},
      {"  Ilse  ", "Ilse"},
      {"\t\nIlse Vane\r\n", "Ilse Vane"},
      {"\u00A0\u3000J\u00FCrgen\u2003\u202F", "J\u00FCrgen"},  // no-break, ideographic, em and narrow spaces
      {"   ", ""},
      {"\u2028\u2029\u0085", ""},
      {"", ""},
      {"\u200BZero", "\u200BZero"},  // a zero-width space is not white space
      {"\xE3\x80", "\xE3\x80"},      // a broken sequence is kept, not read past
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed_character_name(c.typed), c.sent) << c.typed;
}

TEST(CharacterName, FieldRefusesWhatItCannotHoldUnchanged) {
  struct Case {
    char32_t c;
    bool held;
  } cases[] = {
      {U'D', true},      {U'\u0141', true},  // Ł
      {U'\u0416', true}, {U'\u0301', true},  // Ж, a combining acute accent
      {U'\uFFFC', true}, {0xFFFD, false},    // what a character above U+FFFF arrives as
      {0xD83D, false},   {0xDC09, false},    // halves of a surrogate pair
      {0x1F409, false},  {0x10FFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(name_field_holds(c.c), c.held) << std::hex << static_cast<unsigned>(c.c);
}

TEST(CharacterName, InputBeyondTheLimitIsRefusedWhereverItGoes) {
  // Typed characters: each is inserted before the next is offered, so the field grows between them.
  NameInput typed;
  NameFieldState field;
  for (std::size_t n = 0; n < character_name_limit; ++n) {
    EXPECT_TRUE(typed.accepts(U'\u00FC', field)) << n;  // counted as characters, not bytes
    ++field.length;
    field.cursor = field.selection_start = field.selection_end = field.length;
  }
  EXPECT_FALSE(typed.accepts(U'a', field)) << "full, caret at the end";
  field.cursor = field.selection_start = field.selection_end = 0;
  EXPECT_FALSE(typed.accepts(U'a', field)) << "full, caret at the start";
  field.cursor = field.selection_start = field.selection_end = 12;
  EXPECT_FALSE(typed.accepts(U'a', field)) << "full, caret in the middle";
  field.selection_start = 10;
  EXPECT_TRUE(typed.accepts(U'a', field)) << "a selection of two is replaced";
  EXPECT_TRUE(typed.accepts(U'b', field)) << "the same edit, not yet inserted";
  EXPECT_FALSE(typed.accepts(U'c', field));

  // A paste: every character is offered against the same field.
  NameInput pasted;
  NameFieldState twenty{20, 5, 5, 5};
  std::u32string kept;
  for (char32_t c : std::u32string(U"Marsh\U0001F409Road")) {
    if (pasted.accepts(c == 0x1F409 ? 0xFFFD : c, twenty)) kept += c;
  }
  EXPECT_EQ(kept, U"Mars") << "the paste keeps what fits, the unholdable dragon is dropped";
}

}  // namespace
}  // namespace launcher
