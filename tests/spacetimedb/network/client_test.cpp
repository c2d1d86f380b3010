// The client against the fake game service: connecting, the launcher's flow, reducer outcomes, row
// callbacks, and the end of a connection.
#include "fake_game_service.h"
#include "pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace module_bindings;
using Json = nlohmann::json;

namespace {

// What the callbacks record. It is held by shared_ptr because the callbacks stay with the
// connection after connect_and_subscribe has returned, and they must not refer to its locals.
struct Flow {
  std::vector<std::string> log;
  bool subscribed = false;
};

// Connects and runs the launcher's flow: enter the lobby from the on-connect callback, then subscribe to
// the player's account and characters.
ConnectionContext connect_and_subscribe(FakeGameService& service, std::shared_ptr<Flow> flow) {
  DbConnectionCallbacks callbacks;
  callbacks.on_connect = [flow](const ConnectionContext& ctx, const spacetimedb::Identity& identity, const std::string& token) {
    // Six hex digits are enough to recognise the service's identity and keep the log entry short.
    flow->log.push_back("connected " + spacetimedb::to_hex(identity).substr(0, 6) + " " + token);
    // Subscribing from inside the result callback fixes the order on the wire: the Subscribe
    // cannot leave before the lobby call has been answered. The subscription is made whatever the
    // outcome, and the log tells which one it was.
    auto queued = call_enter_lobby(ctx.reducers, [flow](const ReducerResultContext& ctx, const ReducerOutcome& outcome) {
      flow->log.push_back(std::holds_alternative<spacetimedb::ReducerCommittedOutcome>(outcome) ? "lobby" : "no lobby");
      // subscribe takes a connection context, so one is built from the core that the result
      // context carries.
      subscribe(new_connection_context(ctx.core), {"SELECT * FROM my_account", "SELECT * FROM my_characters"},
                {.on_applied = [flow](const ConnectionContext&) { flow->subscribed = true; }, .on_error = {}});
    });
    // This says only that the call was accepted for sending; its outcome comes through the
    // callback.
    EXPECT_TRUE(queued.has_value());
  };
  auto connection = build_db_connection(settings_for(service.address(), "id.token"), std::move(callbacks));
  EXPECT_TRUE(connection.has_value()) << (connection ? "" : spacetimedb::to_string(connection.error()));
  // An empty string from pump_until means that the condition came true; comparing with "" prints
  // any other text on failure.
  EXPECT_EQ(pump_until(*connection, [&] { return flow->subscribed; }), "");
  return std::move(*connection);
}

// Folds the three outcomes into one string, so that a table of cases can compare kind and text
// together. If neither of the first two alternatives is held, std::get demands an Error and would
// throw for anything else.
std::string outcome_text(const ReducerOutcome& outcome) {
  if (std::holds_alternative<spacetimedb::ReducerCommittedOutcome>(outcome)) return "committed";
  if (auto* failed = std::get_if<spacetimedb::ReducerFailedOutcome>(&outcome)) return "failed: " + failed->text;
  return "internal: " + std::get<spacetimedb::Error>(outcome).message;
}

}  // namespace

TEST(GameServiceClient, ConnectsWithTheTokenAndSubscribesToThePlayersRows) {
  FakeGameService service({"--token", "id.token"});
  // The rows are set before the client connects, so they belong to the first answer to its
  // subscription and need no later update.
  service.command({{"cmd", "rows"}, {"table", "my_characters"}, {"rows", Json::array({
      {{"character_id", 5}, {"name", "Ann"}, {"slot", 2}}, {{"character_id", 6}, {"name", "Bo"}, {"slot", 0}}})}});
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);

  EXPECT_EQ(flow->log, (std::vector<std::string>{"connected c0ffee id.token", "lobby"}));
  auto accounts = my_account_rows(connection.tables);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].display_name, "Quill");
  auto characters = my_characters_rows(connection.tables);
  ASSERT_EQ(characters.size(), 2u);
  // Ann has slot 2 and Bo slot 0, so the rows are not ordered by slot.
  EXPECT_EQ(characters[0].name, "Ann");
  EXPECT_EQ(characters[1].name, "Bo");

  auto upgrade = service.wait_for_event("upgrade");
  EXPECT_EQ(upgrade["path"], "/v1/database/quillmere-game/subscribe");
  EXPECT_EQ(upgrade["query"], "?compression=None");
  EXPECT_EQ(upgrade["protocols"], Json::array({"v2.bsatn.spacetimedb"}));
  EXPECT_EQ(upgrade["authorization"], "Bearer id.token");
  // Waits until the service has reported the Subscribe, the later of the two messages, so that the
  // list of events read next holds both.
  ASSERT_FALSE(service.wait_for([](const Json& e) { return e.value("kind", "") == "Subscribe"; }).is_null());
  auto calls = service.events();
  std::vector<std::string> sent;
  for (const auto& e : calls)
    if (e["event"] == "message") sent.push_back(e["hex"].get<std::string>());
  ASSERT_EQ(sent.size(), 2u);
  // CallReducer enter_lobby, then the one Subscribe with both queries; nothing trails either message.
  EXPECT_EQ(sent[0], "0301000000000b000000656e7465725f6c6f62627900000000");
  // The Subscribe has request number 2, going on from the call's 1. After it come the number 1,
  // the count of 2 queries and the first query's length, 0x18 = 24.
  EXPECT_TRUE(sent[1].starts_with("0002000000010000000200000018000000"));
  for (const auto& e : calls) {
    if (e["event"] == "message") {
      EXPECT_EQ(e["trailing"], 0);
    }
  }
}

