/*
 * Opens a game service connection and carries its data into the shared account state. Opening is a
 * chain of callbacks driven by pumping: connected, lobby entered, subscription applied. The
 * connecting thread pumps and polls a shared attempt record until the chain finishes, fails or
 * times out. Afterwards the worker pumps the connection, then refreshes the state from its rows,
 * while results of character creation write to the state directly.
 */
#include "accounts/game_connection.h"

#include <algorithm>
#include <thread>
#include <variant>

#include "builtin/settings.h"

namespace accounts {
namespace {

using module_bindings::ConnectionContext;

// Takes the error out under the lock and leaves none behind, so each error is reported once.
std::optional<std::string> take_connect_error(ConnectAttempt& attempt) {
  std::lock_guard lock(attempt.mutex);
  return std::exchange(attempt.connect_error, std::nullopt);
}

std::expected<ConnectionContext, std::string> connect_once(const std::string& id_token,
                                                           const std::atomic<bool>& shutdown,
                                                           const GameServiceSettings& settings) {
  // The callbacks share ownership of this record, so one that outlives this function still writes
  // to valid memory.
  auto attempt = std::make_shared<ConnectAttempt>();
  spacetimedb::ConnectionSettings connection_settings;
  connection_settings.address = settings.address;
  connection_settings.module_name = settings.module_name;
  connection_settings.token = id_token;
  connection_settings.ca_file = settings.ca_file;
  module_bindings::DbConnectionCallbacks callbacks;
  callbacks.on_connect = [attempt](const ConnectionContext& context, const spacetimedb::Identity&,
                                   const std::string&) { on_game_service_connected(context, attempt); };
  auto built = module_bindings::build_db_connection(connection_settings, std::move(callbacks));
  if (!built) return std::unexpected("Could not connect to the game server");
  ConnectionContext connection = std::move(*built);

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Shutdown is tested on each turn, about every 10 ms, and ends the wait through the same
    // return as a timeout.
    if (shutdown.load() || std::chrono::steady_clock::now() - started >= settings.subscription_wait) {
      return std::unexpected("Character selection timed out. Close any other game session and retry.");
    }
    // Pumping comes first because it lets the callbacks run; the error and the flag tested next
    // are what they leave behind.
    if (auto pumped = pump_game_connection(connection); !pumped) return std::unexpected(pumped.error());
    if (auto error = take_connect_error(*attempt)) return std::unexpected(*error);
    if (attempt->subscribed.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An applied subscription only proves that the queries were answered. Without an account row the
  // connection is of no use here, so the attempt fails and the local connection is destroyed on
  // return.
  if (module_bindings::my_account_rows(connection.tables).empty()) {
    return std::unexpected("Account is already playing, or sign-in was rejected");
  }
  return connection;
}

}  // namespace

GameServiceSettings built_in_game_service() {
  // The members left out keep their defaults: 3 attempts, a 10 s wait, a 250 ms pause and the
  // built-in authorities file.
  return {std::string(builtin::game_service()), std::string(builtin::module_name)};
}

std::expected<ConnectionContext, std::string> connect_game_service(const std::string& id_token,
                                                                   const std::atomic<bool>& shutdown,
                                                                   const GameServiceSettings& settings) {
  std::string failure;
  // Blocks the calling thread throughout: with the defaults, three timed-out attempts take over 30
  // s. Each attempt builds a fresh connection and record, so nothing carries over but the last
  // failure text.
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    auto connected = connect_once(id_token, shutdown, settings);
    if (connected) return connected;
    failure = std::move(connected.error());
    // Tested before the pause, so a shutdown seen here costs neither the pause nor another
    // attempt.
    if (shutdown.load()) break;
    std::this_thread::sleep_for(settings.attempt_pause);
  }
  return std::unexpected(failure);
}

std::expected<ConnectionContext, std::string> connect_game_service(const std::string& id_token,
                                                                   const std::atomic<bool>& shutdown) {
  return connect_game_service(id_token, shutdown, built_in_game_service());
}

void on_game_service_connected(const ConnectionContext& context, const std::shared_ptr<ConnectAttempt>& attempt) {
  // A refused call means the connection is ending: the attempt's wait sees that.
  (void)module_bindings::call_enter_lobby(
      context.reducers, [attempt](const module_bindings::ReducerResultContext& result_context,
                                  const module_bindings::ReducerOutcome& result) {
        on_enter_lobby_result(result_context, result, attempt);
      });
}

void on_enter_lobby_result(const module_bindings::ReducerResultContext& context,
                           const module_bindings::ReducerOutcome& result, const std::shared_ptr<ConnectAttempt>& attempt) {
  // Any outcome but a commit ends the chain: no subscription is made, `subscribed` stays false,
  // and the waiting loop returns this error after its pump.
  if (!std::holds_alternative<spacetimedb::ReducerCommittedOutcome>(result)) {
    std::lock_guard lock(attempt->mutex);
    attempt->connect_error = "Could not enter character selection";
    return;
  }
  module_bindings::SubscriptionCallbacks callbacks;
  // Both queries belong to one subscription, so this single callback stands for the account and
  // the characters together.
  callbacks.on_applied = [attempt](const ConnectionContext& applied) { on_subscription_applied(applied, attempt); };
  // The subscription lives on without its handle.
  (void)module_bindings::subscribe(module_bindings::new_connection_context(context.core),
                                   {"SELECT * FROM my_account", "SELECT * FROM my_characters"}, std::move(callbacks));
}

void on_subscription_applied(const ConnectionContext&, const std::shared_ptr<ConnectAttempt>& attempt) {
  attempt->subscribed.store(true);
}

std::expected<void, std::string> pump_game_connection(const ConnectionContext& connection) {
  if (!module_bindings::is_active(connection)) return std::unexpected("Game connection closed. Sign in again.");
  // The cap keeps a busy connection from holding up the worker's other duties: 300 waiting
  // messages take three pumps, of 128, 128 and 44. A false result means nothing is waiting and
  // ends the pump early.
  for (std::size_t i = 0; i < messages_per_pump; ++i) {
    auto processed = module_bindings::advance_one_message(connection);
    if (!processed) return std::unexpected("Game connection lost. Sign in to reconnect.");
    if (!*processed) break;
  }
  return {};
}

void refresh_account_snapshot(const ConnectionContext& connection, SharedAccountState& state) {
  std::lock_guard lock(state.mutex);
  const auto accounts = module_bindings::my_account_rows(connection.tables);
  if (accounts.empty()) {
    state.value.account.reset();
  } else {
    state.value.account = accounts.front().display_name;
  }
  // The list is built anew and replaces the old one whole, so a character missing from the rows
  // also leaves the state.
  std::vector<CharacterEntry> characters;
  for (const auto& row : module_bindings::my_characters_rows(connection.tables)) {
    characters.push_back({row.name, row.character_id, row.slot});
  }
  std::stable_sort(characters.begin(), characters.end(),
                   [](const CharacterEntry& a, const CharacterEntry& b) { return a.slot < b.slot; });
  state.value.characters = std::move(characters);
}

void on_create_character_result(SharedAccountState& state, const module_bindings::ReducerResultContext&,
                                const module_bindings::ReducerOutcome& result) {
  // The mutex is not recursive, so the caller must not hold it, nor pump while holding it. Setting
  // `busy` and `status` under one lock keeps the interface from seeing the worker idle with an
  // outdated message.
  std::lock_guard lock(state.mutex);
  state.value.busy = false;
  if (std::holds_alternative<spacetimedb::ReducerCommittedOutcome>(result)) {
    state.value.status = "Character created";
  } else if (const auto* failed = std::get_if<spacetimedb::ReducerFailedOutcome>(&result)) {
    // A failed call brings its own text, which is shown as it is; the branch below covers the
    // remaining outcomes.
    state.value.status = failed->text;
  } else {
    state.value.status = "Character could not be created";
  }
}

}  // namespace accounts
