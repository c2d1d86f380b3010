/*
 * Runs the account worker on a detached thread and gives the interface a handle to it. Commands
 * travel through a bounded queue, results come back in a mutex-guarded state block, and an atomic
 * flag asks the worker to stop. The thread is never joined, so both sides share ownership of these
 * objects, and WorkerEnd is the way to learn that it finished.
 */
#include "accounts/account_handle.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

namespace accounts {

// The old worker is told to stop first; overwriting `shutdown` alone would drop the flag without
// raising it. Self-assignment is skipped because it would stop the handle's own worker.
AccountHandle& AccountHandle::operator=(AccountHandle&& other) noexcept {
  if (this != &other) {
    signal_worker_shutdown(*this);
    commands = std::move(other.commands);
    state = std::move(other.state);
    shutdown = std::move(other.shutdown);
    ended = std::move(other.ended);
  }
  return *this;
}

AccountHandle::~AccountHandle() { signal_worker_shutdown(*this); }

AccountHandle start_account_worker(AccountWorkerBody body) {
  auto [sender, receiver] = make_command_queue(command_queue_capacity);
  AccountHandle handle;
  handle.commands = std::move(sender);
  handle.state = std::make_shared<SharedAccountState>();
  handle.shutdown = std::make_shared<std::atomic<bool>>(false);
  handle.ended = std::make_shared<WorkerEnd>();
  try {
    // The thread stores its own copies of these arguments, so the `body` reference in
    // account_worker_main stays valid after this function returns.
    std::thread(account_worker_main, std::move(receiver), handle.state,
                std::shared_ptr<const std::atomic<bool>>(handle.shutdown), std::move(body), handle.ended)
        .detach();
  } catch (const std::system_error& error) {
    std::cerr << "account worker thread: " << error.what() << std::endl;
    std::_Exit(101);
  }
  return handle;
}

void account_worker_main(CommandReceiver commands, std::shared_ptr<SharedAccountState> state,
                         std::shared_ptr<const std::atomic<bool>> shutdown, const AccountWorkerBody& body,
                         std::shared_ptr<WorkerEnd> ended) {
  try {
    // An empty body is allowed: the worker then ends straight away.
    if (body) body(state, shutdown, commands);
  } catch (const std::exception& error) {
    std::cerr << "account worker stopped: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "account worker stopped" << std::endl;
  }
  // The queue closes before the state is let go, so a sender that finds the state unshared also finds
  // the queue gone.
  { CommandReceiver closing = std::move(commands); }
  state.reset();
  shutdown.reset();
  if (ended) {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(ended->mutex);
    ended->ended = true;
    ended->changed.notify_all();
  }
}

// Returns at once if the worker has already ended; the predicate also absorbs spurious wakeups.
bool wait_for_worker_end(WorkerEnd& ended, std::chrono::milliseconds limit) {
  std::unique_lock lock(ended.mutex);
  return ended.changed.wait_for(lock, limit, [&] { return ended.ended; });
}

// Checking and setting `busy` under one lock keeps two senders from both getting through. Nothing
// here clears it again; that is left to the worker's body.
void send_account_command(const AccountHandle& handle, AccountCommand command) {
  if (!handle.state) return;
  std::lock_guard lock(handle.state->mutex);
  if (handle.state->value.busy) return;
  if (handle.commands.try_send(std::move(command))) handle.state->value.busy = true;
}

// The result is built while the lock is held, so its fields belong to the same moment. A released
// handle yields a default snapshot.
AccountSnapshot account_snapshot(const AccountHandle& handle) {
  if (!handle.state) return {};
  std::lock_guard lock(handle.state->mutex);
  const AccountState& state = handle.state->value;
  return {state.account, state.characters, state.status, state.busy, state.playing};
}

// The flag is raised before its reference is dropped. `ended` is let go too, so a caller who wants
// to wait must copy it beforehand.
void signal_worker_shutdown(AccountHandle& handle) {
  if (handle.shutdown) handle.shutdown->store(true);
  handle.state.reset();
  handle.commands = CommandSender();
  handle.shutdown.reset();
  handle.ended.reset();
}

}  // namespace accounts
