/*
 * Lets a test script what the services answer and follow the worker by polling its snapshots. The
 * usual path is start_signed_in, then send, which waits for an idle worker, then settled with the
 * status expected next. Test and worker thread work on one shared script, so a test can change
 * answers or read counters while the worker runs. A test has to start the worker, because TearDown
 * waits for the flag that only the worker's function sets.
 */
#pragma once
// The account worker on its own thread over stand-in services, driven through the launcher's interface
// (commands in, snapshots out).
#include "accounts/account_handle.h"
#include "accounts/account_worker_loop.h"

#include "fake_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace worker_fixture {

using namespace std::chrono_literals;
using accounts::AccountSnapshot;

inline const char* const ready = "Ready";
inline const char* const playing = "Playing \u2014 close the game to switch characters";

inline accounts::SavedLogin remembered() {
  return {"http://127.0.0.1:48781/auth/realms/quillmere-game", "quillmere-launcher", "player-1", "nonce-1",
          "refresh-1", false};
}

struct Worker : testing::Test {
  fakes::Services services;
  // Shared with the worker's function, so the flag outlives the fixture if the worker ends late.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  accounts::AccountHandle handle;

  void start() {
    auto fake = services;  // shares the script
    handle = accounts::start_account_worker(
        [fake, finished = finished](const std::shared_ptr<accounts::SharedAccountState>& state,
                                    const std::shared_ptr<const std::atomic<bool>>& shutdown,
                                    accounts::CommandReceiver& commands) mutable {
          accounts::run_account_worker_with(fake, state, *shutdown, commands);
          finished->store(true);
        });
  }

  void TearDown() override {
    // A test may leave the gate closed; a connect still waiting there has to go on before the
    // worker can finish.
    open_connect_gate();
    accounts::signal_worker_shutdown(handle);
    EXPECT_TRUE(eventually([&] { return finished->load(); }));
  }

  // The plain auto return type hands back a copy, not a reference into the script.
  template <typename Use>
  auto script(Use&& use) {
    return services.with_script(std::forward<Use>(use));
  }

  AccountSnapshot snapshot() { return accounts::account_snapshot(handle); }

  static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Waits until the worker is idle with the given status.
  AccountSnapshot settled(const std::string& status) {
    // Kept outside the condition so that the caller gets the very snapshot that matched, or the
    // last one seen when time runs out.
    AccountSnapshot seen;
    const bool reached = eventually([&] {
      seen = snapshot();
      return !seen.busy && seen.status == status;
    });
    EXPECT_TRUE(reached) << "status stayed at \"" << seen.status << "\", busy " << seen.busy;
    return seen;
  }

  void send(accounts::AccountCommand command) {
    ASSERT_TRUE(eventually([&] { return !snapshot().busy; }));
    accounts::send_account_command(handle, std::move(command));
    // Busy has to show as soon as the command is sent. Otherwise a settled(ready) right after it
    // could match the idle state from before the command.
    ASSERT_TRUE(snapshot().busy);
  }

  void close_connect_gate() {
    script([](fakes::Script& s) { s.connect_gate.closed = true; });
  }
  void open_connect_gate() {
    script([](fakes::Script& s) { s.connect_gate.closed = false; });
    // Waiters look at the gate again only when woken, so this comes after the change.
    services.shared->changed.notify_all();
  }
  bool connect_waiting() {
    return script([](fakes::Script& s) { return s.connect_gate.waiting; });
  }

  void start_signed_in(std::vector<fakes::Character> characters = {{"Ash", 7, 1}}) {
    script([&](fakes::Script& s) {
      s.stored_login = std::optional(remembered());
      s.characters = std::move(characters);
    });
    start();
    settled(ready);
  }
};

}  // namespace worker_fixture
