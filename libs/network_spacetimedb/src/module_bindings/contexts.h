#pragma once

// How the launcher's code holds a game-service connection: the contexts that carry the `tables` and
// `reducers` views and the connection `core`, the connection handle (a ConnectionContext whose release
// disconnects), the two reducer calls the launcher makes, subscriptions and message processing.
//
// Everything here runs on the thread that owns the connection; callbacks run inside
// advance_one_message on that thread. A callback stored in the connection must not keep a context of it
// (that would keep the connection alive); it may keep clones of views for the duration of its work.

#include "module_bindings/reducers.h"
#include "module_bindings/types.h"
#include "spacetimedb/connection.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace module_bindings {

using spacetimedb::ConnectionCore;

// Reads tables of the client table cache by name; each read takes the cache's lock.
struct TablesView {
  ConnectionCore core;
};

// Queues reducer calls on the connection's pending-call queue.
struct ReducersView {
  ConnectionCore core;
};

// A copy of every row of a table, in the cache's order (taken under the cache's lock).
template <class Row>
std::vector<Row> read_rows(const TablesView& tables, std::string_view table) {
  return tables.core->cache.rows<Row>(table);
}
std::vector<PlayerAccount> my_account_rows(const TablesView& tables);
std::vector<CharacterSlot> my_characters_rows(const TablesView& tables);

class ConnectionContext {
 public:
  TablesView tables;
  ReducersView reducers;
  ConnectionCore core;

  ConnectionContext() = default;
  ConnectionContext(TablesView t, ReducersView r, ConnectionCore c)
      : tables(std::move(t)), reducers(std::move(r)), core(std::move(c)) {}
  // A copy shares the connection but is never the handle: only the handle disconnects.
  ConnectionContext(const ConnectionContext& other);
  ConnectionContext& operator=(const ConnectionContext& other);
  ConnectionContext(ConnectionContext&& other) noexcept;
  ConnectionContext& operator=(ConnectionContext&& other) noexcept;
  ~ConnectionContext();

  bool is_handle() const { return handle_; }

 private:
  friend std::expected<ConnectionContext, spacetimedb::Error> make_connection_handle(ConnectionCore core);
  bool handle_ = false;
};

struct RowEventContext {
  TablesView tables;
  ReducersView reducers;
  ConnectionCore core;
  spacetimedb::Event event;
};

struct ReducerResultContext {
  TablesView tables;
  ReducersView reducers;
  ConnectionCore core;
  spacetimedb::ReducerEvent event;
};

struct ConnectionErrorContext {
  TablesView tables;
  ReducersView reducers;
  ConnectionCore core;
  std::optional<spacetimedb::Error> error;  // none for a clean close
};

ConnectionContext new_connection_context(ConnectionCore core);
RowEventContext new_row_event_context(ConnectionCore core, spacetimedb::Event event);
ReducerResultContext new_reducer_result_context(ConnectionCore core, spacetimedb::ReducerEvent event);
ConnectionErrorContext new_connection_error_context(ConnectionCore core, std::optional<spacetimedb::Error> error);

// Runs when the connection handle is released: asks an active connection to disconnect (closing its
// socket at once); an inactive one is left as it is.
void disconnect_on_drop(ConnectionContext& handle);

// ---- Building a connection ----

struct DbConnectionCallbacks {
  // The service accepted the connection; runs in the processing step that handles its first message.
  std::function<void(const ConnectionContext&, const spacetimedb::Identity&, const std::string& token)> on_connect;
  // The connection ended, cleanly (no error) or through a failure.
  std::function<void(const ConnectionErrorContext&)> on_disconnect;
};

// The client's view of this module: how its row data is parsed, cached and dispatched.
const spacetimedb::ModuleHooks& module_hooks();

// Builds the table caches, connects and upgrades (blocking up to the settings' connect time-out) and
// returns the connection handle.
std::expected<ConnectionContext, spacetimedb::Error> build_db_connection(const spacetimedb::ConnectionSettings& settings,
                                                                        DbConnectionCallbacks callbacks);

// ---- Using it ----

bool is_active(const ConnectionContext& connection);

// One processing step (see spacetimedb::advance_one_message): true when a message was handled, false when
// none was waiting, an error when the connection failed.
std::expected<bool, spacetimedb::Error> advance_one_message(const ConnectionContext& connection);

// ---- Reducer calls: queued at once, sent in the next processing step ----

using spacetimedb::ReducerOutcome;
// Runs at most once, when the service's answer has been processed.
using ReducerResultCallback = std::function<void(const ReducerResultContext&, const ReducerOutcome&)>;

// Fails (and the callback is released unrun) once the connection's processing has ended.
std::expected<void, spacetimedb::Error> call_reducer(const ReducersView& reducers, ReducerInvocation invocation,
                                                     ReducerResultCallback callback);
std::expected<void, spacetimedb::Error> call_create_character(const ReducersView& reducers, std::string name,
                                                              ReducerResultCallback callback);
std::expected<void, spacetimedb::Error> call_enter_lobby(const ReducersView& reducers, ReducerResultCallback callback);

// ---- Subscriptions ----

// Dropping it does not end the subscription.
struct SubscriptionHandle {
  ConnectionCore core;
  std::uint32_t query_set_id = 0;
};

struct SubscriptionCallbacks {
  // The initial rows of the queries are in the cache.
  std::function<void(const ConnectionContext&)> on_applied;
  // The service refused the queries.
  std::function<void(const ConnectionErrorContext&)> on_error;
};

std::expected<SubscriptionHandle, spacetimedb::Error> subscribe(const ConnectionContext& connection,
                                                                std::vector<std::string> queries,
                                                                SubscriptionCallbacks callbacks);

// ---- Row callbacks (registered through the pending queue, in effect from the next processing step) ----

template <class Row>
spacetimedb::CallbackId on_insert(const ConnectionContext& c, std::string table,
                                  std::function<void(const RowEventContext&, const Row&)> f) {
  return spacetimedb::on_row_insert<RowEventContext, Row>(*c.core, std::move(table), std::move(f));
}
template <class Row>
spacetimedb::CallbackId on_delete(const ConnectionContext& c, std::string table,
                                  std::function<void(const RowEventContext&, const Row&)> f) {
  return spacetimedb::on_row_delete<RowEventContext, Row>(*c.core, std::move(table), std::move(f));
}
template <class Row>
spacetimedb::CallbackId on_update(const ConnectionContext& c, std::string table,
                                  std::function<void(const RowEventContext&, const Row&, const Row&)> f) {
  return spacetimedb::on_row_update<RowEventContext, Row>(*c.core, std::move(table), std::move(f));
}

}  // namespace module_bindings
