// The account worker proper against the real peers on the launcher's built-in loopback addresses: the
// test identity provider with its scripted browser, the fake game service, and the fake game.
#include "accounts/account_handle.h"
#include "accounts/account_worker.h"
#include "accounts/launcher.h"
#include "accounts/remembered.h"
#include "builtin/settings.h"
#include "fake_game.h"
#include "game_service_peer.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const ready = "Ready";

// `folder` comes first because the paths below are built from it. Members are destroyed in reverse
// order, so the handle goes before the peers and the folder goes last.
struct AccountRoad : testing::Test {
  TempFolder folder;
  testing_support::NodePeer provider;
  std::unique_ptr<testing_support::GameServicePeer> service;
  std::filesystem::path game = fake_game::install(folder.path);
  std::filesystem::path report = folder / "report.json";
  std::filesystem::path marker = folder / "exit-now";
  accounts::AccountHandle handle;

  // Call it before starting a worker: the login folder, the browser and the peers that the worker
  // will use are set up here.
  void start_peers(std::map<std::string, std::string> provider_settings = {}) {
    ::setenv("LOCALAPPDATA", (folder / "appdata").c_str(), 1);
    // The scripted browser signs in as player1; without a display xdg-open hands it the address.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("BROWSER", (std::string(QUILLMERE_PEERS_DIR) + "/identity_provider/open-headless.sh").c_str(), 1);
    ::setenv("OIDC_BROWSER_LOG", (folder / "browser.log").c_str(), 1);
    ::setenv("OIDC_TEST_USERNAME", "player1", 1);
    ::setenv("OIDC_TEST_PASSWORD", "player1-pass", 1);
    ::unsetenv("OIDC_BROWSER_ARGS");
    fake_game::clear_settings();
    fake_game::set("QUILLMERE_FAKE_GAME_REPORT", report.string());
    fake_game::set("QUILLMERE_FAKE_GAME_EXIT_WHEN", marker.string());

    auto started_provider = testing_support::NodePeer::start("identity_provider/provider.mjs", {"--port", "48781"},
                                                             provider_settings);
    ASSERT_TRUE(started_provider) << started_provider.error();
    provider = std::move(*started_provider);
    auto started_service = testing_support::GameServicePeer::start({"--port", "48782"});
    ASSERT_TRUE(started_service) << started_service.error();
    service = std::move(*started_service);
  }

  void TearDown() override {
    // The marker comes first so that a fake game still waiting for it can exit, even when the test
    // stopped midway.
    fake_game::release(marker);
    accounts::signal_worker_shutdown(handle);
    std::this_thread::sleep_for(100ms);  // an idle worker sees the flag within a pass
    fake_game::clear_settings();
  }

  accounts::AccountSnapshot snapshot() { return accounts::account_snapshot(handle); }

  // Polls on the calling thread, so conditions may capture locals by reference. The condition is
  // tried before the clock is read, so it runs at least once.
  static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Busy and status come from one snapshot, so a status is accepted only once the worker is idle
  // again. A time-out records a failure but still returns the last snapshot, whose status the
  // message also shows.
  accounts::AccountSnapshot settled(const std::string& status) {
    accounts::AccountSnapshot seen;
    EXPECT_TRUE(eventually([&] {
      seen = snapshot();
      return !seen.busy && seen.status == status;
    })) << "status stayed at \"" << seen.status << "\"\n"
        << read_text(folder / "browser.log");
    return seen;
  }

  void send(accounts::AccountCommand command) {
    // A command sent while the worker is busy is dropped without an error, so wait for it to be
    // idle first.
    ASSERT_TRUE(eventually([&] { return !snapshot().busy; }));
    accounts::send_account_command(handle, std::move(command));
  }

  // One entry for each upgrade that carried an Authorization value, in event order, so the size
  // also counts the authenticated connections.
  std::vector<std::string> bearer_tokens() {
    std::vector<std::string> tokens;
    for (const auto& e : service->events()) {
      if (e.value("event", "") == "upgrade" && e["authorization"].is_string()) tokens.push_back(e["authorization"]);
    }
    return tokens;
  }

  std::optional<accounts::SavedLogin> remembered_login() {
    auto loaded = accounts::load_launcher_login();
    // Two layers: the load may fail, and a successful load may find no login. Both give nullopt.
    return loaded && *loaded ? std::optional(**loaded) : std::nullopt;
  }
};

