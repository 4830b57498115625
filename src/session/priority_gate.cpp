#include "session/priority_gate.hpp"

#include <algorithm>

namespace kestrova::session {

PriorityGate::Call::~Call() {
  std::lock_guard lock(gate_.mu_);
  if (state_ != State::done) {
    gate_.calls_.erase(self_);
    gate_.wake_waiting();
  }
}

PriorityGate::Ticket PriorityGate::enter(Priority priority, Line line) {
  Ticket call(new Call(*this, priority, line));
  std::lock_guard lock(mu_);
  calls_.push_back(call.get());
  call->self_ = std::prev(calls_.end());
  return call;
}

void PriorityGate::wake_waiting() {
  changed_.set();
  changed_ = Event();
}

PriorityGate::Latency PriorityGate::latency_locked() const {
  if (samples_.empty()) {
    // Before the first answer, a call that has run this long without one says that
    // calls take at least that long.
    Latency bound{.measured = false};
    const Clock::time_point now = Clock::now();
    for (const Call* call : calls_) {
      if (call->state_ == State::running && (!bound.value || now - call->started_ > *bound.value)) {
        bound.value = now - call->started_;
      }
    }
    return bound;
  }
  std::vector<Duration> sorted = samples_;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  return {.value = sorted[sorted.size() / 2], .measured = true};
}

std::optional<Duration> PriorityGate::expected_latency() {
  std::lock_guard lock(mu_);
  return latency_locked().value;
}

bool PriorityGate::should_cut(const Call& current, const Call& background, Clock::time_point now,
                              Clock::time_point background_started) const {
  if (background.cuts_ >= kMaxCuts) {
    return false;
  }
  const Latency latency = latency_locked();
  if (!latency.value) {
    return true;  // nothing known yet: the viewer's line first
  }
  const Clock::time_point answered = now + *latency.value;
  // A current line that ends before it could be answered gains nothing from the cut.
  if (current.line_.ends_at && answered > *current.line_.ends_at) {
    return false;
  }
  // A line asked for ahead that shows before the current one would be answered is the
  // more urgent of the two.
  if (background.line_.shows_at && *background.line_.shows_at < answered) {
    return false;
  }
  // The current line is answered in time even after the background call (when calls
  // were measured: a bound says nothing of when the background call ends).
  if (latency.measured && current.line_.ends_at &&
      std::max(now, background_started + *latency.value) + *latency.value <=
          *current.line_.ends_at) {
    return false;
  }
  return true;
}

bool PriorityGate::may_start(const Call& background, Clock::time_point now) const {
  int running_background = 0;
  for (const Call* other : calls_) {
    running_background +=
        other->priority_ == Priority::background && other->state_ == State::running ? 1 : 0;
  }
  if (running_background >= background_places_) {
    return false;
  }
  for (const Call* other : calls_) {
    if (other->priority_ == Priority::current && other->state_ == State::running &&
        should_cut(*other, background, now, now)) {
      return false;
    }
  }
  return true;
}

Result<runtime::TranslateResult> PriorityGate::run(
    const Ticket& ticket, const Context& ctx,
    const std::function<Result<runtime::TranslateResult>(const Context&)>& attempt) {
  Call& call = *ticket;
  while (true) {
    std::vector<Context> cut;
    std::optional<Context> scope;
    Event changed;
    Event promoted;
    {
      std::lock_guard lock(mu_);
      if (ctx.done()) {
        // Given up before its turn came (or between two attempts): nothing starts.
        call.state_ = State::done;
        calls_.erase(call.self_);
        wake_waiting();
        return fail(*ctx.err());
      }
      const Clock::time_point now = Clock::now();
      if (call.priority_ == Priority::current || may_start(call, now)) {
        call.state_ = State::running;
        call.cut_ = false;
        call.started_ = now;
        scope = ctx.with_cancel();
        call.attempt_ = scope;
        if (call.priority_ == Priority::current) {
          for (Call* other : calls_) {
            if (other->priority_ == Priority::background && other->state_ == State::running &&
                !other->cut_ && should_cut(call, *other, now, other->started_)) {
              other->cut_ = true;
              ++other->cuts_;
              ++cuts_;
              cut.push_back(*other->attempt_);
            }
          }
        }
      } else {
        changed = changed_;
        promoted = call.promoted_;
      }
    }
    // Outside the lock: cancelling runs the contexts' callbacks.
    for (const Context& other : cut) {
      other.cancel();
    }
    if (!scope) {
      if (wait_any({changed, promoted, ctx.done_event()}) == 2) {
        std::lock_guard lock(mu_);
        call.state_ = State::done;
        calls_.erase(call.self_);
        return fail(*ctx.err());
      }
      continue;
    }
    Result<runtime::TranslateResult> outcome = attempt(*scope);
    scope->cancel();
    std::lock_guard lock(mu_);
    const bool was_cut = call.cut_;
    call.attempt_.reset();
    call.cut_ = false;
    if (!outcome && was_cut && !ctx.done()) {
      // Cut short by a current call: it waits for its turn again.
      call.state_ = State::waiting;
      wake_waiting();
      continue;
    }
    if (outcome) {
      add_sample_locked(Clock::now() - call.started_);
    }
    call.state_ = State::done;
    calls_.erase(call.self_);
    wake_waiting();
    return outcome;
  }
}

bool PriorityGate::running(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  return ticket->state_ == State::running;
}

void PriorityGate::promote(const Ticket& ticket, std::optional<Clock::time_point> ends_at) {
  std::lock_guard lock(mu_);
  Call& call = *ticket;
  if (call.state_ == State::done || call.priority_ == Priority::current) {
    return;
  }
  call.priority_ = Priority::current;
  if (ends_at) {
    call.line_.ends_at = ends_at;
  }
  call.promoted_.set();
}

void PriorityGate::demote(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Call& call = *ticket;
  if (call.state_ == State::done || call.priority_ == Priority::background) {
    return;
  }
  call.priority_ = Priority::background;
  call.promoted_ = Event();
  wake_waiting();
}

int PriorityGate::current_calls() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [](const Call* call) {
    return call->priority_ == Priority::current && call->state_ == State::running;
  }));
}

void PriorityGate::add_sample_locked(Duration duration) {
  samples_.push_back(duration);
  if (samples_.size() > kLatencySamples) {
    samples_.erase(samples_.begin());
  }
}

void PriorityGate::add_latency_sample(Duration duration) {
  std::lock_guard lock(mu_);
  add_sample_locked(duration);
}

int PriorityGate::cuts() {
  std::lock_guard lock(mu_);
  return cuts_;
}

}  // namespace kestrova::session