TEST(GameServiceClient, AWrongTokenFailsTheBuild) {
  FakeGameService service({"--token", "right"});
  auto connection = build_db_connection(settings_for(service.address(), "wrong"), {});
  ASSERT_FALSE(connection.has_value());
  // The token is judged during the HTTP upgrade, so the refusal comes back from
  // build_db_connection itself, with status 401 in its message, and no connection has to be pumped
  // to learn of it.
  EXPECT_NE(connection.error().message.find("401"), std::string::npos) << connection.error().message;
}

TEST(GameServiceClient, ReducerResultsReachTheirCallbacks) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);
  auto inserted = std::make_shared<std::vector<std::string>>();
  // Registered once for all the cases, so the list of names grows over the whole loop.
  on_insert<CharacterSlot>(connection, "my_characters", [inserted](const RowEventContext&, const CharacterSlot& row) {
    inserted->push_back(row.name);
  });

  struct Case {
    std::string name;
    Json script;  // an outcome the service gives the call instead of its own, or null
    std::string expected;
  };
  // The cases share one service and run in order. "ada" is refused because "Ada" was committed two
  // cases earlier and names are compared without regard to case. The scripted cases replace the
  // service's own answer, so they can reuse the name "Eve".
  const std::vector<Case> cases{
      {"Ada", nullptr, "committed"},
      {"", nullptr, "failed: Name must not be empty"},
      {"ada", nullptr, "failed: Name is already taken"},
      {"Eve", {{"outcome", "internal"}, {"text", "reducer panicked: boom"}}, "internal: reducer panicked: boom"},
      {"Eve", {{"outcome", "internal"}, {"text", "out of energy"}}, "internal: out of energy"},
      {"Eve", {{"outcome", "ok-empty"}}, "committed"},
  };
  for (const auto& c : cases) {
    // The script must reach the service before the call it is meant for; cases with null get the
    // service's own answer.
    if (!c.script.is_null()) {
      Json command = c.script;
      command["cmd"] = "outcome";
      command["reducer"] = "create_character";
      service.command(command);
    }
    // Each case gets fresh results, shared with the callback, so the wait below cannot be
    // satisfied by the outcome of the case before.
    auto result = std::make_shared<std::optional<std::string>>();
    auto characters_seen = std::make_shared<std::size_t>(0);
    ASSERT_TRUE(call_create_character(connection.reducers, c.name,
                                      [result, characters_seen](const ReducerResultContext& ctx, const ReducerOutcome& outcome) {
                                        *result = outcome_text(outcome);
                                        *characters_seen = my_characters_rows(ctx.tables).size();
                                        EXPECT_EQ(ctx.event.reducer, "create_character");
                                      }));
    ASSERT_EQ(pump_until(connection, [&] { return result->has_value(); }), "") << c.name;
    EXPECT_EQ(**result, c.expected) << c.name;
    // Only the first case starts with no characters and no recorded inserts, so only there can
    // exact contents be expected.
    if (c.name == "Ada") {
      EXPECT_EQ(*characters_seen, 1u) << "the new row is in the cache when the result callback runs";
      EXPECT_EQ(*inserted, std::vector<std::string>{"Ada"}) << "and its row callback ran before it";
    }
  }
}

