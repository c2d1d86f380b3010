// "Enter world": the worker hands the login to the fake game through its standard input, gives up the
// game service while the game runs, and comes back when it exits.
#include "accounts/remembered.h"
#include "fake_game.h"
#include "worker_fixture.h"

#include <future>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

  // Signs in again with a refresh token of 256 KiB, so the hand-off record cannot go out in one write.
  void sign_in_with_a_record_larger_than_a_pipe_holds() {
    send(accounts::SignOut{});
    settled("Signed out");
    script([](fakes::Script& s) {
      auto login = remembered();
      login.refresh_token.assign(256 * 1024, 'r');
      s.stored_login = std::optional(login);
    });
    send(accounts::SignIn{false});
    settled(ready);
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
  EXPECT_EQ((*seen_by_game)["problems"], nlohmann::json::array());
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
      {"a bare name is looked for in the launcher's folder", "absent-Quillmere.exe", "Could not launch the game"},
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

// The game starts in its own folder; a relative path still names the game the player meant.
TEST_F(Handoff, ARelativeGamePathStartsTheGame) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", "");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(folder.path);
  send(accounts::Play{"game/Quillmere.exe", 7});
  const auto seen_by_game = fake_game::wait_for_report(report);
  std::filesystem::current_path(here);
  ASSERT_TRUE(seen_by_game);
  EXPECT_EQ((*seen_by_game)["working_folder"], game.parent_path().string());
  settled(ready);
}

// The launcher is closing when the pause before the start ends: no game starts.
TEST_F(Handoff, ShutdownDuringThePauseStartsNoGame) {
  send(accounts::Play{game, 7});
  ASSERT_TRUE(eventually([&] { return snapshot().playing; }));
  accounts::signal_worker_shutdown(handle);
  EXPECT_TRUE(eventually([&] { return finished->load(); }, 10s));
  std::this_thread::sleep_for(700ms);  // past the pause
  EXPECT_FALSE(std::filesystem::exists(report));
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
  sign_in_with_a_record_larger_than_a_pipe_holds();

  send(accounts::Play{game, 7});
  const auto seen = settled("Could not pass login to the game");
  EXPECT_FALSE(seen.playing);
  const auto seen_by_game = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen_by_game);
  const auto pid = (*seen_by_game)["pid"].get<long>();
  EXPECT_TRUE(eventually([&] { return !fake_game::is_running(pid); }));  // stopped and collected
}

// A game that neither reads nor closes its input: once it exits the worker is free again.
TEST_F(Handoff, AGameThatNeitherReadsNorClosesItsInputDoesNotHoldTheWorker) {
  fake_game::set("QUILLMERE_FAKE_GAME_IGNORE_INPUT", "1");
  sign_in_with_a_record_larger_than_a_pipe_holds();

  send(accounts::Play{game, 7});
  ASSERT_TRUE(fake_game::wait_for_report(report));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshot().status, playing);  // still handing over
  fake_game::release(marker);
  const auto seen = settled("Could not pass login to the game");
  EXPECT_FALSE(seen.playing);
  EXPECT_FALSE(seen.account);
}

TEST_F(Handoff, ShutdownWhileTheGameRunsLeavesTheGameRunning) {
  send(accounts::Play{game, 7});
  const auto seen_by_game = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen_by_game);
  accounts::signal_worker_shutdown(handle);
  EXPECT_TRUE(eventually([&] { return finished->load(); }, 10s));
  const auto pid = (*seen_by_game)["pid"].get<long>();
  EXPECT_TRUE(fake_game::is_running(pid));
  const auto lock = accounts::open_session_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_FALSE(*lock);  // the game still holds it
  fake_game::release(marker);
}

// The game's run on its own, without the worker around it.
struct RunGame : testing::Test {
  TempFolder folder;
  std::filesystem::path game = fake_game::install(folder.path);
  std::filesystem::path report = folder / "report.json";
  std::filesystem::path marker = folder / "exit-now";
  std::atomic<bool> shutdown{false};

  void SetUp() override {
    fake_game::clear_settings();
    fake_game::set("LOCALAPPDATA", (folder / "appdata").string());
    fake_game::set("QUILLMERE_FAKE_GAME_REPORT", report.string());
  }
  void TearDown() override {
    fake_game::release(marker);
    fake_game::clear_settings();
    fake_game::set("LOCALAPPDATA", "");
  }

  std::future<std::expected<accounts::GameEnd, std::string>> run(std::string record_text) {
    return std::async(std::launch::async, [this, record_text = std::move(record_text)] {
      accounts::SecretText record;
      record.text = record_text;
      auto ended = accounts::run_game(game, record, shutdown);
      EXPECT_TRUE(record.text.empty());  // overwritten once it has gone out (or could not)
      return ended;
    });
  }

  long game_pid() {
    const auto seen = fake_game::wait_for_report(report);
    return seen ? (*seen)["pid"].get<long>() : -1;
  }
};

#ifndef _WIN32
TEST_F(RunGame, TheGameInheritsOnlyTheStandardStreams) {
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as the sound output's
  ASSERT_GT(stray, 2);
  const auto ended = run(expected_record).get();
  ::close(stray);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, accounts::GameEnd::exited);
  const auto seen = fake_game::wait_for_report(report);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["open_descriptors"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ((*seen)["problems"], nlohmann::json::array());
}
#endif

// A game that neither reads nor closes its input, and a record larger than a pipe holds: the write
// goes on only while the game runs and the launcher is not closing, and the game is always collected.
TEST_F(RunGame, ARecordTheGameDoesNotTakeCannotHoldTheWorker) {
  fake_game::set("QUILLMERE_FAKE_GAME_IGNORE_INPUT", "1");
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  const std::string large(1 << 20, 'r');
  for (const bool closing : {true, false}) {
    SCOPED_TRACE(closing ? "the launcher closes" : "the game exits");
    std::filesystem::remove(report);
    std::filesystem::remove(marker);
    shutdown = false;
    auto running = run(large);
    const long pid = game_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(running.wait_for(500ms), std::future_status::timeout);  // still writing
    if (closing) {
      shutdown = true;  // the game got only part of its record: it is stopped
    } else {
      fake_game::release(marker);
    }
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    const auto ended = running.get();
    if (closing) {
      EXPECT_EQ(ended, accounts::GameEnd::shutdown);
    } else {
      EXPECT_EQ(ended, std::unexpected(std::string("Could not pass login to the game")));
    }
    EXPECT_TRUE(Worker::eventually([&] { return !fake_game::is_running(pid); }, 10s));  // ended and collected
  }
}

#ifndef _WIN32

// A game collected by someone else (here the test) cannot be checked: the worker forgets it.
TEST_F(RunGame, AGameThatCannotBeCheckedIsReported) {
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());
  std::optional<std::expected<accounts::GameEnd, std::string>> ended;
  // The worker polls without waiting while the test waits: the test collects the game, as a rule.
  for (int attempt = 0; attempt < 5 && (!ended || *ended); ++attempt) {
    std::filesystem::remove(report);
    std::filesystem::remove(marker);
    auto running = run(expected_record);
    const auto pid = static_cast<pid_t>(game_pid());
    ASSERT_GT(pid, 0);
    fake_game::release(marker);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended = running.get();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(std::string("Could not check game status")));
}
#endif

}  // namespace
