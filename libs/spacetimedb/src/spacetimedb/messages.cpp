/*
 * Encodes client requests to bytes and decodes received bytes into a ServerMessage. The encoders
 * write a tag byte and then the fields in wire order, so reordering the writes changes the
 * protocol. decode_server_message reads the tag, fills the matching message through a
 * MessageReader and returns it only if no failure was recorded. That reader carries two things
 * through the nested lists: the first failure, which turns later reads into no-ops, and a memory
 * budget that list counts draw down.
 */
#include "spacetimedb/messages.h"

namespace spacetimedb {

// ---- Client messages ----

namespace {
// These numbers go on the wire and must match what the service expects. The enum is unscoped so
// that a tag converts to a byte without a cast.
enum ClientTag : std::uint8_t { Subscribe = 0, Unsubscribe = 1, CallReducer = 3 };
}

Bytes encode_subscribe(std::uint32_t request_id, std::uint32_t query_set_id, std::span<const std::string> queries) {
  Writer w(16);
  w.write(std::uint8_t{Subscribe});
  w.write(request_id);
  w.write(query_set_id);
  w.write_length(queries.size());
  for (const auto& q : queries) w.write_string(q);
  return w.bytes();
}

Bytes encode_unsubscribe(std::uint32_t request_id, std::uint32_t query_set_id, bool send_dropped_rows) {
  // The message is exactly 10 bytes: the tag, two 4-byte ids and the flag.
  Writer w(10);
  w.write(std::uint8_t{Unsubscribe});
  w.write(request_id);
  w.write(query_set_id);
  w.write(std::uint8_t{send_dropped_rows ? std::uint8_t{1} : std::uint8_t{0}});
  return w.bytes();
}

std::expected<Bytes, EncodeError> encode_call_reducer(std::uint32_t request_id, std::string_view reducer,
                                                      ByteView args) {
  // The 14 fixed bytes are the tag, the 4-byte request id, the flags byte and two 4-byte length
  // prefixes, one for the name and one for the arguments.
  Writer w(14 + reducer.size() + args.size());
  w.write(std::uint8_t{CallReducer});
  w.write(request_id);
  w.write(std::uint8_t{0});  // flags: the service accepts no other value
  w.write_string(reducer);
  w.write_bytes(args);
  return std::move(w).finish();
}

// ---- Server messages ----

namespace {

enum ServerTag : std::uint8_t {
  TagInitialConnection = 0,
  TagSubscribeApplied = 1,
  TagUnsubscribeApplied = 2,
  TagSubscriptionError = 3,
  TagTransactionUpdate = 4,
  TagOneOffQueryResult = 5,
  TagReducerResult = 6,
  TagProcedureResult = 7,
};

// Reads with the first failure kept as text; every read after it is a no-op returning false.
struct MessageReader {
  Reader r;
  std::string failure;

  // Keeps the earliest failure, since later ones would be consequences of it. The constant false
  // lets callers write "return fail(...)".
  bool fail(std::string what) {
    if (failure.empty()) failure = std::move(what);
    return false;
  }
  bool check(bool ok, std::string_view what) {
    return ok || fail(std::string(what) + ": " + to_string(r.error()));
  }
  template <class T>
  bool value(T& out, std::string_view what) {
    // The failure test comes first, so after a failure the reader is not touched and out keeps its
    // old content. Callers must not use out when this returns false.
    return failure.empty() && check(r.read(out), what);
  }
  bool string(std::string_view& out, std::string_view what) { return failure.empty() && check(r.read_string(out), what); }
  bool string(std::string& out, std::string_view what) { return failure.empty() && check(r.read(out), what); }
  bool bytes(ByteView& out, std::string_view what) { return failure.empty() && check(r.read_bytes(out), what); }
  // Accepts tags from 0 to variants - 1: with 2 variants, a tag of 2 is refused.
  bool tag(std::uint8_t& out, std::uint8_t variants, std::string_view sum) {
    if (!value(out, sum)) return false;
    if (out >= variants) return fail(std::string(sum) + ": invalid tag " + std::to_string(out));
    return true;
  }
  // What the decoded message may still take in memory: a few times its own size, so that no message can
  // make the client hold more than its bytes could describe.
  std::size_t budget = 0;

