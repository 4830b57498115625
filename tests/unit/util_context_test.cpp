/*
 * Checks how contexts end, by cancellation or by deadline, and how that end reaches derived
 * contexts, callbacks and blocked waiters. Copies of a context or an event share one state, which
 * lets a helper thread end what the test thread waits on. Timing checks leave slack: lower bounds
 * sit a little under the requested wait, and upper bounds of 2 s stay far below the 5 s limits, so
 * a missed wake-up shows as a failure.
 */
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEndsAndIgnoresCancel) {
  Context background = Context::background();
  background.cancel();
  EXPECT_FALSE(background.done());
  EXPECT_FALSE(background.err().has_value());
  EXPECT_FALSE(background.wait_for(10ms));
}

// The grandchild ends through its cancelled parent long before its own hour is up, so its error is
// canceled and not deadline_exceeded.
TEST(Context, CancelEndsContextAndItsChildrenButNotItsParent) {
  Context parent = Context::background().with_cancel();
  Context child = parent.with_cancel();
  Context grandchild = child.with_timeout(1h);
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->is(ErrorKind::canceled));
}

TEST(Context, DeadlineEndsContextWithDeadlineError) {
  auto start = Clock::now();
  Context ctx = Context::background().with_timeout(30ms);
  ctx.wait();
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 2s);
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::deadline_exceeded));
}

// A child cannot outlast its parent: of 20 ms and one hour, the earlier deadline is taken.
TEST(Context, ChildKeepsEarlierParentDeadline) {
  Context parent = Context::background().with_timeout(20ms);
  Context child = parent.with_timeout(1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  child.wait();
  EXPECT_TRUE(child.err()->is(ErrorKind::deadline_exceeded));
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  Context ctx = Context::background().with_deadline(Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::deadline_exceeded));
}

TEST(Context, DerivedFromEndedContextStartsEnded) {
  Context parent = Context::background().with_cancel();
  parent.cancel();
  Context child = parent.with_timeout(1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(ErrorKind::canceled));
}

// The second cancel adds no call, so the count stays at 1. A callback registered after the end
// runs inside on_done itself, so 2 can be read without waiting. The subscription is held in a
// variable because dropping it would unregister the callback.
TEST(Context, CallbacksRunOnceOnEndAndAtOnceWhenAlreadyEnded) {
  Context ctx = Context::background().with_cancel();
  std::atomic<int> calls{0};
  Subscription first = ctx.on_done([&] { ++calls; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  Subscription late = ctx.on_done([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DroppedSubscriptionDoesNotRun) {
  Context ctx = Context::background().with_cancel();
  std::atomic<int> calls{0};
  {
    // Destroyed at the closing brace, before the cancel, so the count stays 0.
    Subscription sub = ctx.on_done([&] { ++calls; });
  }
  ctx.cancel();
  EXPECT_EQ(calls.load(), 0);
}

// A waiter is woken by the cancellation itself, not by the end of its own limit: the
// wait must end far sooner than that limit.
TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  Context ctx = Context::background().with_cancel();
  auto start = Clock::now();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.wait_for(5s));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Event, WaitAnyReturnsTheFirstSetEventOrTimeout) {
  Event a;
  Event b;
  auto start = Clock::now();
  EXPECT_EQ(wait_any({a, b}, Clock::now() + 20ms), -1);
  EXPECT_GE(Clock::now() - start, 15ms);
  std::jthread setter([b] {
    std::this_thread::sleep_for(10ms);
    b.set();
  });
  auto waited_from = Clock::now();
  EXPECT_EQ(wait_any({a, b}, Clock::now() + 5s), 1);
  EXPECT_LT(Clock::now() - waited_from, 2s);
  // Event b is still set from before, so both are set now and the lower index, 0, is returned.
  a.set();
  EXPECT_EQ(wait_any({a, b}), 0);
}

TEST(Event, WaitAnyWakesOnContextEnd) {
  Event never;
  auto start = Clock::now();
  Context ctx = Context::background().with_timeout(10ms);
  EXPECT_EQ(wait_any({never, ctx.done_event()}, Clock::now() + 5s), 1);
  EXPECT_LT(Clock::now() - start, 2s) << "woken by the context, not by the 5 s limit";
  Context cancelled = Context::background().with_cancel();
  std::jthread canceller([cancelled] {
    std::this_thread::sleep_for(20ms);
    cancelled.cancel();
  });
  start = Clock::now();
  EXPECT_EQ(wait_any({never, cancelled.done_event()}, Clock::now() + 5s), 1);
  EXPECT_LT(Clock::now() - start, 2s) << "woken by the cancellation, not by the 5 s limit";
}

TEST(Event, SetIsIdempotentAndVisibleToAllWaiters) {
  Event event;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      event.wait();
      ++woken;
    });
  }
  EXPECT_TRUE(event.set());
  EXPECT_FALSE(event.set());
  // Destroying a jthread joins it, so all four increments are done before the count is read. A
  // waiter that starts only after set still passes, as the event stays set.
  waiters.clear();
  EXPECT_EQ(woken.load(), 4);
}

// The root is never cancelled, so each child ends by its own deadline, 50 to 249 microseconds
// away. Four threads with 200 children each give 800, and a single lost wake-up would hang the
// test.
TEST(Context, ManyConcurrentDerivedContextsEndCleanly) {
  Context root = Context::background().with_cancel();
  std::vector<std::jthread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Context child = root.with_timeout(std::chrono::microseconds(50 + i));
        child.wait();
        ++ended;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ended.load(), 800);
}

}  // namespace
}  // namespace kestrova
