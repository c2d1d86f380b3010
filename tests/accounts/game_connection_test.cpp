// Starts the game-service peer as a POSIX process; not part of the Windows build.
#ifndef _WIN32
// The account worker's game-service connection against the fake game service.
#include "accounts/game_connection.h"

#include "game_service_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Also tells the retry test which case has to wait out its time and which ones must fail quickly.
const char* const timed_out = "Character selection timed out. Close any other game session and retry.";

struct GameConnection : testing::Test {
  std::unique_ptr<testing_support::GameServicePeer> service;
  accounts::GameServiceSettings settings;
  std::atomic<bool> shutdown{false};

  // Tests with several cases call this again for each one. Replacing the peer discards its
  // scripted outcomes and its event log, so the counts start from zero.
  void SetUp() override {
    auto started = testing_support::GameServicePeer::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    settings = {"ws://127.0.0.1:" + std::to_string(service->port), "quillmere-game"};
  }

  std::size_t upgrades() {
    // Asking with a default copes with logged entries that have no "event" key, such as those
    // matched by "kind".
    return service->count([](const json& e) { return e.value("event", "") == "upgrade"; });
  }

  // Sends the outcome three times by default, once for each attempt the retry test expects, so
  // that every try meets the same answer. An ASSERT in here ends only this helper, not the test
  // that called it.
  void script_enter_lobby(const json& outcome, int times = 3) {
    for (int i = 0; i < times; ++i) {
      json command = outcome;
      command["cmd"] = "outcome";
      command["reducer"] = "enter_lobby";
      ASSERT_TRUE(service->command(command));
    }
  }
};

TEST_F(GameConnection, ReadyOnceTheAccountRowIsThere) {
  auto connection = accounts::connect_game_service("id-token-1", shutdown, settings);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(upgrades(), 1u);
  const auto upgrade = service->wait_for([](const json& e) { return e.value("event", "") == "upgrade"; });
  // The identity token given to connect must arrive as the bearer token of the upgrade request.
  EXPECT_EQ((*upgrade)["authorization"], "Bearer id-token-1");
  // In order: the lobby, then one subscription to both tables.
  const auto lobby = service->wait_for([](const json& e) { return e.value("kind", "") == "CallReducer"; });
  EXPECT_EQ((*lobby)["reducer"], "enter_lobby");
  const auto subscription = service->wait_for([](const json& e) { return e.value("kind", "") == "Subscribe"; });
  EXPECT_EQ((*subscription)["queries"], json::array({"SELECT * FROM my_account", "SELECT * FROM my_characters"}));
  EXPECT_EQ(service->count([](const json& e) { return e.value("kind", "") == "Subscribe"; }), 1u);

  accounts::SharedAccountState state;
  accounts::refresh_account_snapshot(*connection, state);
  // The name comes from the account row the peer serves by default, so the row is already usable
  // when connect returns.
  EXPECT_EQ(state.value.account, "Quill");
}

// The first four cases get through the upgrade and fail later, so three upgrades are three
// attempts. Whichever attempt fails last supplies the text.
TEST_F(GameConnection, FailedAttemptsAreRetriedAndOnlyTheLastIsReported) {
  settings.subscription_wait = 1s;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string text;
    std::size_t upgrades;
  };
  const Case cases[] = {
      {"no account row", [&] { ASSERT_TRUE(service->command({{"cmd", "rows"}, {"table", "my_account"}, {"rows", json::array()}})); },
       "Account is already playing, or sign-in was rejected", 3},
      {"lobby refused", [&] { script_enter_lobby({{"outcome", "err"}, {"text", "No lobby"}}); },
       "Could not enter character selection", 3},
      {"lobby failed inside the service", [&] { script_enter_lobby({{"outcome", "internal"}}); },
       "Could not enter character selection", 3},
      {"no answer at all", [&] { script_enter_lobby({{"outcome", "none"}}); }, timed_out, 3},
      {"upgrade refused", [&] { ASSERT_TRUE(service->command({{"cmd", "set"}, {"upgrade", "reject-401"}})); },
       "Could not connect to the game server", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup();
    const auto started = std::chrono::steady_clock::now();
    auto connection = accounts::connect_game_service("id-token", shutdown, settings);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), c.text);
    // A 0 in the table means the count is not checked. It is used for the refused upgrade, which
    // is left out of the upper time limit below as well.
    if (c.upgrades) EXPECT_EQ(upgrades(), c.upgrades);
    EXPECT_GE(took, 750ms);  // a pause after each attempt, the last included
    // A failure inside the service is seen at once, not at the time-out.
    if (c.text != timed_out && c.upgrades) EXPECT_LT(took, 3s);
  }
}

