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

TEST(CharacterName, LimitCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::string kept;
    bool cut;
  } cases[] = {
      {std::string(24, 'a'), std::string(24, 'a'), false},
      {std::string(25, 'a'), std::string(24, 'a'), true},
      {"\u00FC\u00FC\u00FC", "\u00FC\u00FC\u00FC", false},
  };
  std::string twenty_four_umlauts;
  for (int i = 0; i < 24; ++i) twenty_four_umlauts += "\u00FC";
  for (Case c : cases) {
    EXPECT_EQ(limit_characters(c.text, character_name_limit), c.cut);
    EXPECT_EQ(c.text, c.kept);
  }
  std::string long_umlauts = twenty_four_umlauts + "\u00FC\U0001F600";
  EXPECT_TRUE(limit_characters(long_umlauts, character_name_limit));
  EXPECT_EQ(long_umlauts, twenty_four_umlauts) << "48 bytes, 24 characters";
}

}  // namespace
}  // namespace launcher
