// Decoding the rows of one table from a received message into typed changes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "spacetimedb/bsatn.h"
#include "spacetimedb/error.h"
#include "spacetimedb/messages.h"
#include "spacetimedb/table_cache.h"

namespace spacetimedb {

template <class Row>
using RowDecoder = DecodeResult<Row> (*)(std::span<const std::uint8_t>);

// The error for one row that did not decode, naming the row type.
inline Error row_decode_error(std::string_view row_type, const DecodeError& error) {
  return error_with_cause("Failed to decode a row of " + std::string(row_type), error_from(error));
}

// Appends every row of the list, decoded, to `out`. On the first row that does not decode, the error for
// that row; `out` then holds a partial list that the caller drops.
template <class Row>
std::expected<void, Error> append_rows(const RowList& rows, RowDecoder<Row> decode, std::string_view row_type,
                                       std::vector<EncodedRow<Row>>& out) {
  // Nothing is reserved ahead: a list of many tiny rows that do not decode must cost no more than the rows
  // that did.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ByteView bytes = rows[i];
    auto row = decode(bytes);
    if (!row) return std::unexpected(row_decode_error(row_type, row.error()));
    out.push_back(EncodedRow<Row>{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(*row)});
  }
  return {};
}

// A table update: deletes and inserts of each persistent row set, the rows of an event row set as
// inserts, each list in message order.
template <class Row>
std::expected<TableChanges<Row>, Error> parse_table_update(const TableUpdate& update, RowDecoder<Row> decode,
                                                           std::string_view row_type) {
  TableChanges<Row> changes;
  for (const RowSet& set : update.row_sets) {
    changes.events = changes.events || set.event;
    if (auto ok = append_rows(set.deletes, decode, row_type, changes.deletes); !ok) return std::unexpected(ok.error());
    if (auto ok = append_rows(set.inserts, decode, row_type, changes.inserts); !ok) return std::unexpected(ok.error());
  }
  return changes;
}

}  // namespace spacetimedb
