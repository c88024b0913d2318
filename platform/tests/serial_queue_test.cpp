/*
 * Checks that a serial queue runs its items singly and in order, and that a separate helper moves
 * a task off the calling thread. The first two tests let items write plain variables without a
 * lock, then call sync before reading them from the test's thread. Shutdown is checked last for
 * the queue, with items still waiting.
 */
#include "dispatch/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "dispatch/async_task.h"

namespace pavrel::dispatch {
namespace {

TEST(SerialQueue, RunsItemsOneAtATimeInSubmitOrder) {
  SerialQueue queue("com.pavrel.test");
  std::vector<int> order;  // touched only on the queue
  std::atomic<int> running{0};
  bool overlapped = false;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        queue.async([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          // Encodes submitter and item in one number: thread 3's item 499 becomes 3499, split
          // again below by / 1000 and % 1000.
          order.push_back(t * 1000 + i);
          running.fetch_sub(1);
        });
      }
    });
  }
  // Joining first guarantees that every item has been submitted before the empty sync, which then
  // returns only after all 2000 have run.
  for (auto& s : submitters) s.join();
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 2000u);
  // Each submitter's items keep their order.
  std::vector<int> last(4, -1);
  for (int value : order) {
    EXPECT_GT(value % 1000, last[value / 1000]);
    last[value / 1000] = value % 1000;
  }
  EXPECT_EQ(queue.label(), "com.pavrel.test");
}

TEST(SerialQueue, SyncWaitsForEverythingBeforeIt) {
  SerialQueue queue("q");
  int value = 0;
  for (int i = 0; i < 100; ++i) queue.async([&] { ++value; });
  bool onQueue = false;
  queue.sync([&] { onQueue = queue.isCurrent(); });
  EXPECT_EQ(value, 100);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, ShutdownFinishesTheRunningItemAndDropsTheRest) {
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  {
    SerialQueue queue("q");
    queue.async([&] {
      started = true;
      // Keeps this item busy while the ten behind it are queued and shutdown is called.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ran;
    });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    while (!started) std::this_thread::yield();
    queue.shutdown();
    // Shutdown has waited for the running item, so its increment is already visible here.
    EXPECT_EQ(ran, 1);
    queue.async([&] { ++ran; });  // ignored once shut down
    queue.sync([&] { ++ran; });   // returns rather than hanging
  }
  EXPECT_EQ(ran, 1);
}

TEST(AsyncTask, RunsOnAnotherThread) {
  std::promise<std::thread::id> where;
  auto id = where.get_future();
  runAsyncTask([&] { where.set_value(std::this_thread::get_id()); });
  // The get blocks until the task has stored its thread id.
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace pavrel::dispatch
