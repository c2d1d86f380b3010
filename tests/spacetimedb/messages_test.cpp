// The v2 messages byte for byte, the checks of row lists, and the rules for the service's address.
#include "spacetimedb/connection.h"
#include "spacetimedb/messages.h"

#include <gtest/gtest.h>

using namespace spacetimedb;

namespace {

// Turns pairs of hex digits into bytes, high digit first, so "4e" gives 4 << 4 | 14 = 0x4e. Spaces
// are skipped wherever they stand, which lets the tests group a message by its fields. The input
// must hold only hex digits and spaces, with an even number of digits.
Bytes hex(std::string_view text) {
  // Setting bit 0x20 folds upper case into lower case, so 'A' and 'a' both give 10.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  // -1 means that no first digit is waiting; 0 could not serve, being a digit itself.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  return out;
}

// The length comes from the view and not from a terminator, so zero bytes inside a row are kept.
std::string text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

TEST(Messages, ClientMessagesAreByteExact) {
  const std::vector<std::string> queries{"SELECT * FROM my_account", "SELECT * FROM my_characters"};
  // After the tag 00 come the two numbers passed in, the count of queries, and each query behind
  // its length. Integers are little-endian: the first query has 24 characters and gives 18000000,
  // the second has 27 and gives 1b000000.
  EXPECT_EQ(encode_subscribe(2, 1, queries),
            hex("00 02000000 01000000 02000000 18000000 53454c454354202a2046524f4d206d795f6163636f756e74"
                "1b000000 53454c454354202a2046524f4d206d795f63686172616374657273"));
  const Bytes ada = hex("03000000 416461");
  // The arguments arrive already encoded and are wrapped in a length of their own: "Ada" takes 4 +
  // 3 = 7 bytes, so 07000000 stands before the inner 03000000.
  EXPECT_EQ(encode_call_reducer(3, "create_character", ada).value(),
            hex("03 03000000 00 10000000 6372656174655f636861726163746572 07000000 03000000416461"));
  // Without arguments the length is still written, as 00000000.
  EXPECT_EQ(encode_call_reducer(0, "enter_lobby", {}).value(),
            hex("03 00000000 00 0b000000 656e7465725f6c6f626279 00000000"));
  EXPECT_EQ(encode_unsubscribe(6, 1, true), hex("01 06000000 01000000 01"));
}

TEST(Messages, ServerMessagesDecode) {
  // The tag 00 is followed by 32 identity bytes, 16 connection id bytes and the token behind its
  // length. Checking the first and last bytes shows that both ids keep the order they have in the
  // message.
  const Bytes initial = hex(
      "00 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 03000000 746f6b");
  auto m = decode_server_message(initial);
  ASSERT_TRUE(m) << m.error();
  const auto& hello = std::get<InitialConnection>(*m);
  EXPECT_EQ(hello.identity.bytes[0], 1);
  EXPECT_EQ(hello.identity.bytes[31], 0x20);
  EXPECT_EQ(hello.connection_id[15], 0xaf);
  EXPECT_EQ(hello.token, "tok");

  // One query set with one table and one row set, inserts before deletes. The insert list has a
  // single offset, 0, and 16 bytes of data: an 8-byte number, a 4-byte length, three letters and
  // one closing byte. The delete list has no offsets and no data, which is a valid empty list.
  const Bytes update = hex(
      "04 01000000 01000000 01000000 0d000000 6d795f63686172616374657273 01000000 00"
      " 01 01000000 0000000000000000 10000000 0b00000000000000 03000000 416461 03"
      " 01 00000000 00000000");
  m = decode_server_message(update);
  ASSERT_TRUE(m) << m.error();
  const auto& tx = std::get<TransactionUpdate>(*m);
  ASSERT_EQ(tx.query_sets.size(), 1u);
  ASSERT_EQ(tx.query_sets[0].tables.size(), 1u);
  EXPECT_EQ(tx.query_sets[0].tables[0].table_name, "my_characters");
  ASSERT_EQ(tx.query_sets[0].tables[0].row_sets[0].inserts.size(), 1u);
  EXPECT_EQ(tx.query_sets[0].tables[0].row_sets[0].inserts[0].size(), 16u);
  EXPECT_TRUE(tx.query_sets[0].tables[0].row_sets[0].deletes.size() == 0);

  struct Outcome {
    std::string hex;
    std::string expected;
  };
  // The byte after the timestamp picks the outcome. 00 and 01 both count as committed, 01 with
  // nothing after it. For 02 the text is wrapped twice: 14 bytes hold a length of 10 and "Name
  // taken". For 03 it is a plain string.
  for (const auto& c : {Outcome{"06 03000000 00401e18240a0600 00 00000000 00000000", "committed 0"},
                        Outcome{"06 00000000 00401e18240a0600 01", "committed 0"},
                        Outcome{"06 04000000 00401e18240a0600 02 0e000000 0a000000 4e616d652074616b656e", "failed Name taken"},
                        Outcome{"06 05000000 00401e18240a0600 03 04000000 626f6f6d", "internal boom"}}) {
    auto r = decode_server_message(hex(c.hex));
    ASSERT_TRUE(r) << r.error();
    const auto& result = std::get<ReducerResult>(*r);
    EXPECT_EQ(result.timestamp.micros_since_unix_epoch, 1'700'000'000'000'000);
    // The prefix names the alternative that was held, so a right text in the wrong alternative
    // still fails the comparison.
    std::string got;
    if (auto* ok = std::get_if<ReducerCommitted>(&result.outcome)) got = "committed " + std::to_string(ok->query_sets.size());
    if (auto* failed = std::get_if<ReducerFailed>(&result.outcome)) got = "failed " + failed->text;
    if (auto* internal = std::get_if<ReducerInternalError>(&result.outcome)) got = "internal " + internal->text;
    EXPECT_EQ(got, c.expected) << c.hex;
  }

  // An optional field has a tag of its own: 00 when the value follows, 01 when there is none. Here
  // 00 comes before request number 2; in the unsubscribe message below, the closing 01 leaves rows
  // without a value.
  auto error = decode_server_message(hex("03 00 02000000 01000000 03000000 626164"));
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<SubscriptionError>(*error).request_id, 2u);
  EXPECT_EQ(std::get<SubscriptionError>(*error).error, "bad");
  auto unsubscribed = decode_server_message(hex("02 06000000 01000000 01"));
  ASSERT_TRUE(unsubscribed);
  EXPECT_FALSE(std::get<UnsubscribeApplied>(*unsubscribed).rows.has_value());
}

TEST(Messages, RowListsAreCheckedBeforeAnyRowIsCut) {
  // SubscribeApplied with one table "t" and the given row list. Decoded rows point into the frame, so
  // the frame outlives them.
  Bytes frame;
  // Each call overwrites the shared frame, so the rows of an earlier result must be used up before
  // the next call.
  auto applied = [&frame](std::string_view row_list) {
    frame = hex("01 02000000 01000000 01000000 01000000 74 " + std::string(row_list));
    return decode_server_message(frame);
  };
  struct Case {
    std::string row_list;
    std::string rows_or_error;  // rows joined by '|', or the start of the error
  };
  // Tag 00 gives one row size in two bytes, tag 01 a counted array of 8-byte start offsets; the
  // data follows behind its length. A row ends where the next one starts, and the last ends with
  // the data: offsets 0, 1, 3 over "abcd" give "a", "bc", "d", and 0, 0 over "ab" give an empty
  // row first. A size of 0 is accepted only without data. The count ffffffff is refused because so
  // many offsets cannot fit in the bytes that remain.
  const std::vector<Case> cases{
      {"00 0200 06000000 616263646566", "ab|cd|ef"},
      {"00 0000 00000000", ""},
      {"01 00000000 00000000", ""},
      {"01 03000000 0000000000000000 0100000000000000 0300000000000000 04000000 61626364", "a|bc|d"},
      {"01 02000000 0000000000000000 0000000000000000 02000000 6162", "|ab"},
      {"00 0000 02000000 6162", "row list: fixed size 0"},
      {"00 0300 04000000 61626364", "row list: 4 bytes are not whole rows of 3"},
      {"01 00000000 02000000 6162", "row list: no offsets"},
      {"01 01000000 0100000000000000 02000000 6162", "row list: the first row does not start at offset 0"},
      {"01 02000000 0000000000000000 0300000000000000 02000000 6162", "row list: row offsets decrease or pass"},
      {"01 03000000 0000000000000000 0200000000000000 0100000000000000 02000000 6162", "row list: row offsets decrease"},
      {"01 ffffffff 00000000", "row offsets: 4294967295 elements cannot fit"},
      {"02 00000000 0000", "row size hint: invalid tag 2"},
  };
  for (const auto& c : cases) {
    auto m = applied(c.row_list);
    if (!m) {
      EXPECT_TRUE(m.error().starts_with(c.rows_or_error)) << c.row_list << ": " << m.error();
      continue;
    }
    std::string rows;
    const auto& list = std::get<SubscribeApplied>(*m).rows.tables.at(0).rows;
    // The bar goes in before every row but the first, so an empty row still shows: "|ab" is two
    // rows.
    for (std::size_t i = 0; i < list.size(); ++i) rows += (i ? "|" : "") + text(list[i]);
    EXPECT_EQ(rows, c.rows_or_error) << c.row_list;
  }
}

TEST(Messages, MalformedMessagesAreRefused) {
  // In order: no tag at all, an unknown tag, an identity cut short, a count of one query set with
  // nothing behind it, an unknown outcome tag, and a failure whose 3 bytes are too few for the
  // 4-byte length of its text.
  for (std::string_view bad : {"", "08", "00 0102", "04 01000000", "06 01000000 00401e18240a0600 04",
                               "06 01000000 00401e18240a0600 02 03000000 010000"}) {
    EXPECT_FALSE(decode_server_message(hex(bad))) << bad;
  }
  // One-off query and procedure results are never asked for, and passed over.
  EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(decode_server_message(hex("05 01000000")).value()));
}

