/*
 * Checks how OrderedTasks settles work spread over several threads. Each test asks ready() before
 * every start() and calls finish() for the outcome, while the callback passed to the constructor
 * receives the start index of each task handed back. Sleeps inside the tasks make them overlap or
 * end out of order, so the expected order has to come from the class.
 */
#include "update/ordered_tasks.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using launcher::OrderedTasks;
using namespace std::chrono_literals;

TEST(OrderedTasks, SuccessesAreHandedBackInStartOrderWhateverOrderTheyEndIn) {
    std::vector<std::size_t> settled;
    OrderedTasks tasks(4, [&](std::size_t index) { settled.push_back(index); });
    // Later tasks end first.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(tasks.ready());
        tasks.start([i]() -> OrderedTasks::Result {
            // The sleeps are 0, 15, 10 and 5 ms, then the same again, so of tasks 1 to 3 the last
            // one started has the shortest sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * ((8 - i) % 4)));
            return {};
        });
    }
    auto outcome = tasks.finish();
    EXPECT_TRUE(outcome.first_failure);
    EXPECT_EQ(settled, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(OrderedTasks, TheFirstFailureInStartOrderWinsAndStopsFurtherStarts) {
    std::vector<std::size_t> settled;
    OrderedTasks tasks(4, [&](std::size_t index) { settled.push_back(index); });
    ASSERT_TRUE(tasks.ready());
    tasks.start([]() -> OrderedTasks::Result { return {}; });
    ASSERT_TRUE(tasks.ready());
    // Task 1 fails late, task 2 fails at once: task 1's text is the outcome.
    tasks.start([]() -> OrderedTasks::Result {
        std::this_thread::sleep_for(50ms);
        return std::unexpected(std::string("first"));
    });
    ASSERT_TRUE(tasks.ready());
    tasks.start([]() -> OrderedTasks::Result { return std::unexpected(std::string("second")); });
    // Waits until a failure is recorded, for at most 500 naps of 1 ms, because ready() is expected
    // to refuse only after that.
    for (int waited = 0; !tasks.failed() && waited < 500; ++waited) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(tasks.ready());
    auto outcome = tasks.finish();
    ASSERT_FALSE(outcome.first_failure);
    EXPECT_EQ(outcome.first_failure.error(), "first");
    EXPECT_EQ(outcome.failed_after_it, std::vector<std::size_t>{2});
    // Task 0 started before the failure, so it is still handed back; tasks 1 and 2 are not.
    EXPECT_EQ(settled, std::vector<std::size_t>{0});
}

TEST(OrderedTasks, TasksOfOneTagNeverOverlapAndAtMostThreadsRunAtOnce) {
    std::atomic<int> running = 0, most = 0, tagged = 0, most_tagged = 0;
    OrderedTasks tasks(3);
    for (int i = 0; i < 12; ++i) {
        std::string tag = i % 2 == 0 ? "shared" : "";
        ASSERT_TRUE(tasks.ready(tag));
        tasks.start(
            [&, shared = !tag.empty()]() -> OrderedTasks::Result {
                most = std::max(most.load(), ++running);
                if (shared) most_tagged = std::max(most_tagged.load(), ++tagged);
                std::this_thread::sleep_for(2ms);
                if (shared) --tagged;
                --running;
                return {};
            },
            tag);
    }
    EXPECT_TRUE(tasks.finish().first_failure);
    EXPECT_LE(most, 3);
    // Six of the twelve tasks carry the tag, so exactly 1 shows that they ran but never together.
    EXPECT_EQ(most_tagged, 1);
}

}  // namespace
