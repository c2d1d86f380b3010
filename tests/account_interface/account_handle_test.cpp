/*
 * Checks how an account handle and its bounded command queue behave, with worker bodies supplied
 * by the tests in place of the real one. A body gets the shared state, the shutdown flag and the
 * receiving end of the queue, while the test keeps the handle, sends commands and reads snapshots.
 * The busy flag in the shared state gates sending: a command is taken only while it is clear, and
 * taking one sets it. Promises and futures fix the order between the two threads.
 */
#include "accounts/account_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>
#include <mutex>
#include <vector>

namespace accounts {
namespace {

using namespace std::chrono_literals;

// A stand-in worker that takes nothing off the queue until the test lets it, then drains it once.
struct HeldWorker {
  std::promise<void> release;
  std::promise<std::vector<AccountCommand>> drained;

  // The body captures `this` and takes the future of `release`, which a promise hands out once, so
  // a HeldWorker serves a single run and must outlive it.
  AccountWorkerBody body() {
    return [this](const std::shared_ptr<SharedAccountState>&, const std::shared_ptr<const std::atomic<bool>>&,
                  CommandReceiver& commands) {
      release.get_future().wait();
      std::vector<AccountCommand> got;
      while (auto command = commands.try_receive()) got.push_back(std::move(*command));
      drained.set_value(std::move(got));
    };
  }
};

// Plays the part of a worker that finished a command: the held one never touches the state, so
// tests open the gate for the next send themselves.
void clear_busy(const AccountHandle& handle) {
  std::lock_guard lock(handle.state->mutex);
  handle.state->value.busy = false;
}

bool is_busy(const AccountHandle& handle) { return account_snapshot(handle).busy; }

TEST(AccountHandle, StartsBusyRestoringTheLoginAndDropsCommands) {
  HeldWorker worker;
  auto drained = worker.drained.get_future();
  AccountHandle handle = start_account_worker(worker.body());

  AccountSnapshot snapshot = account_snapshot(handle);
  EXPECT_FALSE(snapshot.account.has_value());
  EXPECT_TRUE(snapshot.characters.empty());
  EXPECT_EQ(snapshot.status, "Restoring login\u2026");
  EXPECT_TRUE(snapshot.busy);
  EXPECT_FALSE(snapshot.playing);

  // Busy is already set from the start, so this is dropped. It has to come before the release:
  // otherwise the worker could drain an empty queue first and the check would prove nothing.
  send_account_command(handle, SignIn{.registration = false});
  worker.release.set_value();
  EXPECT_TRUE(drained.get().empty());
}

TEST(AccountHandle, SecondCommandWhileBusyIsDropped) {
  HeldWorker worker;
  auto drained = worker.drained.get_future();
  AccountHandle handle = start_account_worker(worker.body());
  clear_busy(handle);

  send_account_command(handle, CreateCharacter{"Ilse"});
  EXPECT_TRUE(is_busy(handle));
  send_account_command(handle, SignOut{});

  worker.release.set_value();
  std::vector<AccountCommand> got = drained.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<CreateCharacter>(got[0]).name, "Ilse");
}

TEST(AccountHandle, QueueHoldsEightCommandsAndRefusesTheNinth) {
  HeldWorker worker;
  auto drained = worker.drained.get_future();
  AccountHandle handle = start_account_worker(worker.body());

  for (std::uint64_t id = 1; id <= command_queue_capacity; ++id) {
    // An accepted send sets busy again; without this the second command would be dropped at the
    // gate and the queue would never fill.
    clear_busy(handle);
    send_account_command(handle, Play{"/games/q/Quillmere.exe", id});
    EXPECT_TRUE(is_busy(handle)) << "command " << id;
  }
  clear_busy(handle);
  send_account_command(handle, Play{"/games/q/Quillmere.exe", 9});
  EXPECT_FALSE(is_busy(handle)) << "a refused command must not mark the worker busy";

  worker.release.set_value();
  std::vector<AccountCommand> got = drained.get();
  ASSERT_EQ(got.size(), command_queue_capacity);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Play& play = std::get<Play>(got[i]);
    // Ids start at 1 and positions at 0: the first command out carries id 1, the eighth id 8.
    EXPECT_EQ(play.character_id, i + 1) << "first in, first out";
    EXPECT_EQ(play.game_path, "/games/q/Quillmere.exe");
  }
}

