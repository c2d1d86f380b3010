#include "accounts/launcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace {

TEST(LauncherSession, IsOneCompactObjectWithTheLoginFieldsInOrder) {
  accounts::LauncherSession record;
  record.login = {"http://127.0.0.1:48781/auth/realms/quillmere-game", "quillmere-launcher", "player-1", "n0nce",
                  "refresh-1", true};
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