TEST_F(AccountRoad, SignInCreatePlayAndComeBack) {
  start_peers();
  handle = accounts::start_account_worker();
  settled("Sign in to choose your character");

  send(accounts::SignIn{false});
  auto seen = settled(ready);
  EXPECT_EQ(seen.account, "Quill");
  // Kept for the rest of the test: the record handed to the game must contain its values, and the
  // refresh token saved after the game must differ from this one.
  const auto login = remembered_login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->subject, "1a1a1a1a-0000-4000-8000-000000000001");

  send(accounts::CreateCharacter{"Nell"});
  settled("Character created");
  // The status may arrive before the list does, so the new character is waited for separately.
  ASSERT_TRUE(eventually([&] { return snapshot().characters.size() == 1; }));
  const auto character = snapshot().characters.front();
  EXPECT_EQ(character.name, "Nell");

  send(accounts::Play{game, character.character_id});
  const auto seen_by_game = fake_game::wait_for_report(report, 120s);
  ASSERT_TRUE(seen_by_game);
  // The provider's nonce and refresh token need no escaping; the rest is fixed.
  for (const std::string& text : {login->nonce, login->refresh_token}) {
    EXPECT_EQ(text.find_first_of("\"\\"), std::string::npos) << text;
  }
  // Compared as exact text, so field order and the lack of spaces count: for character 7 it ends
  // in "character_id":7 and the closing brace.
  const std::string expected =
      "{\"login\":{\"issuer\":\"" + std::string(builtin::issuer()) + "\",\"client_id\":\"quillmere-launcher\","
      "\"subject\":\"1a1a1a1a-0000-4000-8000-000000000001\",\"nonce\":\"" +
      login->nonce + "\",\"refresh_token\":\"" + login->refresh_token +
      "\"},\"character_id\":" + std::to_string(character.character_id) + "}";
  EXPECT_EQ(fake_game::from_hex((*seen_by_game)["input_hex"]), expected);
  EXPECT_EQ((*seen_by_game)["problems"], json::array());
  // Just the three standard streams: no other descriptor of the launcher reached the game.
  EXPECT_EQ((*seen_by_game)["open_descriptors"], json::array({0, 1, 2}));
  EXPECT_EQ((*seen_by_game)["environment"]["LOCALAPPDATA"], (folder / "appdata").string());
  EXPECT_EQ((*seen_by_game)["arguments"], json::array({"--launcher-session"}));
  EXPECT_EQ((*seen_by_game)["working_folder"], game.parent_path().string());
  // The game service lost the launcher before the game started; the game holds the session lock.
  EXPECT_TRUE(service->wait_for([](const json& e) { return e.value("event", "") == "closed"; }, 0, 1s));
  const auto lock_while_playing = accounts::open_session_lock();
  ASSERT_TRUE(lock_while_playing) << lock_while_playing.error();
  // The outer result is a success and the inner one is empty: the lock could be tried, but the
  // game holds it.
  EXPECT_FALSE(*lock_while_playing);
  seen = snapshot();
  EXPECT_TRUE(seen.playing);
  EXPECT_EQ(seen.status, "Playing \u2014 close the game to switch characters");

  // Counted while the game still runs, so that coming back from it must add exactly one
  // connection.
  const auto connections_before = bearer_tokens().size();
  fake_game::release(marker);
  ASSERT_TRUE(eventually([&] { return !snapshot().playing; }));
  seen = settled(ready);
  EXPECT_EQ(seen.account, "Quill");
  EXPECT_EQ(seen.characters.size(), 1u);
  // Back with a renewed token and a rotated refresh token in the file.
  const auto tokens = bearer_tokens();
  ASSERT_EQ(tokens.size(), connections_before + 1);
  EXPECT_NE(tokens.back(), tokens.front());
  const auto renewed = remembered_login();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->refresh_token, login->refresh_token);
  // `value_or` folds an error into the empty case, so this passes only if the lock was really
  // obtained.
  EXPECT_TRUE(accounts::open_session_lock().value_or(std::nullopt));

  send(accounts::SignOut{});
  seen = settled("Signed out");
  EXPECT_FALSE(seen.account);
  EXPECT_TRUE(seen.characters.empty());
  EXPECT_FALSE(remembered_login());
}

TEST_F(AccountRoad, RenewalReconnectsWithTheNewTokenWhileStayingReady) {
  start_peers({{"OIDC_ID_TOKEN_TTL", "10"}});  // renewed after 5 s
  handle = accounts::start_account_worker();
  settled("Sign in to choose your character");
  send(accounts::SignIn{false});
  settled(ready);
  const auto first = bearer_tokens();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(eventually([&] { return bearer_tokens().size() == 2; }, 60s));
  EXPECT_NE(bearer_tokens().back(), first.front());
  // An upgrade alone does not show that the new connection is in use: wait for its Subscribe too,
  // one from each connection, before looking at the snapshot.
  ASSERT_TRUE(eventually([&] {
    return service->count([](const json& e) { return e.value("kind", "") == "Subscribe"; }) == 2;
  }));
  const auto seen = snapshot();
  EXPECT_EQ(seen.status, ready);
  EXPECT_FALSE(seen.busy);
  EXPECT_EQ(seen.account, "Quill");
}

TEST_F(AccountRoad, StartWithARememberedLoginSkipsTheBrowser) {
  start_peers();
  handle = accounts::start_account_worker();
  settled("Sign in to choose your character");
  send(accounts::SignIn{false});
  settled(ready);
  accounts::signal_worker_shutdown(handle);
  // Gives the first worker time to stop before a second one starts on the same remembered login.
  std::this_thread::sleep_for(200ms);
  // Taken after the browser sign-in; an unchanged log later shows that the second worker opened no
  // browser.
  const auto browser_runs = read_text(folder / "browser.log");

  handle = accounts::start_account_worker();
  const auto seen = settled(ready);
  EXPECT_EQ(seen.account, "Quill");
  EXPECT_EQ(read_text(folder / "browser.log"), browser_runs);
  // One connection from each of the two workers.
  EXPECT_EQ(bearer_tokens().size(), 2u);
}

}  // namespace
