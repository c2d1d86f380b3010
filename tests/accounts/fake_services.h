/*
 * Answers the worker's calls from a Script of faults and results that the test can change while
 * the worker runs, and records calls there for the test to check. Services, the renewers and the
 * open Connections all hold the same Shared, so they work on one script under one mutex. A session
 * from a restore or a browser sign-in carries the token for connect, and the Connection it yields
 * counts as open until it is closed or destroyed. create_character only parks its call; a later
 * pump delivers the outcome. Where the account state's mutex is needed too, it is taken second.
 */
#pragma once
// Stand-ins for the login store, the identity provider and the game service, scripted by a test while
// the account worker runs on its own thread. Everything the worker can reach is behind one mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_state.h"
#include "accounts/session.h"

namespace fakes {

using Clock = std::chrono::steady_clock;
using Text = std::expected<void, std::string>;

// Filled by position in the tests: {"Ash", 7, 1} is character 7 in slot 1.
struct Character {
  std::string name;
  std::uint64_t character_id;
  std::uint8_t slot;
};

// A gate that a call waits at until the test opens it.
struct Gate {
  bool closed = false;
  // Seen as true only while a connect really is held up: with an open gate, connect sets and
  // clears it without giving up the mutex.
  bool waiting = false;
};

// An error that is not set means the call succeeds. A set one stays until the test resets it, so
// it fails each later call as well; create_result differs in that a delivery uses it up.
struct Script {
  // Login store.
  bool game_holds_session_lock = false;
  std::optional<std::string> session_lock_error;
  // Has three states: an error for a store that cannot be read, an empty optional for no
  // remembered login, or the login itself.
  std::expected<std::optional<accounts::SavedLogin>, std::string> stored_login = std::optional<accounts::SavedLogin>{};
  std::optional<std::string> save_error, forget_error;
  std::vector<accounts::SavedLogin> saved;
  int forgets = 0;
  // Identity provider.
  std::optional<std::string> restore_error, browser_error, renewal_error;
  std::vector<bool> browser_calls;  // the registration flag of each
  int restores = 0, renewals = 0;
  // Read when a session is made. A change made later applies to the next session and not to one
  // the worker already holds.
  Clock::duration refresh_after = std::chrono::hours(1);          // of a restored or new session
  Clock::duration renewed_refresh_after = std::chrono::hours(1);  // after a renewal
  bool connection_open_during_renewal = false;
  // Game service.
  std::optional<std::string> connect_error, pump_error;
  std::optional<std::string> reconnect_error;  // for every connect after the first
  std::vector<std::string> connect_tokens;
  int open_connections = 0, disconnects = 0;
  // Without a value, refresh publishes a state that has no account.
  std::optional<std::string> account_name = "Wren";
  std::vector<Character> characters;
  bool refuse_create = false;
  std::vector<std::string> created;
  std::optional<std::string> create_result;  // delivered at the next pump: "" commits, a text fails
  Gate connect_gate;
};

struct Shared {
  std::mutex mutex;
  // Notified when a connect reaches the gate and when a connection closes. Whoever opens the gate
  // must notify it too, since a waiting connect looks at the gate again only when woken.
  std::condition_variable changed;
  Script script;
  std::atomic<int> token_counter{0};
};

// What the worker holds as its connection; destroying it disconnects.
struct Connection {
  // Empty once the connection has been moved from or closed, which is how close knows there is
  // nothing left to count.
  std::shared_ptr<Shared> shared;
  Connection(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  // The source is left empty, so its destructor counts nothing and a connection that is moved
  // around is still counted as closed once.
  Connection(Connection&& other) noexcept : shared(std::move(other.shared)) {}
  Connection& operator=(Connection&& other) noexcept {
    // The connection held so far ends here, so assigning a new one over it shows up as one
    // disconnect.
    close();
    shared = std::move(other.shared);
    return *this;
  }
  ~Connection() { close(); }
  void close() {
    if (!shared) return;
    // The mutex is not recursive, so a Connection that is still open must not be closed or
    // destroyed by code that already holds it, such as a with_script callback.
    std::lock_guard lock(shared->mutex);
    --shared->script.open_connections;
    ++shared->script.disconnects;
    shared->changed.notify_all();
    shared.reset();
  }
};

struct Services {
  using Connection = fakes::Connection;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // The callback runs with the mutex held and must not call other methods that lock it. The result
  // is returned by value, so no reference into the script gets out.
  template <typename Use>
  auto with_script(Use&& use) {
    std::lock_guard lock(shared->mutex);
    return use(shared->script);
  }

  // Takes no lock itself: the caller must hold the mutex, because the script is read here.
  accounts::SignInSession make_session(const accounts::SavedLogin& login) {
    accounts::SignInSession session;
    session.id_token = "token-" + std::to_string(++shared->token_counter);
    session.refresh_at = Clock::now() + shared->script.refresh_after;
    session.expires_at = session.refresh_at + std::chrono::minutes(1);
    session.login = std::make_shared<accounts::SharedLogin>();
    session.login->record = login;
    // Holds its own reference to Shared, so a renewer still works after the Services object that
    // made it has been replaced.
    session.renewer = [shared = shared]() -> std::expected<accounts::TokenRenewal, std::string> {
      std::lock_guard lock(shared->mutex);
      auto& script = shared->script;
      ++script.renewals;
      // Lets a test check that the old connection is kept until the new token is there.
      script.connection_open_during_renewal = script.open_connections > 0;
      if (script.renewal_error) return std::unexpected(*script.renewal_error);
      const auto now = Clock::now();
      return accounts::TokenRenewal{"renewed-" + std::to_string(++shared->token_counter),
                                    now + script.renewed_refresh_after,
                                    now + script.renewed_refresh_after + std::chrono::minutes(1)};
    };
    return session;
  }

