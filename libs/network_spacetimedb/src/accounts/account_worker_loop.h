#pragma once
// The account worker's body, written once over the services it calls, so that the real identity
// provider, login store and game service can stand behind it as well as small stand-ins.
//
// A `Services` type provides:
//   using Connection = …;  a movable game-service connection; destroying it disconnects
//   std::expected<bool, std::string> game_holds_session_lock(); a message when the lock cannot be tested
//   std::expected<std::optional<SavedLogin>, std::string> load_login();
//   std::expected<void, std::string> save_login(const SavedLogin&);
//   std::expected<void, std::string> forget_login();
//   std::expected<SignInSession, std::string> restore_session(SavedLogin);
//   std::expected<SignInSession, std::string> sign_in_with_browser(bool registration, const std::atomic<bool>&);
//   std::expected<Connection, std::string> connect(const std::string& id_token, const std::atomic<bool>&);
//   std::expected<void, std::string> pump(Connection&);
//   void refresh(Connection&, SharedAccountState&);             the account and characters into the state
//   bool owns_character(Connection&, std::uint64_t character_id);
//   bool create_character(Connection&, std::string name, std::shared_ptr<SharedAccountState>,
//                         std::shared_ptr<std::atomic<bool>> pending);
//        queues the call; its result callback reports into the state and then clears `pending`
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "accounts/account_command.h"
#include "accounts/account_state.h"
#include "accounts/command_queue.h"
#include "accounts/launcher.h"
#include "accounts/session.h"

namespace accounts {

inline constexpr std::chrono::milliseconds worker_pass_pause{10};
inline constexpr std::chrono::milliseconds session_lock_retry{250};
inline constexpr std::chrono::milliseconds pause_before_game{500};

inline constexpr const char* game_running_text = "A game is already running. Close it to switch characters.";
inline constexpr const char* playing_text = "Playing \u2014 close the game to switch characters";

template <typename Services>
struct AccountWorker {
  using Connection = typename Services::Connection;

  Services& services;
  std::shared_ptr<SharedAccountState> state;
  const std::atomic<bool>& shutdown;
  CommandReceiver& commands;

  // Signed in and connected, or neither, at the end of every pass.
  std::optional<Connection> connection;
  std::optional<SignInSession> session;
  // A create_character call whose result is owed on `connection`. Should a renewal replace that
  // connection first, the result can no longer arrive: the refreshed character list tells instead.
  struct PendingCreate {
    std::string name;
    std::size_t characters_so_named = 0;  // before the call
    std::shared_ptr<std::atomic<bool>> result_owed;
  };
  std::optional<PendingCreate> pending_create;

  template <typename Change>
  void update(Change&& change) {
    std::lock_guard lock(state->mutex);
    change(state->value);
  }

  void run() {
    switch (wait_for_session_lock()) {
      case LockWait::shutdown: return stop();
      case LockWait::free: restore_at_start(); break;
      case LockWait::unusable: break;  // its message stays; the player may still sign in
    }
    update([](AccountState& s) { s.busy = false; });
    while (!shutdown.load()) {
      pump_connection();
      renew_when_due();
      if (session && !connection) {
        session.reset();
        update([](AccountState& s) { s.busy = false; });
      }
      if (auto command = commands.try_receive()) {
        std::visit([this](auto& c) { handle(c); }, *command);
      }
      std::this_thread::sleep_for(worker_pass_pause);
    }
    stop();
  }

  void stop() {
    drop_connection();
    session.reset();
  }

  enum class LockWait { free, unusable, shutdown };

  // While a game started earlier still runs, nothing else may touch the login. Only a lock held by
  // another process means a game runs; a lock file that cannot be used is reported, and nothing is
  // restored behind the player's back.
  LockWait wait_for_session_lock() {
    for (;;) {
      auto held = services.game_holds_session_lock();
      if (!held || !*held) {
        update([&](AccountState& s) {
          s.playing = false;
          if (!held) s.status = held.error();
        });
        return held ? LockWait::free : LockWait::unusable;
      }
      update([](AccountState& s) {
        s.busy = true;
        s.playing = true;
        s.status = game_running_text;
      });
      if (shutdown.load()) return LockWait::shutdown;
      std::this_thread::sleep_for(session_lock_retry);
    }
  }

