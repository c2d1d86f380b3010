// "Enter world": the worker hands the login to the fake game through its standard input, gives up the
// game service while the game runs, and comes back when it exits.
#include "accounts/remembered.h"
#include "fake_game.h"
#include "worker_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace worker_fixture;
using namespace std::chrono_literals;

const std::string expected_record =
    "{\"login\":{\"issuer\":\"http://127.0.0.1:48781/auth/realms/quillmere-game\",\"client_id\":\"quillmere-launcher\","
    "\"subject\":\"player-1\",\"nonce\":\"nonce-1\",\"refresh_token\":\"refresh-1\"},\"character_id\":7}";

struct Handoff : Worker {
  TempFolder folder;
  std::filesystem::path game = fake_game::install(folder.path);
  std::filesystem::path report = folder / "report.json";
  std::filesystem::path marker = folder / "exit-now";

  void SetUp() override {
    fake_game::clear_settings();
    fake_game::set("LOCALAPPDATA", (folder / "appdata").string());
    fake_game::set("QUILLMERE_FAKE_GAME_REPORT", report.string());
    fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
    start_signed_in({{"Ash", 7, 1}, {"Bo", 8, 2}});
  }
  void TearDown() override {
    fake_game::release(marker);
    Worker::TearDown();
    fake_game::clear_settings();
    set_environment("LOCALAPPDATA", nullptr);
  }

  int open_connections() {
    return script([](fakes::Script& s) { return s.open_connections; });
  }
};

TEST_F(Handoff, TheGameGetsTheRecordAndTheWorkerComesBackWhenItExits) {
  send(accounts::Play{game, 7});
  const auto seen_by_game = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen_by_game);
  EXPECT_EQ(fake_game::from_hex((*seen_by_game)["input_hex"]), expected_record);
  EXPECT_EQ((*seen_by_game)["arguments"], nlohmann::json::array({"--launcher-session"}));
  EXPECT_EQ((*seen_by_game)["working_folder"], game.parent_path().string());
  EXPECT_EQ((*seen_by_game)["lock"], "held");
  EXPECT_EQ((*seen_by_game)["lock_path"],
            accounts::login_file_path(accounts::launcher_client_id).replace_extension("playing").string());

  // While the game runs: no connection to the game service, and the state says so.
  EXPECT_EQ(open_connections(), 0);
  auto seen = snapshot();
  EXPECT_TRUE(seen.busy);
  EXPECT_TRUE(seen.playing);
  EXPECT_EQ(seen.status, playing);
  accounts::send_account_command(handle, accounts::SignOut{});  // dropped: busy

  // The game exits: playing ends at once, while the reconnect still runs.
  close_connect_gate();
  script([](fakes::Script& s) { s.connect_tokens.clear(); });
  fake_game::release(marker);
  ASSERT_TRUE(eventually([&] { return connect_waiting(); }));
  seen = snapshot();
  EXPECT_FALSE(seen.playing);
  EXPECT_TRUE(seen.busy);
  EXPECT_EQ(seen.status, playing);

  open_connect_gate();
  seen = settled(ready);
  EXPECT_EQ(seen.account, "Wren");
  EXPECT_FALSE(seen.playing);
  script([](fakes::Script& s) {
    EXPECT_EQ(s.restores, 2);       // the login was read again and renewed
    EXPECT_EQ(s.connect_tokens.size(), 1u);
    EXPECT_EQ(s.open_connections, 1);
    EXPECT_EQ(s.forgets, 0);
  });
}

TEST_F(Handoff, AGameThatFailsIsTreatedLikeOneThatEnds) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", "");
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_CODE", "3");
  send(accounts::Play{game, 8});
  const auto seen = settled(ready);
  EXPECT_EQ(seen.account, "Wren");
  EXPECT_EQ(open_connections(), 1);
}

TEST_F(Handoff, ChecksBeforeTheGameStartsKeepTheConnection) {
  send(accounts::Play{game, 99});
  const auto seen = settled("Select one of your characters");
  EXPECT_EQ(seen.account, "Wren");
  EXPECT_FALSE(seen.playing);
  EXPECT_EQ(open_connections(), 1);
  EXPECT_FALSE(std::filesystem::exists(report));
}

TEST_F(Handoff, FailuresAfterTheConnectionIsGivenUpSignOutOfTheGameService) {
  const auto not_a_program = folder / "game" / "notes.txt";
  std::ofstream(not_a_program) << "text";
#ifndef _WIN32
  ::chmod(not_a_program.c_str(), 0644);
#endif
  const struct {
    const char* name;
    std::filesystem::path game_path;
    std::string status;
  } cases[] = {
      {"a root has no folder", "/", "Invalid game path"},
      {"a bare name has no folder", "Quillmere.exe", "Invalid game path"},
      {"missing program", folder / "game" / "absent.exe", "Could not launch the game"},
      {"not a program", not_a_program, "Could not launch the game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (open_connections() == 0) {
      send(accounts::SignIn{false});
      settled(ready);
    }
    const auto started = std::chrono::steady_clock::now();
    send(accounts::Play{c.game_path, 7});
    const auto seen = settled(c.status);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // the pause before the start
    EXPECT_FALSE(seen.account);
    EXPECT_FALSE(seen.playing);
    EXPECT_EQ(open_connections(), 0);
  }
}

TEST_F(Handoff, LoginRemovedWhileTheGameRanAsksToSignInAgain) {
  send(accounts::Play{game, 7});
  ASSERT_TRUE(fake_game::wait_for_report(report));
  script([](fakes::Script& s) { s.stored_login = std::optional<accounts::SavedLogin>{}; });
  fake_game::release(marker);
  const auto seen = settled("Sign in again");
  EXPECT_FALSE(seen.account);
  EXPECT_FALSE(seen.playing);
}

TEST_F(Handoff, AGameThatDoesNotReadItsInputIsStoppedAndReported) {
  // A record larger than a pipe holds, to a game that closed its input: the write fails at once.
  fake_game::set("QUILLMERE_FAKE_GAME_NO_INPUT", "1");
  send(accounts::SignOut{});
  settled("Signed out");
  script([](fakes::Script& s) {
    auto login = remembered();
    login.refresh_token.assign(256 * 1024, 'r');
    s.stored_login = std::optional(login);
  });
  send(accounts::SignIn{false});
  settled(ready);

  send(accounts::Play{game, 7});
  const auto seen = settled("Could not pass login to the game");
  EXPECT_FALSE(seen.playing);
  const auto seen_by_game = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen_by_game);
  const auto pid = (*seen_by_game)["pid"].get<long>();
  EXPECT_TRUE(eventually([&] { return !fake_game::is_running(pid); }));  // stopped and collected
}

TEST_F(Handoff, ShutdownWhileTheGameRunsLeavesTheGameRunning) {
  send(accounts::Play{game, 7});
  const auto seen_by_game = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen_by_game);
  accounts::signal_worker_shutdown(handle);
  EXPECT_TRUE(eventually([&] { return finished->load(); }, 10s));
  const auto pid = (*seen_by_game)["pid"].get<long>();
  EXPECT_TRUE(fake_game::is_running(pid));
  EXPECT_FALSE(accounts::open_session_lock());  // the game still holds it
  fake_game::release(marker);
}

}  // namespace