  // A count of elements that each take at least `element_min` bytes on the wire and `element_bytes` in
  // memory: a count the rest cannot hold, or whose elements would outgrow the budget, is refused before
  // anything is reserved for it.
  bool count(std::uint32_t& out, std::size_t element_min, std::size_t element_bytes, std::string_view what) {
    if (!value(out, what)) return false;
    // The product is taken in 64 bits so that a huge count cannot wrap and pass. With a minimum of
    // 8 bytes, a count of 5 needs 40 bytes and is refused when 39 remain.
    if (static_cast<std::uint64_t>(out) * element_min > r.remaining())
      return fail(std::string(what) + ": " + std::to_string(out) + " elements cannot fit in " +
                  std::to_string(r.remaining()) + " bytes");
    const std::uint64_t cost = static_cast<std::uint64_t>(out) * element_bytes;
    if (cost > budget)
      return fail(std::string(what) + ": " + std::to_string(out) + " elements need more memory than the message's size allows");
    // The cost is deducted for good, so sibling and nested lists of one message share a single
    // budget.
    budget -= static_cast<std::size_t>(cost);
    return true;
  }

  bool row_list(RowList& out) {
    std::uint8_t hint;
    if (!tag(hint, 2, "row size hint")) return false;
    if (hint == 0) {
      std::uint16_t size;
      ByteView data;
      if (!value(size, "fixed row size") || !bytes(data, "row data")) return false;
      // Handled before the modulo below, which would otherwise divide by zero. Size 0 can only
      // describe an empty list, and out then stays as it was.
      if (size == 0) {
        if (!data.empty()) return fail("row list: fixed size 0 with " + std::to_string(data.size()) + " bytes of rows");
        return true;
      }
      // Rows of 4 bytes in 12 bytes of data make 3 rows; 13 bytes would leave a partial row and
      // are refused.
      if (data.size() % size != 0)
        return fail("row list: " + std::to_string(data.size()) + " bytes are not whole rows of " +
                    std::to_string(size));
      out.fixed_size = size;
      out.data = data;
      return true;
    }
    std::uint32_t n;
    // The memory cost is 0 because nothing is allocated per offset here; the remaining bytes alone
    // bound the count.
    if (!count(n, 8, 0, "row offsets")) return false;
    ByteView offsets;
    if (!failure.empty() || !check(r.take(std::size_t{n} * 8, "row offset", offsets), "row offset")) return false;
    ByteView data;
    if (!bytes(data, "row data")) return false;
    if (n == 0) {
      if (!data.empty()) return fail("row list: no offsets for " + std::to_string(data.size()) + " bytes of rows");
      return true;
    }
    out.offsets = offsets;
    out.data = data;
    std::uint64_t previous = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      Reader at(offsets.subspan(std::size_t{i} * 8, 8));
      std::uint64_t begin = 0;
      at.read(begin);
      if (i == 0 && begin != 0) return fail("row list: the first row does not start at offset 0");
      // Equal offsets are allowed and mean an empty row. With 10 bytes of data, offsets 0, 4, 10
      // give rows of 4, 6 and 0 bytes, while 0, 6, 4 or 0, 11 are refused. Code that slices rows
      // by these offsets can rely on this order.
      if (begin < previous || begin > data.size()) return fail("row list: row offsets decrease or pass the end of the data");
      previous = begin;
    }
    return true;
  }

  bool query_rows(QueryRows& out) {
    std::uint32_t n;
    // The smallest entry is a 4-byte name length plus 7 bytes of empty fixed-size list: hint 1,
    // row size 2, data length 4.
    if (!count(n, 4 + 7, sizeof(SingleTableRows), "query rows")) return false;
    out.tables.resize(n);
    for (auto& t : out.tables)
      if (!string(t.table, "table name") || !row_list(t.rows)) return false;
    return true;
  }

  bool query_set_updates(std::vector<QuerySetUpdate>& out) {
    std::uint32_t sets;
    if (!count(sets, 8, sizeof(QuerySetUpdate), "query sets")) return false;
    out.resize(sets);
    for (auto& qs : out) {
      std::uint32_t tables;
      // The minimum of 8 is a table's name length and its row set count, 4 bytes each.
      if (!value(qs.query_set_id, "query set id") || !count(tables, 8, sizeof(TableUpdate), "table updates")) return false;
      qs.tables.resize(tables);
      for (auto& tu : qs.tables) {
        std::uint32_t sets_of_rows;
        // The smallest row set is an event table's with an empty fixed-size list: 8 bytes.
        if (!string(tu.table_name, "table name") || !count(sets_of_rows, 8, sizeof(RowSet), "row sets")) return false;
        tu.row_sets.resize(sets_of_rows);
        for (auto& rs : tu.row_sets) {
          std::uint8_t kind;
          if (!tag(kind, 2, "table update rows")) return false;
          if (kind == 0) {
            if (!row_list(rs.inserts) || !row_list(rs.deletes)) return false;
          } else {
            // An event table's row set carries inserts alone, so no delete list may be read here
            // or the following fields would shift.
            rs.event = true;
            if (!row_list(rs.inserts)) return false;
          }
        }
      }
    }
    return true;
  }