  void restore_at_start() {
    auto login = services.load_login();
    if (!login) return set_status(login.error());
    if (!*login) return set_status("Sign in to choose your character");
    auto restored = services.restore_session(std::move(**login));
    if (!restored) return set_status(restored.error());
    auto connected = services.connect(restored->id_token, shutdown);
    if (!connected) return set_status(connected.error());
    take_over(std::move(*restored), std::move(*connected));
    set_status("Ready");
  }

  void pump_connection() {
    if (!connection) return;
    if (auto pumped = services.pump(*connection); !pumped) {
      drop_connection();
      session.reset();
      pending_create.reset();
      update([&](AccountState& s) {
        s.account.reset();
        s.status = pumped.error();
        s.busy = false;
      });
      return;
    }
    services.refresh(*connection, *state);
  }

  // Renews with the old connection still open, then connects again with the new token. A create result
  // still owed keeps the worker busy until the new connection's character list shows the outcome.
  void renew_when_due() {
    if (!session || std::chrono::steady_clock::now() < session->refresh_at) return;
    auto renewal = session->renewer();
    drop_connection();
    if (!renewal) {
      set_status(renewal.error());
      const bool owed = create_result_owed();
      update([&](AccountState& s) {
        s.account.reset();
        if (owed) s.busy = false;
      });
      pending_create.reset();
      session.reset();
      return;
    }
    if (auto connected = services.connect(renewal->id_token, shutdown)) {
      connection = std::move(*connected);
      report_create_from_character_list();
    } else {
      set_status(connected.error());
      update([](AccountState& s) { s.account.reset(); });
      pending_create.reset();  // busy is cleared with the session below
    }
    session->id_token = std::move(renewal->id_token);
    session->refresh_at = renewal->refresh_at;
    session->expires_at = renewal->expires_at;
  }

  void handle(SignIn& command) {
    if (session) return success_ending();
    update([](AccountState& s) { s.busy = true; });
    set_status("Complete sign-in in your browser\u2026");

    std::optional<SignInSession> signed_in;
    if (!command.registration) {
      // A remembered login that no longer works is no error here: the browser follows.
      if (auto login = services.load_login(); login && *login) {
        if (auto restored = services.restore_session(std::move(**login))) signed_in = std::move(*restored);
      }
    }
    if (!signed_in) {
      auto browser = services.sign_in_with_browser(command.registration, shutdown);
      if (!browser) return error_ending(browser.error());
      signed_in = std::move(*browser);
    }

    auto saved = with_saved_login(*signed_in->login, [this](SavedLogin& login) {
      login.persist = true;
      return services.save_login(login);
    });
    if (!saved) return error_ending(saved.error());
    if (!*saved) return error_ending(saved->error());

    auto connected = services.connect(signed_in->id_token, shutdown);
    if (!connected) return error_ending(connected.error());
    take_over(std::move(*signed_in), std::move(*connected));
    set_status("Ready");
    success_ending();
  }

  void handle(SignOut&) {
    drop_connection();
    session.reset();
    if (auto forgotten = services.forget_login(); !forgotten) return error_ending(forgotten.error());
    update([](AccountState& s) {
      s.account.reset();
      s.characters.clear();
      s.status = "Signed out";
      s.busy = false;
      s.playing = false;
    });
    success_ending();
  }

  void handle(CreateCharacter& command) {
    if (!connection) return error_ending("Sign in first");
    PendingCreate pending{command.name, 0, std::make_shared<std::atomic<bool>>(true)};
    update([&](AccountState& s) {
      s.busy = true;
      pending.characters_so_named = characters_named(s, pending.name);
    });
    if (!services.create_character(*connection, std::move(command.name), state, pending.result_owed)) {
      return error_ending("Could not create character");
    }
    // `busy` stays set until the service's result has been processed by a later pump.
    pending_create = std::move(pending);
  }