TEST(ServiceAddress, Rules) {
  struct Case {
    std::string address;
    std::string expected;  // "tls host port target" or the start of the error
  };
  const std::vector<Case> cases{
      {"ws://127.0.0.1:48782", "ws 127.0.0.1 48782 /v1/database/quillmere-game/subscribe?compression=None"},
      {"http://localhost:3000/", "ws localhost 3000 /v1/database/quillmere-game/subscribe?compression=None"},
      {"ws://[::1]:5", "ws ::1 5 /v1/database/quillmere-game/subscribe?compression=None"},
      {"127.0.0.1", "ws 127.0.0.1 80 /v1/database/quillmere-game/subscribe?compression=None"},
      {"wss://game.quillmere.example", "wss game.quillmere.example 443 /v1/database/quillmere-game/subscribe?compression=None"},
      {"https://game.example:8443/base", "wss game.example 8443 /base/v1/database/quillmere-game/subscribe?compression=None"},
      {"ws://game.example", "the game service needs wss://"},
      {"ws://127.0.0.1.evil.example", "the game service needs wss://"},
      {"ws://127.0.0.1:99999", "bad port"},
      {"ws://127.0.0.1:0", "bad port"},
      {"wss://user@game.example", "the address has no usable host"},
      {"wss://game.example/?x=1", "the address must not carry a query"},
      {"ftp://game.example", "unsupported scheme"},
  };
  for (const auto& c : cases) {
    auto a = service_address(c.address, "quillmere-game");
    if (!a) {
      EXPECT_TRUE(a.error().starts_with(c.expected)) << c.address << ": " << a.error();
      continue;
    }
    EXPECT_EQ((a->tls ? "wss " : "ws ") + a->host + " " + a->port + " " + a->target, c.expected) << c.address;
  }
  // The database name is one path segment, so its slash and question mark are percent-encoded;
  // left bare, they would split the path or begin the query.
  EXPECT_EQ(service_address("ws://127.0.0.1:1", "a/b?c").value().target, "/v1/database/a%2Fb%3Fc/subscribe?compression=None");
}