TEST(GameServiceClient, RowCallbacksFollowTheCatalogueAndPairUpdatesByKey) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);
  const Json offer7 = {{"item_id", 7}, {"buy_price", 10}, {"sell_price", 5}, {"stock", 1}, {"target_stock", 1},
                       {"restock_seconds", 60}, {"next_restock", 0}};
  // Same item_id, other price: deleting the old row and inserting this one in one transaction must
  // be reported as an update.
  Json offer7_dearer = offer7;
  offer7_dearer["buy_price"] = 12;
  const Json furnace = {{"object_id", 3}, {"x", 1}, {"y", 2}, {"yaw_millidegrees", 0}, {"scale_milli", 1000}};
  // These two rows are stored before any row callback is registered, so their inserts stay out of
  // the log checked below.
  service.command({{"cmd", "update"}, {"table", "shop_offer"}, {"inserts", Json::array({offer7})}});
  service.command({{"cmd", "update"}, {"table", "near_furnace"}, {"inserts", Json::array({furnace})}});
  // The furnace was sent after the offer, so once it is in the cache the offer has been handled
  // too.
  ASSERT_EQ(pump_until(connection, [&] { return read_rows<Furnace>(connection.tables, "near_furnace").size() == 1; }), "");

  auto log = std::make_shared<std::vector<std::string>>();
  auto xp_seen_by_first = std::make_shared<std::size_t>(0);
  // This callback comes first in the expected order and xp_threshold's comes last. Finding the
  // threshold row here shows that the cache is filled for the whole transaction before the first
  // callback runs, not table by table.
  on_insert<AxeDefinition>(connection, "axe_definition", [log, xp_seen_by_first](const RowEventContext& ctx, const AxeDefinition&) {
    log->push_back("insert axe_definition");
    *xp_seen_by_first = read_rows<XpThreshold>(ctx.tables, "xp_threshold").size();
  });
  on_delete<Furnace>(connection, "near_furnace", [log](const RowEventContext&, const Furnace&) { log->push_back("delete near_furnace"); });
  on_insert<Furnace>(connection, "near_furnace", [log](const RowEventContext&, const Furnace&) { log->push_back("insert near_furnace"); });
  on_update<ShopOffer>(connection, "shop_offer", [log](const RowEventContext&, const ShopOffer& old_row, const ShopOffer& new_row) {
    log->push_back("update shop_offer " + std::to_string(old_row.buy_price) + "->" + std::to_string(new_row.buy_price));
  });
  // Registered so that a changed offer reported as a plain insert would leave an extra entry in
  // the log.
  on_insert<ShopOffer>(connection, "shop_offer", [log](const RowEventContext&, const ShopOffer&) { log->push_back("insert shop_offer"); });
  on_insert<XpThreshold>(connection, "xp_threshold", [log](const RowEventContext&, const XpThreshold&) { log->push_back("insert xp_threshold"); });
  // my_appearance and near_appearance share a row type. The transaction fills only
  // near_appearance, so this callback must stay silent: callbacks are tied to the table name, not
  // to the type.
  on_insert<CharacterAppearance>(connection, "my_appearance", [log](const RowEventContext&, const CharacterAppearance&) {
    log->push_back("insert my_appearance");
  });

  // One transaction over several tables, listed out of catalogue order.
  service.command({{"cmd", "update"}, {"tables", Json::array({
      {{"table", "xp_threshold"}, {"inserts", Json::array({{{"level", 2}, {"xp", 83}}})}},
      {{"table", "near_furnace"}, {"deletes", Json::array({furnace})}, {"inserts", Json::array({furnace})}},
      {{"table", "shop_offer"}, {"deletes", Json::array({offer7})}, {"inserts", Json::array({offer7_dearer})}},
      {{"table", "near_appearance"}, {"inserts", Json::array({{{"character_id", 9}, {"presets", Json::array({1, 2})}}})}},
      {{"table", "axe_definition"}, {"inserts", Json::array({{{"item_id", 1}, {"power_tier", 2}}})}},
  })}});
  // Waiting for at least five entries lets a surplus one show up in the comparison that follows,
  // where a wait for exactly five could miss its moment.
  ASSERT_EQ(pump_until(connection, [&] { return log->size() >= 5; }), "");
  // The offer's delete and insert share key 7 and become one update, while the unchanged furnace
  // is heard as a delete and then an insert. The tables come in the catalogue's order, although
  // the transaction listed xp_threshold first.
  EXPECT_EQ(*log, (std::vector<std::string>{"insert axe_definition", "delete near_furnace", "insert near_furnace",
                                            "update shop_offer 10->12", "insert xp_threshold"}));
  EXPECT_EQ(*xp_seen_by_first, 1u) << "callbacks run after every table of the update is applied";
  // find returns pointers into the cache, so the lock is held to the end of the test, after the
  // last pump.
  std::lock_guard lock(connection.core->cache.mutex());
  const auto* offers = connection.core->cache.find<ShopOffer>("shop_offer");
  ASSERT_NE(offers, nullptr);
  ASSERT_NE(offers->find<std::uint32_t>("item_id", 7u), nullptr);
  // The lookup by key must give the new row, and the size of 1 shows that the old one was replaced
  // and not kept beside it.
  EXPECT_EQ(offers->find<std::uint32_t>("item_id", 7u)->buy_price, 12u);
  EXPECT_EQ(offers->size(), 1u);
  EXPECT_EQ(connection.core->cache.find<CharacterAppearance>("near_appearance")->size(), 1u);
  EXPECT_EQ(connection.core->cache.find<CharacterAppearance>("my_appearance")->size(), 0u);
}

