#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "accounts/account_command.h"
#include "accounts/account_state.h"
#include "accounts/command_queue.h"

namespace accounts {

// Room in the command queue. A bound, not a working depth: a command is only accepted while the worker
// is not busy.
inline constexpr std::size_t command_queue_capacity = 8;

// Set by the worker thread as the very last thing it does.
struct WorkerEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

// What the interface keeps of the account worker. Releasing it raises the shutdown flag; the worker stops
// at its next check. `ended` may be kept beyond the handle, to wait for that.
struct AccountHandle {
  CommandSender commands;
  std::shared_ptr<SharedAccountState> state;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<WorkerEnd> ended;

  AccountHandle() = default;
  AccountHandle(AccountHandle&&) noexcept = default;
  AccountHandle& operator=(AccountHandle&& other) noexcept;
  AccountHandle(const AccountHandle&) = delete;
  AccountHandle& operator=(const AccountHandle&) = delete;
  ~AccountHandle();
};

// The worker thread's body: it owns the receiving end, shares the state block, and returns once it has
// seen the shutdown flag raised. The account worker proper is passed here by the program's start-up;
// tests pass bodies of their own.
using AccountWorkerBody = std::function<void(const std::shared_ptr<SharedAccountState>& state,
                                             const std::shared_ptr<const std::atomic<bool>>& shutdown,
                                             CommandReceiver& commands)>;

// Creates the state (busy, "Restoring login…"), the queue and the flag, and starts one detached thread
// running `body`. A thread that cannot be started ends the program.
AccountHandle start_account_worker(AccountWorkerBody body);

// The thread's top: runs the body, keeps any escaping exception inside the thread, then releases the
// thread's references to the state and the flag.
void account_worker_main(CommandReceiver commands, std::shared_ptr<SharedAccountState> state,
                         std::shared_ptr<const std::atomic<bool>> shutdown, const AccountWorkerBody& body,
                         std::shared_ptr<WorkerEnd> ended);

// Waits at most `limit` for the worker thread to end; true when it has. At exit this lets a save that is
// under way (a rotated refresh token) reach the disk.
bool wait_for_worker_end(WorkerEnd& ended, std::chrono::milliseconds limit);

// Drops the command while the worker is busy; otherwise queues it and marks the worker busy. A command the
// queue refuses (full, or the worker is gone) is dropped and `busy` stays as it was.
void send_account_command(const AccountHandle& handle, AccountCommand command);

AccountSnapshot account_snapshot(const AccountHandle& handle);

// Raises the shutdown flag and gives up the handle's sending end and references. Safe to call twice.
void signal_worker_shutdown(AccountHandle& handle);

}  // namespace accounts