  bool create_result_owed() const { return pending_create && pending_create->result_owed->load(); }

  static std::size_t characters_named(const AccountState& s, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(s.characters.begin(), s.characters.end(), [&](const auto& c) { return c.name == name; }));
  }

  // After a reconnect, the outcome of a create whose result went with the old connection: one more
  // character of that name than before means it was created.
  void report_create_from_character_list() {
    if (!create_result_owed()) return pending_create.reset();  // reported by its own result already
    const PendingCreate pending = std::move(*pending_create);
    pending_create.reset();
    services.refresh(*connection, *state);
    update([&](AccountState& s) {
      s.status = characters_named(s, pending.name) > pending.characters_so_named ? "Character created"
                                                                                 : "Character could not be created";
      s.busy = false;
    });
  }

  void handle(Play& command) {
    if (!connection) return error_ending("Sign in first");
    if (!services.owns_character(*connection, command.character_id)) {
      return error_ending("Select one of your characters");
    }
    if (!session) return error_ending("Sign in first");
    // The game starts in its own folder: a relative path is resolved against the launcher's first.
    std::error_code no_folder;
    const auto game_path =
        command.game_path.empty() ? command.game_path : std::filesystem::absolute(command.game_path, no_folder);
    if (no_folder) return error_ending("Could not launch the game");

    // The copy of the login and the record are overwritten as soon as they have served.
    SecretText record;
    auto handoff = with_saved_login(*session->login,
                                    [&](SavedLogin& saved) { return LauncherSession{saved, command.character_id}; });
    if (!handoff) return error_ending("Could not prepare login");
    const bool serialized = serialize_launcher_session(*handoff, record.text).has_value();
    wipe(handoff->login);
    if (!serialized) return error_ending("Could not prepare login");

    // The game service sees no connection from the launcher while the game runs.
    drop_connection();
    session.reset();
    update([](AccountState& s) {
      s.busy = true;
      s.playing = true;
      s.status = playing_text;
    });
    // The launcher may be closing by the end of the pause: it then starts no game.
    if (!pause_unless_shutdown(pause_before_game)) return;
    const auto ended = run_game(game_path, record, shutdown);
    if (!ended) return error_ending(ended.error());
    if (*ended == GameEnd::shutdown) return;  // the next pass sees the flag; the game keeps running

    update([](AccountState& s) { s.playing = false; });
    // The game may have renewed the login itself: read it again rather than reuse the copy.
    auto reloaded = services.load_login();
    if (!reloaded) return error_ending(reloaded.error());
    if (!*reloaded) return error_ending("Sign in again");
    auto restored = services.restore_session(std::move(**reloaded));
    if (!restored) return error_ending(restored.error());
    auto connected = services.connect(restored->id_token, shutdown);
    if (!connected) return error_ending(connected.error());
    take_over(std::move(*restored), std::move(*connected));
    set_status("Ready");
    success_ending();
  }

  void take_over(SignInSession&& new_session, Connection&& new_connection) {
    services.refresh(new_connection, *state);
    drop_connection();
    connection = std::move(new_connection);
    session = std::move(new_session);
  }

  void drop_connection() { connection.reset(); }

  // False as soon as the shutdown flag is seen.
  bool pause_unless_shutdown(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!shutdown.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(worker_pass_pause, until - now));
    }
    return false;
  }

  void set_status(const std::string& text) {
    update([&](AccountState& s) { s.status = text; });
  }

  void error_ending(const std::string& text) {
    update([&](AccountState& s) {
      s.status = text;
      s.busy = false;
      s.playing = false;
      if (!connection) s.account.reset();
    });
  }

  void success_ending() {
    update([](AccountState& s) { s.busy = false; });
  }
};

template <typename Services>
void run_account_worker_with(Services& services, const std::shared_ptr<SharedAccountState>& state,
                             const std::atomic<bool>& shutdown, CommandReceiver& commands) {
  AccountWorker<Services>{services, state, shutdown, commands, {}, {}, {}}.run();
}

}  // namespace accounts