TEST(GameServiceClient, AClosedConnectionRefusesTheNextCall) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);
  // 1000 is the WebSocket code for a normal close.
  service.command({{"cmd", "close"}, {"code", 1000}});
  // The step that handles the close ends the connection's processing.
  EXPECT_EQ(pump_until(connection, [&] { return !is_active(connection); }), "");
  auto ran = std::make_shared<bool>(false);
  auto released = std::make_shared<int>(0);
  // Counts destructions. A single object is made, and the test and the callback share it, so the
  // count reaches 1 only when both have let go.
  struct CountsRelease {
    explicit CountsRelease(std::shared_ptr<int> c) : count(std::move(c)) {}
    ~CountsRelease() { ++*count; }
    std::shared_ptr<int> count;
  };
  auto marker = std::make_shared<CountsRelease>(released);
  auto call = call_create_character(connection.reducers, "Late", [ran, marker](const ReducerResultContext&, const ReducerOutcome&) { *ran = true; });
  EXPECT_FALSE(call.has_value());
  // Drops the test's own reference. From here only a stored copy of the callback could keep the
  // marker alive, and the count would then still be 0.
  marker.reset();
  EXPECT_EQ(*released, 1) << "the refused callback was released";
  EXPECT_FALSE(*ran);
}

TEST(GameServiceClient, ReleasingTheHandleClosesTheSocketAtOnce) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  // Declared outside the block so that it can be read after the connection is gone.
  auto ran = std::make_shared<bool>(false);
  {
    ConnectionContext connection = connect_and_subscribe(service, flow);
    // With the outcome "none" the call stays unanswered, so its callback is still pending when the
    // handle is released.
    service.command({{"cmd", "outcome"}, {"reducer", "create_character"}, {"outcome", "none"}});
    ASSERT_TRUE(call_create_character(connection.reducers, "Ada", [ran](const ReducerResultContext&, const ReducerOutcome&) { *ran = true; }));
    ASSERT_TRUE(advance_one_message(connection).has_value());  // sends the call
    // Waits for the service to have the call, so that the release happens with a request under way
    // and not merely queued.
    ASSERT_FALSE(service.wait_for([](const Json& e) { return e.value("reducer", "") == "create_character"; }).is_null());
    // A context given to a callback is not the handle: releasing a copy leaves the connection open.
    { ConnectionContext copy = connection; }
    EXPECT_TRUE(is_active(connection));
  }
  // No further processing step: the service still sees the close.
  auto closed = service.wait_for_event("closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["code"], 1000);
  // The pending callback is dropped with the connection and is not run with some made-up outcome.
  EXPECT_FALSE(*ran);
}

TEST(GameServiceClient, PingsAreAnswered) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);
  service.command({{"cmd", "ping"}});
  // The test does not advance the connection between the ping and this wait, so the pong cannot
  // depend on a processing step by the caller.
  EXPECT_FALSE(service.wait_for_event("pong").is_null());
  EXPECT_TRUE(is_active(connection));
}

