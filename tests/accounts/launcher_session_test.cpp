/*
 * Checks the text that serialize_launcher_session makes of a login and a character id. Plain
 * values are compared with the exact output, awkward ones are read back or compared with the JSON
 * library's own dump, and text that is not UTF-8 has to be refused.
 */
#include "accounts/launcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace {

TEST(LauncherSession, IsOneCompactObjectWithTheLoginFieldsInOrder) {
  accounts::LauncherSession record;
  record.login = {"http://127.0.0.1:48781/auth/realms/quillmere-game", "quillmere-launcher", "player-1", "n0nce",
                  "refresh-1", true};
  // The largest 64-bit id has to come out digit for digit; passing through a double would round it
  // up to 18446744073709551616.
  record.character_id = std::numeric_limits<std::uint64_t>::max();
  std::string out;
  ASSERT_TRUE(accounts::serialize_launcher_session(record, out));
  EXPECT_EQ(out,
            "{\"login\":{\"issuer\":\"http://127.0.0.1:48781/auth/realms/quillmere-game\","
            "\"client_id\":\"quillmere-launcher\",\"subject\":\"player-1\",\"nonce\":\"n0nce\","
            "\"refresh_token\":\"refresh-1\"},\"character_id\":18446744073709551615}");
}

TEST(LauncherSession, TextsThatNeedEscapingStayOneLineAndReadBack) {
  accounts::LauncherSession record;
  // The length 8 is needed: without it the string would end at the zero byte and hold only "nul".
  record.login = {"iss", "quillmere-launcher", "line\nbreak \"quoted\" \\ tab\t", "\xc3\xa9t\xc3\xa9",
                  std::string("nul\0byte", 8), false};
  record.character_id = 0;
  std::string out;
  ASSERT_TRUE(accounts::serialize_launcher_session(record, out));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  const auto read = nlohmann::json::parse(out);
  EXPECT_EQ(read["login"]["subject"], record.login.subject);
  EXPECT_EQ(read["login"]["nonce"], record.login.nonce);
  EXPECT_EQ(read["login"]["refresh_token"], record.login.refresh_token);
  EXPECT_EQ(read["character_id"], 0u);
  EXPECT_FALSE(read["login"].contains("persist"));
}

}  // namespace

namespace {

accounts::LauncherSession with_subject(std::string subject) {
  accounts::LauncherSession record;
  record.login = {"iss", "quillmere-launcher", std::move(subject), "n", "r", false};
  return record;
}

// The record's writer escapes as the JSON library does: control characters, quotes and backslashes, and
// nothing else (UTF-8 text stays as it is).
TEST(LauncherSession, EscapesEveryCharacterAsTheJsonLibraryWould) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  // The second subject ends with U+FFFF and U+10FFFF, the highest code points that take three and
  // four bytes.
  for (const std::string& subject :
       {every_ascii, std::string("\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa6 \xf0\x9f\x8e\xae \xef\xbf\xbf \xf4\x8f\xbf\xbf")}) {
    std::string out;
    ASSERT_TRUE(accounts::serialize_launcher_session(with_subject(subject), out));
    // The ordered type keeps insertion order; plain json sorts its keys, which would put
    // character_id before login and break the comparison.
    nlohmann::ordered_json expected = {{"login",
                                        {{"issuer", "iss"},
                                         {"client_id", "quillmere-launcher"},
                                         {"subject", subject},
                                         {"nonce", "n"},
                                         {"refresh_token", "r"}}},
                                       {"character_id", 0}};
    EXPECT_EQ(out, expected.dump());
  }
}

TEST(LauncherSession, TextThatIsNotUtf8IsRefusedAndNothingIsLeftInTheBuffer) {
  // In order: a lone continuation byte, an overlong zero, a cut-off sequence, a surrogate, a lead
  // byte that is too high, a code point past U+10FFFF, an overlong U+07FF, and a bad byte after
  // good text.
  const char* const invalid[] = {"\x80", "\xc0\x80", "\xc3", "\xed\xa0\x80", "\xf5\x80\x80\x80", "\xf4\x90\x80\x80",
                                 "\xe0\x9f\xbf", "ok\xff"};
  for (const char* text : invalid) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // Filled beforehand, so that a refused record that cleared the string or wrote part of its
    // text would show.
    std::string out = "kept";
    EXPECT_FALSE(accounts::serialize_launcher_session(with_subject(text), out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
