// One connection to a SpacetimeDB module: the socket, the client table cache, the callbacks and the
// pending-call queue.
//
// Messages are received and decoded on the socket's own thread and queued. Nothing of them reaches the
// cache or any callback until the owner runs a processing step (`advance_one_message`); every callback
// runs inside such a step, on the owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "spacetimedb/bsatn.h"
#include "spacetimedb/error.h"
#include "spacetimedb/messages.h"
#include "spacetimedb/pending_queue.h"
#include "spacetimedb/row_callbacks.h"
#include "spacetimedb/table_cache.h"

namespace spacetimedb {

struct Core;
class WebSocket;
using ConnectionCore = std::shared_ptr<Core>;

// How a reducer call ended: committed, failed with the reducer's own text, or an internal failure.
struct ReducerCommittedOutcome {};
struct ReducerFailedOutcome {
  std::string text;
};
using ReducerOutcome = std::variant<ReducerCommittedOutcome, ReducerFailedOutcome, Error>;

// What caused a set of row changes.
struct SubscribeAppliedEvent {};
struct UnsubscribeAppliedEvent {};
struct TransactionEvent {};
struct ReducerEvent {
  std::string reducer;
  std::uint32_t request_id = 0;
  Timestamp timestamp;
  ReducerOutcome outcome;
};
using Event = std::variant<SubscribeAppliedEvent, UnsubscribeAppliedEvent, TransactionEvent, ReducerEvent>;

// A parsed database update of the module's own type, opaque to the client.
using ModuleUpdate = std::shared_ptr<void>;

// What the generated bindings of a module give the client: how to parse row data into the module's
// update type, how to create the table caches, apply an update and dispatch its row callbacks.
struct ModuleHooks {
  std::expected<ModuleUpdate, Error> (*parse_database_update)(std::vector<QuerySetUpdate> query_sets) = nullptr;
  std::expected<ModuleUpdate, Error> (*inserts_from_query_rows)(QueryRows rows) = nullptr;
  std::expected<ModuleUpdate, Error> (*deletes_from_query_rows)(QueryRows rows) = nullptr;
  ModuleUpdate (*empty_db_update)() = nullptr;
  void (*create_table_caches)(ClientCache& cache) = nullptr;
  // Caller holds the cache lock. Returns the module's diff.
  std::shared_ptr<void> (*apply_db_update_to_cache)(const void* update, ClientCache& cache) = nullptr;
  // Caller holds the row-callback lock.
  void (*dispatch_row_callbacks)(const void* diff, const ConnectionCore& core, const Event& event,
                                 RowCallbacks& callbacks) = nullptr;
};

// One queued reducer call: `prepare` gives the wire name and argument bytes when the call is sent (on the
// processing thread); `on_result` runs once when the service's answer has been processed.
struct ReducerCall {
  std::function<std::expected<std::pair<std::string, Bytes>, Error>()> prepare;
  std::function<void(const ConnectionCore&, const ReducerEvent&)> on_result;
};

struct CallInFlight {
  std::string reducer;
  std::function<void(const ConnectionCore&, const ReducerEvent&)> on_result;
};

struct ConnectionSettings {
  std::string address;      // ws://host[:port][/prefix] (loopback only), wss://…, http(s)://… likewise
  std::string module_name;
  std::string token;        // sent as a bearer token; empty: none
  std::chrono::milliseconds connect_timeout{10'000};
  std::string ca_file;      // PEM authorities trusted for wss instead of the system's store; empty: the system's
  std::chrono::seconds idle_timeout{30};  // a ping after half of it; lost after all of it without a word
};

struct ConnectionCallbacks {
  // The service accepted the connection (its first message); with the identity and token it reported.
  std::function<void(const ConnectionCore&, const Identity&, const std::string& token)> on_connect;
  // The connection ended: no error for a close, the error for a failure.
  std::function<void(const ConnectionCore&, const std::optional<Error>&)> on_disconnect;
};

struct SubscriptionCallbacks {
  std::function<void(const ConnectionCore&)> on_applied;
  std::function<void(const ConnectionCore&, const Error&)> on_error;
};

// Decoded messages on their way from the socket's thread to the processing steps.
struct Inbox;

struct Core {
  ModuleHooks module;
  ConnectionCallbacks callbacks;
  ClientCache cache;
  std::mutex row_callbacks_mutex;
  RowCallbacks row_callbacks;
  PendingQueue<std::function<std::expected<void, Error>(Core&)>> pending;
  std::shared_ptr<Inbox> inbox;
  std::unique_ptr<WebSocket> socket;
  std::weak_ptr<Core> self;