TEST(GameServiceClient, ACallQueuedByACallbackLeavesInTheSameStep) {
  FakeGameService service;
  auto connected = std::make_shared<bool>(false);
  auto answered = std::make_shared<bool>(false);
  DbConnectionCallbacks callbacks;
  callbacks.on_connect = [connected, answered](const ConnectionContext& ctx, const spacetimedb::Identity&, const std::string&) {
    *connected = true;
    // Queued while the connect step is still running, which is the case under test: the call must
    // not wait for the next step.
    EXPECT_TRUE(call_enter_lobby(ctx.reducers, [answered](const ReducerResultContext&, const ReducerOutcome&) { *answered = true; }));
  };
  auto connection = build_db_connection(settings_for(service.address()), std::move(callbacks));
  ASSERT_TRUE(connection);
  ASSERT_EQ(pump_until(*connection, [&] { return *connected; }), "");
  EXPECT_FALSE(*answered) << "the result comes in a later step";
  // No further step: the call was sent at the end of the step that ran the on-connect callback.
  EXPECT_FALSE(service.wait_for([](const Json& e) { return e.value("reducer", "") == "enter_lobby"; }).is_null());
  // Only now is the connection advanced again, which lets the answer in.
  ASSERT_EQ(pump_until(*connection, [&] { return *answered; }), "");

  // Two calls queued between steps leave in that order, with rising request numbers.
  ASSERT_TRUE(call_create_character(connection->reducers, "First", {}));
  ASSERT_TRUE(call_create_character(connection->reducers, "Second", {}));
  // One step must send both queued calls, since no other step follows before they are checked.
  ASSERT_TRUE(advance_one_message(*connection));
  // The suffix is "Second" in hex. Waiting for the later call means that the first has been
  // recorded as well.
  service.wait_for([](const Json& e) { return e.value("args", "").ends_with("5365636f6e64"); });
  std::vector<std::pair<std::int64_t, std::string>> calls;
  for (const auto& e : service.events())
    if (e.value("reducer", "") == "create_character") calls.emplace_back(e["request_id"].get<std::int64_t>(), e["args"].get<std::string>());
  ASSERT_EQ(calls.size(), 2u);
  // The arguments are a length of 5 and "First" in hex, which shows that the first call queued was
  // the first to leave.
  EXPECT_EQ(calls[0].second, "050000004669727374");
  // Only the order of the request numbers is required, not that they follow each other without a
  // gap.
  EXPECT_LT(calls[0].first, calls[1].first);
}

TEST(GameServiceClient, ARefusedSubscriptionReachesItsErrorCallback) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);
  auto error = std::make_shared<std::optional<std::string>>();
  auto applied = std::make_shared<bool>(false);
  // The first query is valid and the second is not. The two stand or fall together: on_applied
  // must not run for the valid half.
  ASSERT_TRUE(subscribe(connection, {"SELECT * FROM my_account", "SELECT * FROM nonexistent"},
                        {.on_applied = [applied](const ConnectionContext&) { *applied = true; },
                         .on_error = [error](const ConnectionErrorContext& ctx) { *error = ctx.error.value().message; }}));
  ASSERT_EQ(pump_until(connection, [&] { return error->has_value(); }), "");
  EXPECT_EQ(**error, "unknown query: SELECT * FROM nonexistent");
  EXPECT_FALSE(*applied);
  EXPECT_TRUE(is_active(connection)) << "the connection itself goes on";
}

TEST(GameServiceClient, EventTableRowsReachTheirCallbacksAndAreNotKept) {
  FakeGameService service;
  auto flow = std::make_shared<Flow>();
  ConnectionContext connection = connect_and_subscribe(service, flow);
  auto heard = std::make_shared<std::vector<std::uint64_t>>();
  // Registered before the event is sent, because an event row is not kept and could not be found
  // later.
  on_insert<SoundEvent>(connection, "near_sound", [heard](const RowEventContext&, const SoundEvent& row) { heard->push_back(row.id); });
  const Json sound = {{"id", 4}, {"character_id", 5}, {"x", 1}, {"y", 2}, {"sound", 3}, {"nearby", true}, {"created_at", 7}};
  ASSERT_TRUE(advance_one_message(connection));  // the callback is in place
  // The event flag makes the service send the row as an event and not as a stored insert.
  service.command({{"cmd", "update"}, {"table", "near_sound"}, {"event", true}, {"inserts", Json::array({sound})}});
  ASSERT_EQ(pump_until(connection, [&] { return !heard->empty(); }), "");
  EXPECT_EQ(*heard, std::vector<std::uint64_t>{4});
  // The row reached its callback, yet reading the table gives nothing, so a callback is the only
  // place to pick up such a row.
  EXPECT_TRUE(read_rows<SoundEvent>(connection.tables, "near_sound").empty());
}
