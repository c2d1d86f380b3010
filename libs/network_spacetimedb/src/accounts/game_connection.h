#pragma once
// The account worker's connection to the game service: opened with the player's ID token, made ready
// for character selection (lobby entered, account and characters subscribed), pumped on every pass of
// the worker, and copied into the account state.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/account_state.h"
#include "builtin/settings.h"
#include "module_bindings/contexts.h"

namespace accounts {

struct GameServiceSettings {
  std::string address;
  std::string module_name;
  int attempts = 3;
  std::chrono::milliseconds subscription_wait{10'000};  // per attempt, once the connection is built
  std::chrono::milliseconds attempt_pause{250};
  std::string ca_file{builtin::ca_file()};  // the built-in trusted authorities for wss
};
GameServiceSettings built_in_game_service();

inline constexpr std::size_t messages_per_pump = 128;

// Shared by one connection attempt and its callbacks.
struct ConnectAttempt {
  std::atomic<bool> subscribed{false};
  std::mutex mutex;
  std::optional<std::string> connect_error;  // under `mutex`
};

// Returns only once the subscription is applied and the account row is there; up to three attempts.
// Only the last attempt's failure is reported. A raised shutdown flag ends the current attempt and the
// call at once.
std::expected<module_bindings::ConnectionContext, std::string> connect_game_service(
    const std::string& id_token, const std::atomic<bool>& shutdown, const GameServiceSettings& settings);
std::expected<module_bindings::ConnectionContext, std::string> connect_game_service(const std::string& id_token,
                                                                                   const std::atomic<bool>& shutdown);

void on_game_service_connected(const module_bindings::ConnectionContext& context,
                               const std::shared_ptr<ConnectAttempt>& attempt);
void on_enter_lobby_result(const module_bindings::ReducerResultContext& context,
                           const module_bindings::ReducerOutcome& result, const std::shared_ptr<ConnectAttempt>& attempt);
void on_subscription_applied(const module_bindings::ConnectionContext& context,
                             const std::shared_ptr<ConnectAttempt>& attempt);

// Lets the client handle what has arrived, at most 128 messages, and reports a closed or failed
// connection.
std::expected<void, std::string> pump_game_connection(const module_bindings::ConnectionContext& connection);

// Copies the account name and the characters (sorted by slot, equal slots in the cache's order) into the
// state; holds the state lock while it reads the cache.
void refresh_account_snapshot(const module_bindings::ConnectionContext& connection, SharedAccountState& state);

void on_create_character_result(SharedAccountState& state, const module_bindings::ReducerResultContext& context,
                                const module_bindings::ReducerOutcome& result);

}  // namespace accounts