  std::atomic<std::uint32_t> next_request_id{1};
  std::atomic<std::uint32_t> next_query_set_id{1};
  std::atomic<CallbackId> next_callback_id{1};

  // Touched only by processing steps.
  std::unordered_map<std::uint32_t, CallInFlight> calls_in_flight;
  std::unordered_map<std::uint32_t, SubscriptionCallbacks> subscriptions;
  std::optional<Identity> identity;
  bool ended = false;

  Core();
  ~Core();
};

// Builds the table caches, connects and upgrades (blocking, bounded by the connect time-out). The
// on-connect callback runs later, in the processing step that handles the service's first message.
std::expected<ConnectionCore, Error> build_connection(const ModuleHooks& module, const ConnectionSettings& settings,
                                                      ConnectionCallbacks callbacks);

// False once the owner has disconnected, or once a processing step has reached the connection's end (a
// close or a failure), everything received before it having been handled first.
bool is_active(const Core& core);

// One processing step: sends every queued call, handles at most one received message (applying its rows
// and running its callbacks), then sends what those callbacks queued. True when a message was handled,
// false when none was waiting; an error when the connection failed (it is then closed).
std::expected<bool, Error> advance_one_message(Core& core);

// Queues a reducer call; false (and the call released unrun) once the connection's processing has ended.
bool queue_reducer_call(Core& core, ReducerCall call);

// Queues a subscription to SQL queries. Returns its query set id, or nothing once processing has ended.
std::optional<std::uint32_t> subscribe(Core& core, std::vector<std::string> queries, SubscriptionCallbacks callbacks);
// Asks the service to end a subscription and send the rows that leave the cache with it.
bool unsubscribe(Core& core, std::uint32_t query_set_id);

// Closes the socket at once, without waiting for a processing step. The queued disconnect request lets a
// later step (if any) end the connection's processing too.
void disconnect(Core& core);

// Row callbacks are registered and removed through the pending queue, so that a callback may do it
// while the callbacks run.
template <class Context, class Row>
CallbackId on_row_insert(Core& core, std::string table, std::function<void(const Context&, const Row&)> f) {
  CallbackId id = core.next_callback_id++;
  core.pending.push([id, table = std::move(table), f = std::move(f)](Core& c) -> std::expected<void, Error> {
    std::lock_guard lock(c.row_callbacks_mutex);
    c.row_callbacks.table<Context, Row>(table).on_insert.emplace_back(id, f);
    return {};
  });
  return id;
}
template <class Context, class Row>
CallbackId on_row_delete(Core& core, std::string table, std::function<void(const Context&, const Row&)> f) {
  CallbackId id = core.next_callback_id++;
  core.pending.push([id, table = std::move(table), f = std::move(f)](Core& c) -> std::expected<void, Error> {
    std::lock_guard lock(c.row_callbacks_mutex);
    c.row_callbacks.table<Context, Row>(table).on_delete.emplace_back(id, f);
    return {};
  });
  return id;
}
template <class Context, class Row>
CallbackId on_row_update(Core& core, std::string table,
                         std::function<void(const Context&, const Row&, const Row&)> f) {
  CallbackId id = core.next_callback_id++;
  core.pending.push([id, table = std::move(table), f = std::move(f)](Core& c) -> std::expected<void, Error> {
    std::lock_guard lock(c.row_callbacks_mutex);
    c.row_callbacks.table<Context, Row>(table).on_update.emplace_back(id, f);
    return {};
  });
  return id;
}
template <class Context, class Row>
void remove_row_callback(Core& core, std::string table, CallbackId id) {
  core.pending.push([id, table = std::move(table)](Core& c) -> std::expected<void, Error> {
    std::lock_guard lock(c.row_callbacks_mutex);
    c.row_callbacks.remove<Context, Row>(table, id);
    return {};
  });
}

// The address pieces of a connection: exposed for tests of the address rules.
struct ServiceAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // …/v1/database/<module>/subscribe?compression=None
};
std::expected<ServiceAddress, std::string> service_address(std::string_view address, std::string_view module_name);

}  // namespace spacetimedb