  bool reducer_result(ReducerResult& out) {
    std::uint8_t kind;
    if (!value(out.request_id, "request id") || !value(out.timestamp, "timestamp") ||
        !tag(kind, 4, "reducer outcome"))
      return false;
    switch (kind) {
      case 0: {
        ByteView ret;  // reducers of this client return nothing; a value would be passed over
        ReducerCommitted ok;
        // The return value has to be read even though it is dropped, because the query sets follow
        // it.
        if (!bytes(ret, "return value") || !query_set_updates(ok.query_sets)) return false;
        out.outcome = std::move(ok);
        return true;
      }
      case 1:
        // Committed without row changes: nothing follows the tag, and the query sets stay empty.
        out.outcome = ReducerCommitted{};
        return true;
      case 2: {
        ByteView error;
        if (!bytes(error, "reducer error")) return false;
        // The error bytes are themselves an encoded string with its own length prefix, so they are
        // decoded by a second reader.
        Reader inner(error);
        std::string text;
        if (!inner.read(text)) return fail("reducer error text: " + to_string(inner.error()));
        out.outcome = ReducerFailed{std::move(text)};
        return true;
      }
      default: {
        std::string text;
        if (!string(text, "internal error")) return false;
        out.outcome = ReducerInternalError{std::move(text)};
        return true;
      }
    }
  }
};

}  // namespace

std::expected<ServerMessage, std::string> decode_server_message(ByteView body) {
  try {
    // The budget is eight times the body plus 4096, so a 100-byte message may claim 4896 bytes.
    // The constant leaves room for small messages, whose structures can outweigh their bytes.
    MessageReader m{Reader(body), {}, 8 * body.size() + 4096};
    std::uint8_t tag = 0;
    if (!m.value(tag, "message tag")) return std::unexpected(m.failure);
    ServerMessage out;
    switch (tag) {
      case TagInitialConnection: {
        InitialConnection msg;
        // The chained && keeps the reads in wire order and stops at the first failure. The result
        // is ignored here because the failure text is checked after the switch.
        m.value(msg.identity, "identity") && m.value(msg.connection_id, "connection id") &&
            m.string(msg.token, "token");
        out = std::move(msg);
        break;
      }
      case TagSubscribeApplied: {
        SubscribeApplied msg;
        m.value(msg.request_id, "request id") && m.value(msg.query_set_id, "query set id") && m.query_rows(msg.rows);
        out = std::move(msg);
        break;
      }
      case TagUnsubscribeApplied: {
        UnsubscribeApplied msg;
        std::uint8_t present;
        // Option tag 0 means a value follows and 1 means none, so rows are created for 0 alone.
        if (m.value(msg.request_id, "request id") && m.value(msg.query_set_id, "query set id") &&
            m.tag(present, 2, "option") && present == 0)
          m.query_rows(msg.rows.emplace());
        out = std::move(msg);
        break;
      }
      case TagSubscriptionError: {
        SubscriptionError msg;
        std::uint8_t present;
        if (m.tag(present, 2, "option") && present == 0) m.value(msg.request_id.emplace(), "request id");
        // Runs whether or not a request id was present; if reading the option failed, these reads
        // do nothing.
        m.value(msg.query_set_id, "query set id") && m.string(msg.error, "error");
        out = std::move(msg);
        break;
      }
      case TagTransactionUpdate: {
        TransactionUpdate msg;
        m.query_set_updates(msg.query_sets);
        out = std::move(msg);
        break;
      }
      case TagReducerResult: {
        ReducerResult msg;
        m.reducer_result(msg);
        out = std::move(msg);
        break;
      }
      case TagOneOffQueryResult:
      case TagProcedureResult:
        // The rest of the message is left unread; just the tag is passed on, so these kinds do not
        // count as errors.
        out = IgnoredMessage{tag};
        break;
      default:
        return std::unexpected("unknown server message tag " + std::to_string(tag));
    }
    // A message filled halfway is discarded here, so callers never see partial content.
    if (!m.failure.empty()) return std::unexpected(m.failure);
    return out;
  } catch (const std::bad_alloc&) {
    // Allocation failures become ordinary error results, like malformed input, instead of escaping
    // to the caller as exceptions.
    return std::unexpected("out of memory decoding a server message");
  } catch (const std::length_error&) {
    return std::unexpected("out of memory decoding a server message");
  }
}

}  // namespace spacetimedb