// The service is told not to answer, so only the flag can end the wait early. The text is the
// time-out's, and the single upgrade shows that shutdown also stops the retries.
TEST_F(GameConnection, ShutdownEndsTheWaitAtOnce) {
  script_enter_lobby({{"outcome", "none"}});
  std::thread raise([&] {
    // Raising the flag only once the lobby call has arrived makes sure that the client is already
    // past the upgrade and waiting for the reply.
    service->wait_for([](const json& e) { return e.value("kind", "") == "CallReducer"; });
    shutdown.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto connection = accounts::connect_game_service("id-token", shutdown, settings);
  // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread that
  // was not joined would end the whole program.
  raise.join();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(GameConnection, CharactersAreSortedBySlotKeepingTheCacheOrderForEqualSlots) {
  ASSERT_TRUE(service->command({{"cmd", "rows"},
                                {"table", "my_characters"},
                                {"rows",
                                 {{{"character_id", 1}, {"name", "Cyd"}, {"slot", 2}},
                                  {{"character_id", 2}, {"name", "Ash"}, {"slot", 0}},
                                  {{"character_id", 3}, {"name", "Bo"}, {"slot", 1}},
                                  {{"character_id", 4}, {"name", "Bea"}, {"slot", 1}}}}}));
  auto connection = accounts::connect_game_service("id-token", shutdown, settings);
  ASSERT_TRUE(connection) << connection.error();
  accounts::SharedAccountState state;
  accounts::refresh_account_snapshot(*connection, state);
  // Bo and Bea share slot 1, and Bo stays ahead as in the rows sent. An unstable sort could swap
  // them and still be in slot order.
  const std::vector<accounts::CharacterEntry> expected = {{"Ash", 2, 0}, {"Bo", 3, 1}, {"Bea", 4, 1}, {"Cyd", 1, 2}};
  EXPECT_EQ(state.value.characters, expected);

  // Without an account row the account is gone, while the characters stay listed.
  const std::string identity = "c0ffee" + std::string(56, '0') + "01";
  ASSERT_TRUE(service->command({{"cmd", "update"},
                                {"table", "my_account"},
                                {"deletes", {{{"identity", identity}, {"display_name", "Quill"}}}}}));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The delete arrives at some later time, so the test pumps and refreshes until the account is
  // gone. The deadline keeps a row that never leaves from hanging the test.
  do {
    ASSERT_TRUE(accounts::pump_game_connection(*connection));
    accounts::refresh_account_snapshot(*connection, state);
    std::this_thread::sleep_for(10ms);
  } while (state.value.account && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(state.value.account);
  EXPECT_EQ(state.value.characters, expected);
}

// Every update adds one row with its own id, so the growth of the list over one pump equals the
// number of row messages that pump handled.
TEST_F(GameConnection, APumpHandlesAtMost128Messages) {
  auto connection = accounts::connect_game_service("id-token", shutdown, settings);
  ASSERT_TRUE(connection) << connection.error();
  constexpr int burst = 300;
  for (int i = 0; i < burst; ++i) {
    ASSERT_TRUE(service->command({{"cmd", "update"},
                                  {"table", "my_characters"},
                                  {"inserts", {{{"character_id", i}, {"name", "C" + std::to_string(i)}, {"slot", i % 10}}}}}));
  }
  // Without the pause, pumps could stay under the limit merely because few messages had arrived,
  // and the limit itself would go untested.
  std::this_thread::sleep_for(1s);  // let the burst reach the client
  accounts::SharedAccountState state;
  std::vector<std::size_t> per_pump;
  std::size_t before = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (before < burst && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(accounts::pump_game_connection(*connection));
    accounts::refresh_account_snapshot(*connection, state);
    const auto now = state.value.characters.size();
    // Pumps that brought no new row are left out, so they cannot raise the number of pumps checked
    // at the end.
    if (now != before) per_pump.push_back(now - before);
    before = now;
  }
  ASSERT_EQ(before, static_cast<std::size_t>(burst));
  for (const auto count : per_pump) EXPECT_LE(count, accounts::messages_per_pump);
  // With 128 a pump, 300 rows need at least three: 128 + 128 + 44. More is fine if some arrive
  // late.
  EXPECT_GE(per_pump.size(), 3u);
}

// Only an orderly close by the service gets the "closed" text. Bad data, a dropped link, a restart
// and an ended subscription are all reported as lost.
TEST_F(GameConnection, ClosedAndBrokenConnectionsAreReported) {
  struct Case {
    const char* name;
    json command;
    std::string text;
  };
  const Case cases[] = {
      {"service closes", {{"cmd", "close"}}, "Game connection closed. Sign in again."},
      {"service sends garbage", {{"cmd", "raw"}, {"hex", "00ff"}}, "Game connection lost. Sign in to reconnect."},
      {"connection dropped", {{"cmd", "drop"}}, "Game connection lost. Sign in to reconnect."},
      {"module restarted", {{"cmd", "restart"}}, "Game connection lost. Sign in to reconnect."},
      {"subscription ended by the service", {{"cmd", "subscription-error"}}, "Game connection lost. Sign in to reconnect."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto connection = accounts::connect_game_service("id-token", shutdown, settings);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(service->command(c.command));
    std::expected<void, std::string> pumped;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Pumps that succeed before the fault arrives are expected, so the loop goes on until one
    // returns an error. The assignment in the condition keeps that result for the checks after the
    // loop.
    while ((pumped = accounts::pump_game_connection(*connection)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pumped);
    EXPECT_EQ(pumped.error(), c.text);
  }
}

// The cases share one connection and depend on their order: "nell" is refused because the first
// case has already created "Nell".
TEST_F(GameConnection, CreateCharacterResultReachesTheState) {
  struct Case {
    const char* name;
    std::optional<json> outcome;
    std::string character;
    std::string status;
  };
  const Case cases[] = {
      {"committed", std::nullopt, "Nell", "Character created"},
      {"refused by the service", std::nullopt, "nell", "Name is already taken"},
      {"internal failure", json{{"outcome", "internal"}, {"text", "boom"}}, "Ida", "Character could not be created"},
  };
  auto connection = accounts::connect_game_service("id-token", shutdown, settings);
  ASSERT_TRUE(connection) << connection.error();
  auto state = std::make_shared<accounts::SharedAccountState>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a scripted outcome the service decides by its own rules, which is what the first two
    // cases rely on.
    if (c.outcome) {
      json command = *c.outcome;
      command["cmd"] = "outcome";
      command["reducer"] = "create_character";
      ASSERT_TRUE(service->command(command));
    }
    // Set by hand, since no worker runs here. The result callback has to clear it, and the loop
    // below waits for that.
    state->value.busy = true;
    ASSERT_TRUE(module_bindings::call_create_character(
        connection->reducers, c.character,
        [state](const module_bindings::ReducerResultContext& context, const module_bindings::ReducerOutcome& result) {
          accounts::on_create_character_result(*state, context, result);
        }));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state->value.busy && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(accounts::pump_game_connection(*connection));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(state->value.busy);
    EXPECT_EQ(state->value.status, c.status);
  }
  accounts::refresh_account_snapshot(*connection, *state);
  // One character after three calls: the refused create and the failed one added no row.
  ASSERT_EQ(state->value.characters.size(), 1u);  // the new character arrived through the subscription
  EXPECT_EQ(state->value.characters[0].name, "Nell");
}

}  // namespace
#endif
