// What the client does with a service that misbehaves: refused upgrades, broken frames, unknown tables,
// rows that do not decode, packed frames and connections that end mid-stream.
#include "accounts/game_connection.h"
#include "fake_game_service.h"
#include "pump.h"

#include <gtest/gtest.h>

using namespace module_bindings;
using Json = nlohmann::json;

namespace {

// Members are destroyed in reverse order, so the connection goes before the service it talks to.
// Swapping the two would stop the service under a live connection.
struct Connected {
  FakeGameService service;
  ConnectionContext connection;
};

// A connection whose first message (the service's greeting) has been processed.
std::unique_ptr<Connected> connected() {
  auto c = std::make_unique<Connected>();
  // Shared with the callback, which the connection keeps after this function has returned.
  auto greeted = std::make_shared<bool>(false);
  DbConnectionCallbacks callbacks;
  callbacks.on_connect = [greeted](const ConnectionContext&, const spacetimedb::Identity&, const std::string&) { *greeted = true; };
  auto connection = build_db_connection(settings_for(c->service.address()), std::move(callbacks));
  EXPECT_TRUE(connection.has_value());
  c->connection = std::move(*connection);
  EXPECT_EQ(pump_until(c->connection, [&] { return *greeted; }), "");
  return c;
}

// One row as hex text: eight bytes of id, the string with its length, one byte of slot. For id 1,
// "Ann" and slot 0 that is 16 bytes, so 32 digits.
std::string character_row_hex(std::uint64_t id, std::string_view name, std::uint8_t slot) {
  spacetimedb::Writer w;
  w.write(id);
  w.write_string(name);
  w.write(slot);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : w.bytes()) {
    // The high half of the byte comes first: 0x1f becomes "1f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Pumps until the step fails; its error text.
std::string failure_of(const ConnectionContext& connection) {
  // The condition is never true, so pumping ends with a failed step or after 30 seconds. The check
  // below tells the two apart, because a connection that merely ran out of time would still be
  // active.
  std::string failure = pump_until(connection, [] { return false; }, std::chrono::seconds(30));
  EXPECT_FALSE(is_active(connection));
  return failure;
}

}  // namespace

// The upgrade is part of building the connection, so these failures come back as the build's error
// and no pumping is needed. Each case starts its own service, so an upgrade mode cannot carry over
// to the next.
TEST(GameServiceFaults, RefusedOrBrokenUpgradesFailTheBuild) {
  struct Case {
    std::string upgrade;
    std::string expected;
  };
  for (const Case& c : {Case{"omit-protocol", "did not choose the subprotocol"},
                        Case{"wrong-protocol", "did not choose the subprotocol"},
                        Case{"reject-401", "HTTP 401"},
                        Case{"hang", "timed out"}}) {
    FakeGameService service;
    service.command({{"cmd", "set"}, {"upgrade", c.upgrade}});
    auto settings = settings_for(service.address());
    // The "hang" case lasts as long as this limit, so it is kept short.
    settings.connect_timeout = std::chrono::seconds(2);
    auto connection = build_db_connection(settings, {});
    ASSERT_FALSE(connection.has_value()) << c.upgrade;
    EXPECT_NE(connection.error().message.find(c.expected), std::string::npos) << connection.error().message;
  }
}

TEST(GameServiceFaults, AServiceThatDropsTheClientBeforeGreetingLosesTheConnection) {
  FakeGameService service;
  service.command({{"cmd", "set"}, {"upgrade", "drop-after-upgrade"}});
  auto connected = std::make_shared<bool>(false);
  // The outer optional says whether the disconnect callback ran, the inner one whether it was
  // given an error. An orderly close therefore sets the outer and leaves the inner empty.
  auto ended = std::make_shared<std::optional<std::optional<spacetimedb::Error>>>();
  DbConnectionCallbacks callbacks;
  callbacks.on_connect = [connected](const ConnectionContext&, const spacetimedb::Identity&, const std::string&) { *connected = true; };
  callbacks.on_disconnect = [ended](const ConnectionErrorContext& ctx) { *ended = ctx.error; };
  auto connection = build_db_connection(settings_for(service.address()), std::move(callbacks));
  // The upgrade itself succeeds here, so the build does too; the loss shows only once the
  // connection is pumped.
  ASSERT_TRUE(connection.has_value());
  EXPECT_NE(failure_of(*connection).find("was lost"), std::string::npos);
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE(ended->value().has_value()) << "the disconnect callback gets the failure";
  EXPECT_FALSE(*connected);
}

TEST(GameServiceFaults, BadMessagesFailTheConnectionAndApplyNothing) {
  // The valid row that the cases below reuse, whole or damaged, so that a rejection comes from the
  // one thing each case changes.
  const std::string good = character_row_hex(1, "Ann", 0);
  struct Case {
    std::string name;
    Json command;
    std::string expected;  // the start of the step's error
  };
  // In the first case a valid entry precedes the bad one, which shows that an update is applied
  // whole or not at all. In the second, dropping two hex digits leaves 15 of the row's 16 bytes,
  // so the slot is missing. In the last, a row size of 3 does not divide 16: five rows take 15
  // bytes and one is left over.
  const std::vector<Case> cases{
      {"unknown table after a good one",
       {{"cmd", "update"}, {"tables", Json::array({{{"table", "my_characters"}, {"inserts_hex", {good}}},
                                                   {{"table", "my_character"}, {"inserts_hex", {good}}}})}},
       "Failed to parse TransactionUpdate from TransactionUpdate: Unknown table my_character in DatabaseUpdate\n\n"},
      {"row that does not decode",
       {{"cmd", "update"}, {"tables", Json::array({{{"table", "my_characters"}, {"inserts_hex", {good.substr(0, good.size() - 2)}}}})}},
       "Failed to parse TransactionUpdate from TransactionUpdate: Failed to parse TableUpdate<CharacterSlot> from TableUpdate."},
      {"bytes that are no message", {{"cmd", "raw"}, {"hex", "00ff"}}, "Failed to decode a message: unknown server message tag 255"},
      {"empty frame", {{"cmd", "raw"}, {"hex", ""}}, "Failed to unpack a message: empty frame"},
      {"unknown compression tag", {{"cmd", "raw"}, {"hex", "0904"}}, "Failed to unpack a message: unknown compression tag 9"},
      {"gzip that is not gzip", {{"cmd", "raw"}, {"hex", "020400000000"}}, "Failed to unpack a message: gzip: corrupt data"},
      {"rows cut short by the size hint",
       // TransactionUpdate, one query set, my_characters, FixedSize(3) over 16 bytes.
       {{"cmd", "raw"}, {"hex", "00040100000000000000010000000d0000006d795f63686172616374657273010000000000030010000000" + good +
                                    "0100000000" "00000000"}},
       "Failed to decode a message: row list: 16 bytes are not whole rows of 3"},
  };
  // The failure ends the connection, so each case needs a fresh one.
  for (const auto& c : cases) {
    auto fixture = connected();
    // This returns when the service reports the command done. The client's step has not failed
    // yet; that happens while failure_of pumps.
    fixture->service.command(c.command);
    const std::string failure = failure_of(fixture->connection);
    // Only the start is compared, since the parse errors go on with further detail after it.
    EXPECT_TRUE(failure.starts_with(c.expected)) << c.name << ": " << failure;
    EXPECT_TRUE(my_characters_rows(fixture->connection.tables).empty()) << c.name;
    // The event comes from the service, so it proves that the other end saw the socket close. A
    // null would mean that it was not seen within the time-out or that the service ended first.
    EXPECT_FALSE(fixture->service.wait_for_event("closed").is_null()) << c.name << ": the socket is closed";
  }
}

TEST(GameServiceFaults, PackedFramesAreUnpacked) {
  // Both tags must give the same rows, so one set of checks serves for both.
  for (int tag : {1, 2}) {
    auto fixture = connected();
    const Json ann = {{"character_id", 5}, {"name", "Ann"}, {"slot", 2}};
    // Big enough to be worth packing, and several rows so both row-list forms are seen.
    Json rows = Json::array();
    for (int i = 0; i < 200; ++i) rows.push_back({{"character_id", i}, {"name", "Character " + std::to_string(i)}, {"slot", i % 10}});
    fixture->service.command({{"cmd", "update"}, {"table", "my_characters"}, {"inserts", rows}, {"compression", tag}});
    // A single row with the "fixed" hint, so that this update brings the second row-list form.
    fixture->service.command({{"cmd", "update"}, {"table", "my_characters"}, {"inserts", Json::array({ann})}, {"compression", tag},
                              {"hint", "fixed"}});
    // 200 rows and then Ann make 201. Ann shares character_id 5 with "Character 5", yet both are
    // held, so the id alone does not decide whether two rows are the same.
    ASSERT_EQ(pump_until(fixture->connection, [&] { return my_characters_rows(fixture->connection.tables).size() == 201; }), "")
        << "tag " << tag;
    EXPECT_EQ(my_characters_rows(fixture->connection.tables).back().name, "Ann");
  }
}

// Every way the transport can end other than an orderly close is a lost connection: the step fails with
// the reason and the disconnect callback gets it.
TEST(GameServiceFaults, TransportFailuresAreReportedAsALostConnection) {
  struct Case {
    std::string name;
    Json command;
    std::string reason;  // part of the step's error; empty: an orderly close, no error at all
    std::vector<std::string> service_args = {};
    Json setup = nullptr;  // a command before the client connects
    std::chrono::seconds idle_timeout = std::chrono::seconds(30);
  };
  // The silent case needs all the extra fields: the service is told to read nothing and is started
  // with a large --ping-ms, and the client gets an idle time-out of 2 seconds in place of the
  // table's 30. The client has to notice the silence by itself. The two closes with codes 1001 and
  // 1011 count as losses and must report code and reason, while code 1000 gives no error.
  const std::vector<Case> cases{
      {"masked server frame", {{"cmd", "tcp"}, {"hex", "8281000000000000"}}, "was lost"},
      {"reserved bit 1 without an extension", {{"cmd", "tcp"}, {"hex", "c20100"}}, "was lost"},
      {"garbage", {{"cmd", "tcp"}, {"hex", "485454502f312e3120323030204f4b0d0a0d0a"}}, "was lost"},
      {"continuation without a start", {{"cmd", "tcp"}, {"hex", "800100"}}, "was lost"},
      {"a 2^40 byte frame", {{"cmd", "tcp"}, {"hex", "827f0000010000000000"}}, "was lost"},
      {"text frame", {{"cmd", "tcp"}, {"hex", "810161"}}, "text message"},
      {"TCP reset", {{"cmd", "reset"}}, "was lost"},
      {"dropped", {{"cmd", "drop"}}, "was lost"},
      {"module restart", {{"cmd", "restart"}}, "code 1001: module exited"},
      {"closed with an error", {{"cmd", "close"}, {"code", 1011}, {"reason", "boom"}}, "code 1011: boom"},
      {"silent service", {{"cmd", "state"}, {"table", "my_account"}}, "was lost", {"--ping-ms", "600000"},
       {{"cmd", "set"}, {"read", "none"}}, std::chrono::seconds(2)},
      {"orderly close", {{"cmd", "close"}, {"code", 1000}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started anew for each case, because the arguments differ and most commands end the
    // connection.
    FakeGameService service(c.service_args);
    if (!c.setup.is_null()) service.command(c.setup);
    auto ended = std::make_shared<std::optional<std::optional<spacetimedb::Error>>>();
    auto greeted = std::make_shared<bool>(false);
    DbConnectionCallbacks callbacks;
    callbacks.on_connect = [greeted](const ConnectionContext&, const spacetimedb::Identity&, const std::string&) { *greeted = true; };
    callbacks.on_disconnect = [ended](const ConnectionErrorContext& ctx) { *ended = ctx.error; };
    auto settings = settings_for(service.address());
    settings.idle_timeout = c.idle_timeout;
    auto connection = build_db_connection(settings, std::move(callbacks));
    ASSERT_TRUE(connection.has_value());
    // Waiting for the greeting makes sure the failure strikes an established connection, unlike
    // the case dropped before its greeting above.
    ASSERT_EQ(pump_until(*connection, [&] { return *greeted; }), "");
    service.command(c.command);
    // Stops at whichever comes first. A failed step returns its text, while an orderly close runs
    // the disconnect callback and leaves the text empty.
    const std::string failure = pump_until(*connection, [&] { return ended->has_value(); });
    ASSERT_TRUE(ended->has_value());
    EXPECT_FALSE(is_active(*connection));
    if (c.reason.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_FALSE(ended->value().has_value());
      // Pumping after an orderly close is still an error for the caller, with a text of its own
      // fit for the player.
      EXPECT_EQ(accounts::pump_game_connection(*connection).error(), "Game connection closed. Sign in again.");
    } else {
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
      ASSERT_TRUE(ended->value().has_value());
      // The step and the callback must tell the same story, so the callback's error is turned into
      // text and compared whole.
      EXPECT_EQ(spacetimedb::to_string(*ended->value()), failure);
    }
  }
}

// A step that fails on its own ends the connection the same way: the disconnect callback gets the failure.
TEST(GameServiceFaults, AFailedStepEndsTheConnectionWithItsError) {
  struct Case {
    std::string name;
    bool throwing_callback;
    Json command;
    std::string error;
  };
  // The second case has a null command: its failure comes from the greeting alone, through the
  // connect callback.
  const std::vector<Case> cases{
      {"a result for a call never made", false, {{"cmd", "raw"}, {"hex", "0006e703000000401e18240a060001"}},
       "Reducer result for unknown request id 999"},
      {"a callback that throws", true, nullptr, "Message processing failed: refused by the callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGameService service;
    auto ended = std::make_shared<std::optional<std::optional<spacetimedb::Error>>>();
    DbConnectionCallbacks callbacks;
    // Capturing c by reference holds because it is an element of cases, which outlives the
    // connection made in this pass.
    callbacks.on_connect = [&c](const ConnectionContext&, const spacetimedb::Identity&, const std::string&) {
      if (c.throwing_callback) throw std::runtime_error("refused by the callback");
    };
    callbacks.on_disconnect = [ended](const ConnectionErrorContext& ctx) { *ended = ctx.error; };
    auto connection = build_db_connection(settings_for(service.address()), std::move(callbacks));
    ASSERT_TRUE(connection.has_value());
    // Sent without waiting for the greeting; failure_of pumps through the greeting and on to the
    // failing message.
    if (!c.command.is_null()) service.command(c.command);
    EXPECT_EQ(failure_of(*connection), c.error);
    ASSERT_TRUE(ended->has_value());
    ASSERT_TRUE(ended->value().has_value());
    // The message is compared as well as the step's text, as both must be exactly the listed
    // error.
    EXPECT_EQ(ended->value()->message, c.error);
    EXPECT_FALSE(service.wait_for_event("closed").is_null()) << "the socket is closed";
  }
}

// What arrived before the service closed is still handled: rows, a reducer's result, then the close.
TEST(GameServiceFaults, WhatArrivedBeforeTheCloseIsDelivered) {
  auto fixture = connected();
  auto& service = fixture->service;
  // Set before the call is made, so that the service's answer to create_character is followed at
  // once by the close.
  service.command({{"cmd", "outcome"}, {"reducer", "create_character"}, {"outcome", "ok-then-close"}});
  // Sent but not pumped, so this row has to survive in the queue until after the socket has
  // closed.
  service.command({{"cmd", "update"}, {"table", "my_characters"}, {"inserts", Json::array({{{"character_id", 5}, {"name", "Ann"}, {"slot", 2}}})}});
  auto result = std::make_shared<bool>(false);
  ASSERT_TRUE(call_create_character(fixture->connection.reducers, "Ada",
                                    [result](const ReducerResultContext&, const ReducerOutcome&) { *result = true; }));
  ASSERT_TRUE(advance_one_message(fixture->connection));  // sends the call
  // The service answers and closes; the client has seen all of it before the next step.
  ASSERT_FALSE(service.wait_for_event("closed").is_null());
  // The "closed" event says only what the service saw. The pause gives the client's socket thread
  // time to take in the close as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The socket is gone, but the connection stays active until a step reaches the close. Ending it
  // sooner would lose the messages still waiting.
  EXPECT_TRUE(is_active(fixture->connection));
  // The empty text means that no step failed on the way to the close.
  EXPECT_EQ(pump_until(fixture->connection, [&] { return !is_active(fixture->connection); }), "");
  EXPECT_TRUE(*result);
  EXPECT_EQ(my_characters_rows(fixture->connection.tables).size(), 1u);
}

// An error about a subscription the service had applied ends the connection and empties the cache.
TEST(GameServiceFaults, ASubscriptionErrorWithoutRequestEndsTheConnection) {
  auto fixture = connected();
  auto& service = fixture->service;
  auto applied = std::make_shared<bool>(false);
  auto ended = std::make_shared<std::optional<std::string>>();
  ASSERT_TRUE(subscribe(fixture->connection, {"SELECT * FROM my_account"},
                        {.on_applied = [applied](const ConnectionContext&) { *applied = true; }, .on_error = {}}));
  ASSERT_EQ(pump_until(fixture->connection, [&] { return *applied; }), "");
  // One row has to be present first, or the empty cache checked at the end would prove nothing.
  ASSERT_EQ(my_account_rows(fixture->connection.tables).size(), 1u);
  service.command({{"cmd", "subscription-error"}, {"text", "the module was updated"}});
  // The subscription was applied long before, so the error reaches no pending request and fails
  // the whole connection.
  const std::string failure = failure_of(fixture->connection);
  EXPECT_EQ(failure, "Subscription failed: the module was updated");
  EXPECT_TRUE(my_account_rows(fixture->connection.tables).empty()) << "no stale rows stay";
  EXPECT_FALSE(service.wait_for_event("closed").is_null());
}

// Ann's row is held once, then twice; deleting Bo changes nothing; deleting Ann takes two down to
// one. So one row is left at the end, and none of the steps counts as an error.
TEST(GameServiceFaults, ARepeatedOrMissingRowIsHandledQuietly) {
  auto fixture = connected();
  const Json ann = {{"character_id", 5}, {"name", "Ann"}, {"slot", 2}};
  const Json bo = {{"character_id", 6}, {"name", "Bo"}, {"slot", 1}};
  auto& service = fixture->service;
  // The same row twice (as two subscriptions would deliver it), then a delete of a row never held.
  service.command({{"cmd", "update"}, {"table", "my_characters"}, {"inserts", Json::array({ann})}});
  service.command({{"cmd", "update"}, {"table", "my_characters"}, {"inserts", Json::array({ann})}});
  service.command({{"cmd", "update"}, {"table", "my_characters"}, {"deletes", Json::array({bo})}});
  service.command({{"cmd", "update"}, {"table", "my_characters"}, {"deletes", Json::array({ann})}});
  // A last update marks the end: once it is in, all of the above have been handled.
  const Json furnace = {{"object_id", 3}, {"x", 1}, {"y", 2}, {"yaw_millidegrees", 0}, {"scale_milli", 1000}};
  // The marker goes to another table, so it leaves the count in my_characters alone. Updates are
  // handled in the order sent, so its arrival covers the four before it.
  service.command({{"cmd", "update"}, {"table", "near_furnace"}, {"inserts", Json::array({furnace})}});
  ASSERT_EQ(pump_until(fixture->connection, [&] { return read_rows<Furnace>(fixture->connection.tables, "near_furnace").size() == 1; }), "");
  // One delete of a row held twice leaves it held.
  auto rows = my_characters_rows(fixture->connection.tables);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Ann");
  EXPECT_TRUE(is_active(fixture->connection));
}
