// The pending-call queue: many producers, one consumer, nothing lost or reordered per producer, and a closed
// queue that refuses (and releases) what is pushed.
#include "spacetimedb/pending_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using spacetimedb::PendingQueue;

TEST(PendingQueue, ProducersKeepTheirOrderAndNothingIsLost) {
  constexpr int producers = 4, pushes = 5000;
  PendingQueue<std::pair<int, int>> queue;
  std::atomic<int> running{producers};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Takes p by value, since the loop changes it while the threads run; the queue and the counter
    // are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, p] {
      for (int i = 0; i < pushes; ++i) EXPECT_TRUE(queue.push({p, i}));
      --running;
    });
  }
  // The value due next from each producer: (0,0), (1,0), (0,1) passes, as producers may
  // interleave, but (0,1) before (0,0) fails.
  std::vector<int> next(producers, 0);
  int received = 0;
  while (received < producers * pushes) {
    for (auto [p, i] : queue.take_all()) {
      EXPECT_EQ(i, next[p]) << "producer " << p;
      // Continues from what arrived, so that one gap is reported once and not again for each later
      // value.
      next[p] = i + 1;
      ++received;
    }
    if (running == 0 && received < producers * pushes) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(PendingQueue, AClosedQueueRefusesAndReleases) {
  PendingQueue<std::shared_ptr<int>> queue;
  auto first = std::make_shared<int>(1);
  ASSERT_TRUE(queue.push(first));
  auto left = queue.close_and_take();
  ASSERT_EQ(left.size(), 1u);
  // `left` still shares ownership with `first`; only without it can the count be 1.
  left.clear();
  EXPECT_EQ(first.use_count(), 1) << "what was left is handed back, not kept";
  auto late = std::make_shared<int>(2);
  EXPECT_FALSE(queue.push(late));
  EXPECT_EQ(late.use_count(), 1) << "a refused value is released at once";
  EXPECT_TRUE(queue.take_all().empty());
  EXPECT_TRUE(queue.is_closed());
}
