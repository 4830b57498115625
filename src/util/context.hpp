// One-shot events and cancellation contexts.
//
// An Event starts unset and is set at most once; any number of threads may wait for
// it, and callbacks registered on it run once when it is set. Copies share the event.
//
// A Context carries cancellation and a deadline down a call tree. A derived context
// ends when its parent ends, when its own deadline passes, or when cancel() is called
// on it; its error then says which (canceled or deadline_exceeded). Every blocking wait
// in the program waits on a context as well, so that it ends promptly when the context
// ends. Contexts are cheap handles; copies share the same state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "util/error.hpp"

namespace kestrova {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct EventState;
struct ContextState;
}  // namespace detail

// Removes a callback from its event when destroyed, unless it has already run.
// Callbacks must only touch state they own (capture shared pointers), because a
// callback that has already started may still be running when the subscription ends.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::EventState> event, std::uint64_t id)
      : event_(std::move(event)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::EventState> event_;
  std::uint64_t id_ = 0;
};

class Event {
 public:
  Event();
  // Sets the event, wakes every waiter and runs the callbacks; later calls do nothing.
  // Returns whether this call set it.
  bool set() const;
  bool is_set() const;
  void wait() const;
  // Waits until the event is set or the time passes; returns whether it is set.
  bool wait_until(Clock::time_point deadline) const;
  bool wait_for(Duration timeout) const { return wait_until(Clock::now() + timeout); }
  // Runs the callback once when the event is set (at once, on this thread, if it is
  // set already). The callback runs on the thread that sets the event.
  [[nodiscard]] Subscription on_set(std::function<void()> callback) const;

 private:
  friend class Context;
  explicit Event(std::shared_ptr<detail::EventState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EventState> state_;
};

// Waits until one of the events is set or the time passes. Returns the index of the
// first event in the list that is set, or -1 when the time passed first.
int wait_any(std::initializer_list<Event> events,
             std::optional<Clock::time_point> deadline = std::nullopt);

// Starts the one thread that ends contexts at their deadlines, which the first
// deadline otherwise starts. Servers call it at start, so that no request has to start
// a thread for it, and fail when it cannot start: without it no deadline would ever
// pass. The error says why ("start the deadline timer: resource temporarily
// unavailable"); a later deadline tries again.
Result<void> start_deadline_timer();

class Context {
 public:
  // A context that never ends.
  static Context background();

  // A derived context that also ends when cancel() is called on it.
  Context with_cancel() const;
  // A derived context that also ends at the deadline (or the parent's, if earlier).
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Duration timeout) const { return with_deadline(Clock::now() + timeout); }

  // Ends this context (and everything derived from it) with the canceled error.
  // Does nothing if it has ended already or if it is the background context.
  void cancel() const;

  bool done() const;
  // Why the context ended; empty while it has not.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  void wait() const;
  // Waits until the context ends or the time passes; returns whether it ended.
  bool wait_until(Clock::time_point deadline) const;
  bool wait_for(Duration timeout) const { return wait_until(Clock::now() + timeout); }

  // The event that is set when the context ends, for waiting on several things at once.
  Event done_event() const;
  // Runs the callback once when the context ends (at once if it has already ended).
  [[nodiscard]] Subscription on_done(std::function<void()> callback) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace kestrova
