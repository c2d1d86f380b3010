// The messages of the v2.bsatn.spacetimedb protocol: what the client sends, and what the service sends
// decoded into views of the received body (which must outlive them).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spacetimedb/bsatn.h"

namespace spacetimedb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view subprotocol = "v2.bsatn.spacetimedb";

// ---- Client to service: one message per frame, no compression tag ----

Bytes encode_subscribe(std::uint32_t request_id, std::uint32_t query_set_id, std::span<const std::string> queries);
// `send_dropped_rows` asks for the rows that leave the client's view.
Bytes encode_unsubscribe(std::uint32_t request_id, std::uint32_t query_set_id, bool send_dropped_rows);
// Fails only for a name or argument block longer than a u32 can count.
std::expected<Bytes, EncodeError> encode_call_reducer(std::uint32_t request_id, std::string_view reducer,
                                                      ByteView args);

// ---- Service to client ----

// The rows of one row list, each the exact bytes of one row, cut from the data when asked for: a list
// costs the same few bytes however many rows it holds. The size hint was checked when the list was
// decoded: fixed sizes divide the data exactly, offsets start at 0, never decrease and stay inside.
struct RowList {
  std::uint16_t fixed_size = 0;  // 0: the rows start at `offsets`
  ByteView offsets;              // u64 little-endian each
  ByteView data;

  std::size_t size() const { return fixed_size ? data.size() / fixed_size : offsets.size() / 8; }
  ByteView operator[](std::size_t i) const {
    if (fixed_size) return data.subspan(i * fixed_size, fixed_size);
    const std::size_t begin = offset(i);
    const std::size_t end = i + 1 < size() ? offset(i + 1) : data.size();
    return data.subspan(begin, end - begin);
  }

 private:
  std::size_t offset(std::size_t i) const {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | offsets[i * 8 + static_cast<std::size_t>(b)];
    return static_cast<std::size_t>(v);
  }
};

// One row set of a table update. An event table's rows travel as `inserts`, with `event` set.
struct RowSet {
  RowList inserts;
  RowList deletes;
  bool event = false;
};

struct TableUpdate {
  std::string_view table_name;
  std::vector<RowSet> row_sets;
};

struct QuerySetUpdate {
  std::uint32_t query_set_id = 0;
  std::vector<TableUpdate> tables;
};

struct SingleTableRows {
  std::string_view table;
  RowList rows;
};

struct QueryRows {
  std::vector<SingleTableRows> tables;
};

struct InitialConnection {
  Identity identity;
  U128 connection_id{};
  std::string token;
};

struct SubscribeApplied {
  std::uint32_t request_id = 0;
  std::uint32_t query_set_id = 0;
  QueryRows rows;
};

struct UnsubscribeApplied {
  std::uint32_t request_id = 0;
  std::uint32_t query_set_id = 0;
  std::optional<QueryRows> rows;
};

struct SubscriptionError {
  std::optional<std::uint32_t> request_id;
  std::uint32_t query_set_id = 0;
  std::string error;
};

struct TransactionUpdate {
  std::vector<QuerySetUpdate> query_sets;
};

// How the service answered a reducer call.
struct ReducerCommitted {
  std::vector<QuerySetUpdate> query_sets;  // empty for a commit without row changes
};
struct ReducerFailed {
  std::string text;  // the reducer's own error text
};
struct ReducerInternalError {
  std::string text;  // a panic, running out of energy, an unknown reducer…
};

struct ReducerResult {
  std::uint32_t request_id = 0;
  Timestamp timestamp;
  std::variant<ReducerCommitted, ReducerFailed, ReducerInternalError> outcome;
};

// One-off query and procedure results: the client makes neither request, so they are passed over.
struct IgnoredMessage {
  std::uint8_t tag = 0;
};

using ServerMessage = std::variant<InitialConnection, SubscribeApplied, UnsubscribeApplied, SubscriptionError,
                                   TransactionUpdate, ReducerResult, IgnoredMessage>;

// Decodes one message body (after the compression tag). Bytes after the message are ignored.
std::expected<ServerMessage, std::string> decode_server_message(ByteView body);

}  // namespace spacetimedb
