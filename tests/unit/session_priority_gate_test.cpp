#include "session/priority_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova::session {
namespace {

using namespace std::chrono_literals;
using Priority = PriorityGate::Priority;

// An attempt that runs until it is released or its context ends (a cut), and counts
// how many times it started.
class HeldAttempt {
 public:
  Result<runtime::TranslateResult> operator()(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      ++attempts_;
    }
    changed_.notify_all();
    // The context's end first: an attempt cut short and released at about the same
    // time was cut short.
    if (wait_any({ctx.done_event(), release_}) == 0) {
      return fail(*ctx.err());
    }
    return runtime::TranslateResult{.Translation = "done"};
  }
  // Waits until the attempt has started `n` times.
  bool wait_attempts(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return attempts_ >= n; });
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  void release() { release_.set(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int attempts_ = 0;
  Event release_;
};

Result<runtime::TranslateResult> at_once(const Context&) {
  return runtime::TranslateResult{.Translation = "now"};
}

std::optional<Clock::time_point> in(std::optional<Duration> from_now) {
  if (!from_now) {
    return std::nullopt;
  }
  return Clock::now() + *from_now;
}

// Whether a current line cuts a running look-ahead call short, by what is known of the
// two lines and of how long calls take.
TEST(PriorityGate, ACurrentLineCutsLookAheadShortOnlyWhenThatPays) {
  struct Case {
    std::string name;
    std::optional<Duration> latency;
    std::optional<Duration> current_ends_in;
    std::optional<Duration> ahead_shows_in;
    bool cut;
  };
  const Case cases[] = {
      {"nothing measured yet: the current line first", std::nullopt, 15s, 60s, true},
      {"nothing measured, but the look-ahead call has run longer than the current line has "
       "left",
       std::nullopt, 0s, 60s, false},
      {"no line times given (a file, the HTTP API)", 10s, std::nullopt, std::nullopt, true},
      {"the current line is answered in time only with the cut", 10s, 15s, 60s, true},
      {"the current line ends before it could be answered", 10s, 5s, 60s, false},
      {"the look-ahead line shows before the current one is answered", 10s, 15s, 5s, false},
      {"the current line is answered in time after the look-ahead call", 10s, 60s, 90s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PriorityGate gate;
    if (c.latency) {
      gate.add_latency_sample(*c.latency);
    }
    HeldAttempt held;
    auto ahead_ticket = gate.enter(Priority::background, {.shows_at = in(c.ahead_shows_in)});
    auto ahead = std::async(std::launch::async, [&] {
      return gate.run(ahead_ticket, Context::background(), std::ref(held));
    });
    ASSERT_TRUE(held.wait_attempts(1));
    auto current_ticket = gate.enter(Priority::current, {.ends_at = in(c.current_ends_in)});
    ASSERT_TRUE(gate.run(current_ticket, Context::background(), at_once));
    // The decision is taken before the current call runs (the call cut short may have
    // started over since).
    EXPECT_EQ(gate.cuts(), c.cut ? 1 : 0);
    held.release();
    ASSERT_TRUE(ahead.get());
    EXPECT_EQ(held.attempts(), c.cut ? 2 : 1);
    EXPECT_EQ(gate.cuts(), c.cut ? 1 : 0);
  }
}

// A call cut short starts over after the current call, and is cut at most kMaxCuts
// times: after that it runs to its end whatever comes.
TEST(PriorityGate, CutsAreBounded) {
  PriorityGate gate;
  HeldAttempt held;
  auto ahead_ticket = gate.enter(Priority::background, {});
  auto ahead = std::async(std::launch::async, [&] {
    return gate.run(ahead_ticket, Context::background(), std::ref(held));
  });
  for (int round = 1; round <= PriorityGate::kMaxCuts + 1; ++round) {
    ASSERT_TRUE(held.wait_attempts(round)) << round;
    auto current = gate.enter(Priority::current, {});
    ASSERT_TRUE(gate.run(current, Context::background(), at_once));
    EXPECT_EQ(gate.cuts(), std::min(round, PriorityGate::kMaxCuts)) << round;
  }
  held.release();
  ASSERT_TRUE(ahead.get());
  EXPECT_EQ(held.attempts(), PriorityGate::kMaxCuts + 1);
  EXPECT_EQ(gate.cuts(), PriorityGate::kMaxCuts);
}

// A promoted call is current (never cut) until it is demoted; then it is background
// work that a current line may cut again.
TEST(PriorityGate, APromotedCallIsCurrentUntilDemoted) {
  PriorityGate gate;
  HeldAttempt held;
  auto ticket = gate.enter(Priority::background, {});
  auto call = std::async(std::launch::async,
                         [&] { return gate.run(ticket, Context::background(), std::ref(held)); });
  ASSERT_TRUE(held.wait_attempts(1));
  gate.promote(ticket, std::nullopt);
  EXPECT_EQ(gate.current_calls(), 1);
  ASSERT_TRUE(gate.run(gate.enter(Priority::current, {}), Context::background(), at_once));
  EXPECT_EQ(gate.cuts(), 0);
  gate.demote(ticket);
  EXPECT_EQ(gate.current_calls(), 0);
  ASSERT_TRUE(gate.run(gate.enter(Priority::current, {}), Context::background(), at_once));
  EXPECT_EQ(gate.cuts(), 1);
  ASSERT_TRUE(held.wait_attempts(2));
  held.release();
  ASSERT_TRUE(call.get());
  EXPECT_EQ(held.attempts(), 2);
}

// A look-ahead call waits, before it starts, while a current call runs that would cut
// it, and does not wait for one that would not; its caller's end ends the wait.
TEST(PriorityGate, LookAheadWaitsOnlyForACurrentCallThatWouldCutIt) {
  PriorityGate gate;
  gate.add_latency_sample(10s);
  HeldAttempt current;
  auto current_ticket = gate.enter(Priority::current, {.ends_at = Clock::now() + 15s});
  auto running = std::async(std::launch::async, [&] {
    return gate.run(current_ticket, Context::background(), std::ref(current));
  });
  ASSERT_TRUE(current.wait_attempts(1));
  // A line that shows soon is not held up by it.
  auto soon = gate.enter(Priority::background, {.shows_at = Clock::now() + 2s});
  ASSERT_TRUE(gate.run(soon, Context::background(), at_once));
  // A line far ahead waits, until its caller gives up.
  auto later = gate.enter(Priority::background, {.shows_at = Clock::now() + 60s});
  Context caller = Context::background().with_timeout(100ms);
  auto waited = gate.run(later, caller, at_once);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(ErrorKind::deadline_exceeded));
  current.release();
  ASSERT_TRUE(running.get());
  EXPECT_EQ(gate.cuts(), 0);
}

// Background work (look-ahead, and calls kept after their callers left) runs in a
// bounded number of places; current calls never wait for one.
TEST(PriorityGate, BackgroundWorkRunsInItsPlaces) {
  PriorityGate gate(1);
  HeldAttempt first;
  auto first_ticket = gate.enter(Priority::background, {});
  auto running = std::async(std::launch::async, [&] {
    return gate.run(first_ticket, Context::background(), std::ref(first));
  });
  ASSERT_TRUE(first.wait_attempts(1));
  HeldAttempt second;
  auto second_ticket = gate.enter(Priority::background, {});
  auto waiting = std::async(std::launch::async, [&] {
    return gate.run(second_ticket, Context::background(), std::ref(second));
  });
  EXPECT_FALSE(gate.running(second_ticket));
  // A current call runs beside them (it cannot be answered before its line ends, so it
  // cuts nothing).
  gate.add_latency_sample(10s);
  auto current = gate.enter(Priority::current, {.ends_at = Clock::now() + 1s});
  ASSERT_TRUE(gate.run(current, Context::background(), at_once));
  EXPECT_EQ(second.attempts(), 0);
  first.release();
  ASSERT_TRUE(running.get());
  ASSERT_TRUE(second.wait_attempts(1));
  second.release();
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(gate.cuts(), 0);
}

}  // namespace
}  // namespace kestrova::session