  std::expected<bool, std::string> game_holds_session_lock() {
    return with_script([](Script& s) -> std::expected<bool, std::string> {
      if (s.session_lock_error) return std::unexpected(*s.session_lock_error);
      return s.game_holds_session_lock;
    });
  }
  std::expected<std::optional<accounts::SavedLogin>, std::string> load_login() {
    return with_script([](Script& s) { return s.stored_login; });
  }
  Text save_login(const accounts::SavedLogin& login) {
    return with_script([&](Script& s) -> Text {
      if (s.save_error) return std::unexpected(*s.save_error);
      s.saved.push_back(login);
      // A saved login is what the next load returns, so a later sign-in can restore it without the
      // browser.
      s.stored_login = std::optional(login);
      return {};
    });
  }
  Text forget_login() {
    return with_script([](Script& s) -> Text {
      // Counted before the fault is looked at, so failed tries count too. On a fault the stored
      // login stays.
      ++s.forgets;
      if (s.forget_error) return std::unexpected(*s.forget_error);
      s.stored_login = std::optional<accounts::SavedLogin>{};
      return {};
    });
  }
  std::expected<accounts::SignInSession, std::string> restore_session(accounts::SavedLogin login) {
    std::lock_guard lock(shared->mutex);
    ++shared->script.restores;
    if (shared->script.restore_error) return std::unexpected(*shared->script.restore_error);
    login.persist = true;
    return make_session(login);
  }
  std::expected<accounts::SignInSession, std::string> sign_in_with_browser(bool registration,
                                                                           const std::atomic<bool>&) {
    std::lock_guard lock(shared->mutex);
    shared->script.browser_calls.push_back(registration);
    if (shared->script.browser_error) return std::unexpected(*shared->script.browser_error);
    // persist is false here, unlike in restore_session, so a test can see whether the worker sets
    // it before saving.
    return make_session({"issuer", "quillmere-launcher", "player-1", "nonce-1", "refresh-from-browser", false});
  }
  std::expected<Connection, std::string> connect(const std::string& id_token, const std::atomic<bool>&) {
    std::unique_lock lock(shared->mutex);
    auto& script = shared->script;
    script.connect_gate.waiting = true;
    shared->changed.notify_all();
    // Waiting releases the mutex, so the test can read and change the script meanwhile. The
    // shutdown flag is not looked at: only opening the gate lets the call go on.
    shared->changed.wait(lock, [&] { return !script.connect_gate.closed; });
    script.connect_gate.waiting = false;
    // Recorded before the faults are checked, so refused connects count as well.
    script.connect_tokens.push_back(id_token);
    if (script.connect_error) return std::unexpected(*script.connect_error);
    // The list already includes this call, so a size over 1 means a reconnect. Clearing the list
    // makes the next connect count as the first again.
    if (script.reconnect_error && script.connect_tokens.size() > 1) return std::unexpected(*script.reconnect_error);
    ++script.open_connections;
    // The temporary is moved into the result and left empty. Its destructor therefore returns
    // before it would lock the mutex, which is still held here.
    return Connection(shared);
  }
  Text pump(Connection&) {
    std::lock_guard lock(shared->mutex);
    auto& script = shared->script;
    // Checked first, so a lost connection does not deliver a create result that is also waiting.
    if (script.pump_error) return std::unexpected(*script.pump_error);
    if (script.create_result && pending_create) {
      {
        std::lock_guard state_lock(pending_state->mutex);
        pending_state->value.busy = false;
        pending_state->value.status = script.create_result->empty() ? "Character created" : *script.create_result;
      }
      // Cleared after the state is written, so whoever sees false also finds the outcome in place.
      pending_create->store(false);
      pending_create.reset();
      pending_state.reset();
      script.create_result.reset();
    }
    return {};
  }
  void refresh(Connection&, accounts::SharedAccountState& state) {
    std::lock_guard lock(shared->mutex);
    std::lock_guard state_lock(state.mutex);
    state.value.account = shared->script.account_name;
    // The list is replaced as a whole, in script order and unsorted. Busy and status are left
    // alone.
    state.value.characters.clear();
    for (const auto& c : shared->script.characters) state.value.characters.push_back({c.name, c.character_id, c.slot});
  }
  bool owns_character(Connection&, std::uint64_t id) {
    return with_script([&](Script& s) {
      for (const auto& c : s.characters) {
        if (c.character_id == id) return true;
      }
      return false;
    });
  }
  bool create_character(Connection&, std::string name, std::shared_ptr<accounts::SharedAccountState> state,
                        std::shared_ptr<std::atomic<bool>> pending) {
    std::lock_guard lock(shared->mutex);
    // A refusal records nothing and leaves no call pending, so no result will follow it.
    if (shared->script.refuse_create) return false;
    shared->script.created.push_back(std::move(name));
    pending_create = std::move(pending);
    pending_state = std::move(state);
    return true;
  }

  // Set from an accepted create until a pump delivers its result. There is room for one call; the
  // worker staying busy meanwhile is what keeps it to one.
  std::shared_ptr<std::atomic<bool>> pending_create;
  std::shared_ptr<accounts::SharedAccountState> pending_state;
};

}  // namespace fakes
