// The account worker proper at start-up, while a game started earlier still holds the session lock.
#include "accounts/account_handle.h"
#include "accounts/account_worker.h"
#include "accounts/remembered.h"
#include "builtin/settings.h"
#include "fake_game.h"
#include "platform/process.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(AccountWorkerStartup, WaitsForARunningGameToReleaseTheSessionLock) {
  TempFolder folder;
  fake_game::clear_settings();
  set_environment("LOCALAPPDATA", (folder / "appdata").string().c_str());
  const auto game = fake_game::install(folder.path);
  const auto marker = folder / "exit-now";
  fake_game::set("QUILLMERE_FAKE_GAME_REPORT", (folder / "report.json").string());
  fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());

  // A game from an earlier launch, handed the launcher's login, holds the lock.
  auto running = platform::start_process({game, {"--launcher-session"}, game.parent_path()});
  ASSERT_TRUE(running) << running.error();
  const std::string record = "{\"login\":{\"issuer\":\"" + std::string(builtin::issuer()) +
                             "\",\"client_id\":\"quillmere-launcher\",\"subject\":\"s\",\"nonce\":\"n\","
                             "\"refresh_token\":\"r\"},\"character_id\":1}";
  ASSERT_TRUE(fake_game::write_input(*running, record));
  platform::close_stdin(*running);
  const auto report = fake_game::wait_for_report(folder / "report.json");
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["lock"], "held");

  auto handle = accounts::start_account_worker(accounts::run_account_worker);
  ASSERT_TRUE(eventually([&] { return accounts::account_snapshot(handle).playing; }));
  std::this_thread::sleep_for(600ms);  // several tries later
  auto seen = accounts::account_snapshot(handle);
  EXPECT_TRUE(seen.busy);
  EXPECT_TRUE(seen.playing);
  EXPECT_EQ(seen.status, "A game is already running. Close it to switch characters.");

  fake_game::release(marker);
  ASSERT_TRUE(eventually([&] {
    seen = accounts::account_snapshot(handle);
    return !seen.busy;
  }));
  EXPECT_FALSE(seen.playing);
  EXPECT_EQ(seen.status, "Sign in to choose your character");
  EXPECT_FALSE(seen.account);

  accounts::signal_worker_shutdown(handle);
  ASSERT_TRUE(eventually([&] { return platform::has_exited(*running).value_or(true); }));
  fake_game::clear_settings();
  std::this_thread::sleep_for(50ms);  // the idle worker sees the flag within a pass
  set_environment("LOCALAPPDATA", nullptr);
}

}  // namespace

namespace {

// A session lock that cannot be opened (a folder in its place) is no running game: the worker says
// which file is wrong and lets the player act.
TEST(AccountWorkerStartup, AnUnusableSessionLockIsReportedNotTakenForAGame) {
  TempFolder folder;
  set_environment("LOCALAPPDATA", (folder / "appdata").string().c_str());
  const auto lock_path = accounts::login_file_path(accounts::launcher_client_id).replace_extension("playing");
  std::filesystem::create_directories(lock_path);

  auto handle = accounts::start_account_worker(accounts::run_account_worker);
  accounts::AccountSnapshot seen;
  ASSERT_TRUE(eventually([&] {
    seen = accounts::account_snapshot(handle);
    return !seen.busy;
  }));
  EXPECT_FALSE(seen.playing);
#ifdef _WIN32
  EXPECT_TRUE(seen.status.starts_with("Could not open session lock " + lock_path.string() + ": ")) << seen.status;
#else
  EXPECT_EQ(seen.status, "Could not open session lock " + lock_path.string() + ": Is a directory");
#endif
  accounts::signal_worker_shutdown(handle);
  std::this_thread::sleep_for(50ms);  // the idle worker sees the flag within a pass
  set_environment("LOCALAPPDATA", nullptr);
}

}  // namespace
