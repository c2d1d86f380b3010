/*
 * Supplies the generic worker loop with its real services: login storage, session restoring and
 * browser sign-in are forwarded, while the lock test, the ownership check and character creation
 * add logic of their own. One adapter serves the whole run, so its game service settings are built
 * once and reused for each connect. Character creation is asynchronous: the call is queued here,
 * and its result is handled in a later pump of the same connection.
 */
#include "accounts/account_worker.h"

#include <algorithm>

#include "accounts/account_worker_loop.h"
#include "accounts/game_connection.h"
#include "accounts/remembered.h"
#include "accounts/sign_in.h"
#include "builtin/settings.h"

namespace accounts {
namespace {

struct AccountServices {
  using Connection = module_bindings::ConnectionContext;
  GameServiceSettings game_service = built_in_game_service();

  std::expected<bool, std::string> game_holds_session_lock() {
    auto lock = open_session_lock();  // released again at once
    if (!lock) return std::unexpected(lock.error());
    // An empty optional means the lock is held elsewhere, so the answer is inverted: lock obtained
    // gives false, none gives true.
    return !lock->has_value();
  }
  std::expected<std::optional<SavedLogin>, std::string> load_login() { return load_launcher_login(); }
  std::expected<void, std::string> save_login(const SavedLogin& login) { return accounts::save_login(login); }
  std::expected<void, std::string> forget_login() { return forget_launcher_login(); }
  std::expected<SignInSession, std::string> restore_session(SavedLogin login) {
    return restore_remembered_session(std::move(login));
  }
  std::expected<SignInSession, std::string> sign_in_with_browser(bool registration,
                                                                 const std::atomic<bool>& shutdown) {
    return accounts::sign_in_with_browser(builtin::client_id, sign_in_listen_address, builtin::callback_url,
                                          registration, shutdown);
  }
  std::expected<Connection, std::string> connect(const std::string& id_token, const std::atomic<bool>& shutdown) {
    return connect_game_service(id_token, shutdown, game_service);
  }
  std::expected<void, std::string> pump(Connection& connection) { return pump_game_connection(connection); }
  void refresh(Connection& connection, SharedAccountState& state) { refresh_account_snapshot(connection, state); }
  bool owns_character(Connection& connection, std::uint64_t character_id) {
    // Asks the connection's own rows, not the copy in the shared state; with no rows the answer is
    // false.
    const auto rows = module_bindings::my_characters_rows(connection.tables);
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.character_id == character_id; });
  }
  bool create_character(Connection& connection, std::string name, std::shared_ptr<SharedAccountState> state,
                        std::shared_ptr<std::atomic<bool>> pending) {
    auto queued = module_bindings::call_create_character(
        connection.reducers, std::move(name),
        [state = std::move(state), pending = std::move(pending)](const module_bindings::ReducerResultContext& context,
                                                                 const module_bindings::ReducerOutcome& result) {
          // Report first, clear `pending` second: whoever reads it as false then finds the outcome
          // already in the state.
          on_create_character_result(*state, context, result);
          pending->store(false);
        });
    return queued.has_value();
  }
};

}  // namespace

void run_account_worker(const std::shared_ptr<SharedAccountState>& state,
                        const std::shared_ptr<const std::atomic<bool>>& shutdown, CommandReceiver& commands) {
  // The loop keeps only a reference to this object, which therefore has to outlive it.
  AccountServices services;
  run_account_worker_with(services, state, *shutdown, commands);
}

AccountHandle start_account_worker() { return start_account_worker(run_account_worker); }

}  // namespace accounts
