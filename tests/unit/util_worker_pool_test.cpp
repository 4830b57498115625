// The bounded worker pool: how much it takes, that nothing taken is dropped, and that
// idle threads end.
#include "util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/context.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Polls a count that has no event of its own (threads ending), for a bounded time.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(WorkerPool, TakesThreadsPlusQueueThenRefusesAndRunsEverythingTaken) {
  Event release;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, 3);
    auto job = [&] {
      release.wait();
      ++ran;
    };
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(pool.submit(job)) << i;
    }
    EXPECT_FALSE(pool.submit(job));  // two running (or about to), three waiting: full
    EXPECT_EQ(pool.threads(), 2u);
    release.set();
    // Destroying the pool runs what is queued, then joins.
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPool, IdleThreadsEndAndNewWorkStartsThemAgain) {
  Event release;
  std::atomic<int> ran{0};
  WorkerPool pool(3, 0, 50ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      release.wait();
      ++ran;
    }));
  }
  EXPECT_EQ(pool.threads(), 3u);
  release.set();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(ran.load(), 3);
  Event done;
  // (A copy: the job may still be in set() when the test's own copy goes.)
  ASSERT_TRUE(pool.submit([done] { done.set(); }));
  EXPECT_TRUE(done.wait_for(5s));
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace kestrova