TEST(AccountHandle, CommandAfterTheWorkerEndedIsDroppedAndBusyStays) {
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  AccountHandle handle = start_account_worker(
      [&ended](const std::shared_ptr<SharedAccountState>&, const std::shared_ptr<const std::atomic<bool>>&,
               CommandReceiver&) { ended.set_value(); });
  ended_future.wait();
  // The worker's end closes after the body returns; wait until the state block is ours alone.
  for (int i = 0; i < 1000 && handle.state.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);

  // With the gate open, it is the ended worker's closed queue that refuses the command, so busy
  // stays clear.
  clear_busy(handle);
  send_account_command(handle, SignIn{.registration = true});
  EXPECT_FALSE(is_busy(handle));
}

TEST(AccountHandle, ReleasingTheHandleRaisesTheShutdownFlag) {
  std::promise<bool> saw_shutdown;
  auto result = saw_shutdown.get_future();
  std::shared_ptr<std::atomic<bool>> flag;
  {
    AccountHandle handle = start_account_worker(
        [&saw_shutdown](const std::shared_ptr<SharedAccountState>&,
                        const std::shared_ptr<const std::atomic<bool>>& shutdown, CommandReceiver&) {
          // The limit turns a flag that is never raised into a false result instead of a hanging
          // test.
          auto deadline = std::chrono::steady_clock::now() + 60s;
          while (!shutdown->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
          saw_shutdown.set_value(shutdown->load());
        });
    // A second owner of the flag, taken before the move, so it can still be read after both
    // handles are gone.
    flag = handle.shutdown;
    AccountHandle moved = std::move(handle);
    EXPECT_FALSE(flag->load()) << "a moved-from handle must not stop the worker";
  }
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(result.get());
}

TEST(CommandQueue, BoundRefusesBeyondCapacityAndReceiverReleaseClosesIt) {
  auto [sender, receiver] = make_command_queue(2);
  EXPECT_TRUE(sender.try_send(SignOut{}));
  EXPECT_TRUE(sender.try_send(SignOut{}));
  EXPECT_FALSE(sender.try_send(SignOut{}));
  // Taking one of the two queued commands frees a slot, so the next send fits.
  EXPECT_TRUE(receiver.try_receive().has_value());
  EXPECT_TRUE(sender.try_send(SignOut{}));
  { CommandReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send(SignOut{}));
}

// At exit the program waits a bounded time for the worker: a worker that finishes a save after the
// shutdown flag is seen ends the wait early; one that stays in a long call does not hold the exit.
TEST(AccountHandle, TheEndOfTheWorkerCanBeAwaitedWithinALimit) {
  for (const auto [finishing, expected] : {std::pair{300ms, true}, std::pair{5000ms, false}}) {
    SCOPED_TRACE(finishing.count());
    auto release = std::make_shared<std::promise<void>>();
    AccountHandle handle = start_account_worker(
        [finishing, done = release->get_future().share()](const std::shared_ptr<SharedAccountState>&,
                                                          const std::shared_ptr<const std::atomic<bool>>& shutdown,
                                                          CommandReceiver&) {
          while (!shutdown->load()) std::this_thread::sleep_for(1ms);
          done.wait_for(finishing);  // the save in flight
        });
    std::shared_ptr<WorkerEnd> ended = handle.ended;
    EXPECT_FALSE(wait_for_worker_end(*ended, 50ms));
    signal_worker_shutdown(handle);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_worker_end(*ended, 2s), expected);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, expected ? 2s : 3s);
    // The clock starts after the signal, so the worker may already be into its 300 ms; 50 ms of
    // slack allows for that. The other case must use up its full 2 s.
    EXPECT_GE(waited, expected ? 250ms : 2s);
    // Cuts the 5000 ms wait short so that the last check sees the worker end; in the 300 ms case
    // that wait is already over.
    release->set_value();
    EXPECT_TRUE(wait_for_worker_end(*ended, 10s));
  }
}

}  // namespace
}  // namespace accounts
