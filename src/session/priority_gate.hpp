// Who goes first at the translator. A current cue (one the viewer sees now) runs at
// once; a look-ahead call (a cue asked for before it shows, or a call nobody waits for
// any more) is background work that runs while no current call needs the translator
// more than it does.
//
// A current call cuts a running background call short only when that pays:
// - the current call can be answered before its line ends (by the latency measured of
//   recent calls), and could not be if it waited for the background call;
// - the background call's line does not show before the current call would be
//   answered;
// - the background call was cut fewer than kMaxCuts times (a cut loses its decoding,
//   and a call that is cut again and again never finishes).
// A background call waits, before it starts, while a running current call would cut it
// by the same rules, and while `background_places` background calls run (the server's
// work for lines nobody sees now is bounded, so that it never slows every line down); a
// cut call waits again and then starts over. Before anything is
// measured, the longest-running call tells how long calls take at least, and with no
// call running either, current calls go first as far as the cut bound allows.
//
// A call's priority follows its callers: a background call becomes current when a
// current caller joins it (promote) and background again when its last current caller
// leaves (demote), whether it waits or runs.
//
// Safe for concurrent use; `mu_` is held only for the gate's bookkeeping, never while a
// call runs or waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/contract.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace kestrova::session {

class PriorityGate {
 public:
  // What the gate knows of the line a call translates.
  struct Line {
    std::optional<Clock::time_point> shows_at;  // a line asked for ahead: when it shows
    std::optional<Clock::time_point> ends_at;   // a current line: when it stops showing
  };
  enum class Priority { current, background };

  // How many times a background call may be cut short; after that it runs to its end.
  static constexpr int kMaxCuts = 2;
  // How many recent successful calls the expected latency is the median of.
  static constexpr std::size_t kLatencySamples = 8;

  class Call;
  // A call's place at the gate, from enter() until the last copy goes.
  using Ticket = std::shared_ptr<Call>;

  // `background_places`: how many background calls may run at once (at least one).
  explicit PriorityGate(int background_places = 2)
      : background_places_(background_places < 1 ? 1 : background_places) {}
  PriorityGate(const PriorityGate&) = delete;
  PriorityGate& operator=(const PriorityGate&) = delete;

  Ticket enter(Priority priority, Line line);

  // Runs `attempt` for the call when the rules let it, under a context derived from
  // `ctx` that a cut ends, and again after each cut (at most kMaxCuts cuts). Returns the
  // last attempt's result, or `ctx`'s error when it ends while the call waits.
  Result<runtime::TranslateResult> run(
      const Ticket& ticket, const Context& ctx,
      const std::function<Result<runtime::TranslateResult>(const Context&)>& attempt);

  // Whether the call's translator runs now (not waiting for its turn, not ended).
  bool running(const Ticket& ticket);

  // A current caller joined the call (its line, when known, ends at `ends_at`).
  void promote(const Ticket& ticket, std::optional<Clock::time_point> ends_at);
  // The call's last current caller left: it is background work again.
  void demote(const Ticket& ticket);

  // The median duration of the last successful calls; before the first, how long the
  // longest-running call has run; nothing when no call runs either.
  std::optional<Duration> expected_latency();

  // For tests: how many current calls run now, how many times calls were cut, and a
  // measured duration added by hand.
  int current_calls();
  int cuts();
  void add_latency_sample(Duration duration);

 private:
  enum class State { waiting, running, done };
  // Whether a current call (answered at `answered_at` if it ran now) should cut, or
  // keep from starting, a background call that started (or would start) at `started`.
  bool should_cut(const Call& current, const Call& background, Clock::time_point now,
                  Clock::time_point background_started) const;
  // Whether the background call may start now (under mu_).
  bool may_start(const Call& background, Clock::time_point now) const;
  // Wakes every waiting call to look again (under mu_).
  void wake_waiting();
  struct Latency {
    std::optional<Duration> value;
    bool measured = false;  // from answers; otherwise a lower bound from a running call
  };
  Latency latency_locked() const;
  void add_sample_locked(Duration duration);

  const int background_places_;
  std::mutex mu_;  // guards everything below and every Call's fields
  std::list<Call*> calls_;
  std::vector<Duration> samples_;  // the latest successful durations, oldest first
  int cuts_ = 0;
  Event changed_;  // set when a waiting call should look again (a new one each time)
};

class PriorityGate::Call {
 public:
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  friend class PriorityGate;
  Call(PriorityGate& gate, Priority priority, Line line)
      : gate_(gate), priority_(priority), line_(line) {}

  PriorityGate& gate_;
  Priority priority_;
  Line line_;
  State state_ = State::waiting;
  int cuts_ = 0;
  bool cut_ = false;  // the running attempt was cut short
  Clock::time_point started_{};
  std::optional<Context> attempt_;  // the running attempt's context
  Event promoted_;                  // set when it becomes current while waiting
  std::list<Call*>::iterator self_;
};

}  // namespace kestrova::session
