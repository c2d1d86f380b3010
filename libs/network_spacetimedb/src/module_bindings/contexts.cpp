/*
 * Joins the generated tables and reducers to the generic spacetimedb client. The client handles
 * updates and diffs as untyped pointers, and the hooks here cast them back to DbUpdate and DbDiff;
 * its callbacks receive a bare core, which is wrapped here in the context type the game code
 * expects. Contexts share the core, but just one kind, the handle from make_connection_handle,
 * ends the connection when destroyed. Reducer calls and subscriptions are queued on the core, and
 * a refused queue is reported as an error.
 */
#include "module_bindings/contexts.h"

#include "module_bindings/cache_application.h"
#include "module_bindings/db_update.h"

namespace module_bindings {

namespace sdb = spacetimedb;

std::vector<PlayerAccount> my_account_rows(const TablesView& tables) {
  return read_rows<PlayerAccount>(tables, "my_account");
}
std::vector<CharacterSlot> my_characters_rows(const TablesView& tables) {
  return read_rows<CharacterSlot>(tables, "my_characters");
}

// ---- Contexts ----

ConnectionContext::ConnectionContext(const ConnectionContext& other)
    : tables(other.tables), reducers(other.reducers), core(other.core) {}

// A copy shares the connection without owning it, so the target gives up its own connection first
// if it was the handle, and ends as a plain context even when `other` is the handle.
ConnectionContext& ConnectionContext::operator=(const ConnectionContext& other) {
  if (this != &other) {
    if (handle_) disconnect_on_drop(*this);
    tables = other.tables;
    reducers = other.reducers;
    core = other.core;
    handle_ = false;
  }
  return *this;
}

// Ownership moves along: the exchange clears the flag in the source, so its destructor won't
// disconnect the connection that now belongs here.
ConnectionContext::ConnectionContext(ConnectionContext&& other) noexcept
    : tables(std::move(other.tables)),
      reducers(std::move(other.reducers)),
      core(std::move(other.core)),
      handle_(std::exchange(other.handle_, false)) {}

ConnectionContext& ConnectionContext::operator=(ConnectionContext&& other) noexcept {
  if (this != &other) {
    // The old connection must be ended before the members are overwritten, because
    // disconnect_on_drop reaches it through them.
    if (handle_) disconnect_on_drop(*this);
    tables = std::move(other.tables);
    reducers = std::move(other.reducers);
    core = std::move(other.core);
    handle_ = std::exchange(other.handle_, false);
  }
  return *this;
}

ConnectionContext::~ConnectionContext() {
  if (handle_) disconnect_on_drop(*this);
}

// Disconnects if still active, then drops the references held by both views and the handle. The
// flag stays set, which is harmless: a second call finds no core and does nothing more. Other
// contexts keep their own references to the core.
void disconnect_on_drop(ConnectionContext& handle) {
  if (handle.core && sdb::is_active(*handle.core)) sdb::disconnect(*handle.core);
  handle.tables = {};
  handle.reducers = {};
  handle.core.reset();
}

ConnectionContext new_connection_context(ConnectionCore core) {
  // Braced initialisers are evaluated left to right, so both views have read `core` before it is
  // moved from. The three functions below depend on the same order.
  return ConnectionContext{TablesView{core}, ReducersView{core}, std::move(core)};
}

RowEventContext new_row_event_context(ConnectionCore core, sdb::Event event) {
  return RowEventContext{TablesView{core}, ReducersView{core}, std::move(core), std::move(event)};
}

ReducerResultContext new_reducer_result_context(ConnectionCore core, sdb::ReducerEvent event) {
  return ReducerResultContext{TablesView{core}, ReducersView{core}, std::move(core), std::move(event)};
}

ConnectionErrorContext new_connection_error_context(ConnectionCore core, std::optional<sdb::Error> error) {
  return ConnectionErrorContext{TablesView{core}, ReducersView{core}, std::move(core), std::move(error)};
}

std::expected<ConnectionContext, sdb::Error> make_connection_handle(ConnectionCore core) {
  ConnectionContext handle = new_connection_context(std::move(core));
  // The one place that sets the flag, which makes this object responsible for disconnecting.
  handle.handle_ = true;
  // The local is moved into the result. A copy would lose the flag, and the local's destructor
  // would then end the connection just built.
  return handle;
}

// ---- The module as the client sees it ----

namespace {

// Puts a parsed update on the heap behind the client's untyped pointer; a parse error passes
// through unchanged.
std::expected<sdb::ModuleUpdate, sdb::Error> boxed(std::expected<DbUpdate, sdb::Error> update) {
  if (!update) return std::unexpected(std::move(update.error()));
  return std::make_shared<DbUpdate>(std::move(*update));
}

// The untyped pointers rest on a pairing: what the client passes to apply_db_update_to_cache must
// be a DbUpdate made by one of the first four hooks, and what it passes to dispatch_row_callbacks
// must be the DbDiff returned by the apply hook. The casts check nothing.
const sdb::ModuleHooks hooks = [] {
  sdb::ModuleHooks h;
  h.parse_database_update = [](std::vector<sdb::QuerySetUpdate> sets) { return boxed(parse_database_update(std::move(sets))); };
  h.inserts_from_query_rows = [](sdb::QueryRows rows) { return boxed(inserts_from_query_rows(std::move(rows))); };
  h.deletes_from_query_rows = [](sdb::QueryRows rows) { return boxed(deletes_from_query_rows(std::move(rows))); };
  h.empty_db_update = []() -> sdb::ModuleUpdate { return std::make_shared<DbUpdate>(); };
  h.create_table_caches = [](sdb::ClientCache& cache) { create_table_caches(cache); };
  h.apply_db_update_to_cache = [](const void* update, sdb::ClientCache& cache) -> std::shared_ptr<void> {
    // The shared_ptr<void> remembers how to destroy the DbDiff, so the client can release it
    // without knowing its type.
    return std::make_shared<DbDiff>(apply_db_update_to_cache(*static_cast<const DbUpdate*>(update), cache));
  };
  h.dispatch_row_callbacks = [](const void* diff, const ConnectionCore& core, const sdb::Event& event,
                                sdb::RowCallbacks& callbacks) {
    // One context is built per dispatch and serves the callbacks of all tables.
    dispatch_row_callbacks(*static_cast<const DbDiff*>(diff), new_row_event_context(core, event), callbacks);
  };
  return h;
}();

}  // namespace

const sdb::ModuleHooks& module_hooks() { return hooks; }

std::expected<ConnectionContext, sdb::Error> build_db_connection(const sdb::ConnectionSettings& settings,
                                                                DbConnectionCallbacks callbacks) {
  sdb::ConnectionCallbacks client;
  // Wrapped just when set, since a wrapper around an empty function would look callable to the
  // client and throw when run.
  if (callbacks.on_connect) {
    client.on_connect = [f = std::move(callbacks.on_connect)](const ConnectionCore& core, const sdb::Identity& identity,
                                                              const std::string& token) {
      // This context is not a handle, so its destruction after the callback leaves the connection
      // open. The owning handle is the one returned at the end.
      f(new_connection_context(core), identity, token);
    };
  }
  if (callbacks.on_disconnect) {
    client.on_disconnect = [f = std::move(callbacks.on_disconnect)](const ConnectionCore& core,
                                                                    const std::optional<sdb::Error>& error) {
      f(new_connection_error_context(core, error));
    };
  }
  auto core = sdb::build_connection(hooks, settings, std::move(client));
  if (!core) return std::unexpected(std::move(core.error()));
  return make_connection_handle(std::move(*core));
}

// False also for a context whose core was moved away or dropped.
bool is_active(const ConnectionContext& connection) { return connection.core && sdb::is_active(*connection.core); }

std::expected<bool, sdb::Error> advance_one_message(const ConnectionContext& connection) {
  if (!connection.core) return std::unexpected(sdb::Error{"No connection", nullptr});
  return sdb::advance_one_message(*connection.core);
}

// ---- Reducer calls ----

namespace {
sdb::Error queue_closed() { return sdb::Error{"The connection has ended: the call was not queued", nullptr}; }
}  // namespace

// Queues a call and returns; success means queued, not run. The outcome of the reducer arrives
// through the callback, which may be empty.
std::expected<void, sdb::Error> call_reducer(const ReducersView& reducers, ReducerInvocation invocation,
                                             ReducerResultCallback callback) {
  if (!reducers.core) return std::unexpected(queue_closed());
  sdb::ReducerCall call;
  // The arguments are encoded when the client runs `prepare`, so an encoding error is reported to
  // the client there and is not part of this function's return value. The invocation is owned by
  // the lambda and outlives the caller's copy.
  call.prepare = [invocation = std::move(invocation)]() -> std::expected<std::pair<std::string, sdb::Bytes>, sdb::Error> {
    auto args = encode_reducer_args(invocation);
    if (!args) return std::unexpected(sdb::error_from(args.error()));
    return std::pair{std::string(reducer_wire_name(invocation)), std::move(*args)};
  };
  // One shot: the callback is moved out before it runs.
  call.on_result = [callback = std::move(callback)](const ConnectionCore& core, const sdb::ReducerEvent& event) mutable {
    // Leaves the stored callback empty, so a second result for the same call would do nothing, and
    // whatever it captured is released once it has run.
    auto f = std::exchange(callback, nullptr);
    if (f) f(new_reducer_result_context(core, event), event.outcome);
  };
  if (!sdb::queue_reducer_call(*reducers.core, std::move(call))) return std::unexpected(queue_closed());
  return {};
}

std::expected<void, sdb::Error> call_create_character(const ReducersView& reducers, std::string name,
                                                      ReducerResultCallback callback) {
  return call_reducer(reducers, CreateCharacter{std::move(name)}, std::move(callback));
}

std::expected<void, sdb::Error> call_enter_lobby(const ReducersView& reducers, ReducerResultCallback callback) {
  return call_reducer(reducers, EnterLobby{}, std::move(callback));
}

// ---- Subscriptions ----

std::expected<SubscriptionHandle, sdb::Error> subscribe(const ConnectionContext& connection,
                                                        std::vector<std::string> queries,
                                                        SubscriptionCallbacks callbacks) {
  // A missing core and a refused queue give the same error, here and in call_reducer, so callers
  // have one case to handle.
  if (!connection.core) return std::unexpected(queue_closed());
  sdb::SubscriptionCallbacks client;
  if (callbacks.on_applied)
    client.on_applied = [f = std::move(callbacks.on_applied)](const ConnectionCore& core) { f(new_connection_context(core)); };
  if (callbacks.on_error)
    client.on_error = [f = std::move(callbacks.on_error)](const ConnectionCore& core, const sdb::Error& error) {
      f(new_connection_error_context(core, error));
    };
  auto id = sdb::subscribe(*connection.core, std::move(queries), std::move(client));
  if (!id) return std::unexpected(queue_closed());
  // The handle keeps its own reference to the core next to the id, so it stays usable after the
  // context passed in is gone.
  return SubscriptionHandle{connection.core, *id};
}

}  // namespace module_bindings
