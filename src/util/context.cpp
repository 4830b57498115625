/*
 * Carries cancellation and deadlines through a tree of contexts, built on one-shot events.
 * Whatever ends a context goes through ContextState::end, which records the first reason and fires
 * the event; callbacks subscribed on it then end the children. Deadlines wait in one ordered map
 * served by a single thread. Callbacks run with no event or timer lock held, so they may use
 * events and contexts freely. Links between parents, children and the timer are weak, so none of
 * them keeps a context alive.
 */
#include "util/context.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova {
namespace detail {

struct EventState {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool is_set = false;
  // Starts at 1 because 0 stands for no registration.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;

  // Only the first call gets true. The callbacks are swapped out under the lock and run after it,
  // so they can subscribe or unsubscribe here without deadlock. An unsubscribe that arrives after
  // the swap no longer stops its callback, so a callback must own, or hold weakly, what it
  // touches.
  bool fire() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (is_set) {
        return false;
      }
      is_set = true;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, callback] : run) {
      callback();
    }
    return true;
  }

  // Registers a callback; returns 0 when the event was already set (the callback has
  // then run on this thread).
  std::uint64_t subscribe(std::function<void()> callback) {
    {
      std::lock_guard lock(mu);
      if (!is_set) {
        std::uint64_t id = next_id++;
        callbacks.emplace_back(id, std::move(callback));
        return id;
      }
    }
    callback();
    return 0;
  }

  void unsubscribe(std::uint64_t id) {
    std::function<void()> removed;  // destroyed outside the lock
    // Locals are destroyed in reverse order, so this lock is released before the removed callback
    // goes; its captures may have destructors that lock mu again.
    std::lock_guard lock(mu);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        removed = std::move(it->second);
        callbacks.erase(it);
        break;
      }
    }
  }

  bool wait_until(std::optional<Clock::time_point> deadline) const {
    std::unique_lock lock(mu);
    if (!deadline) {
      cv.wait(lock, [&] { return is_set; });
      return true;
    }
    return cv.wait_until(lock, *deadline, [&] { return is_set; });
  }
};

// Fires the deadlines of contexts: one thread for the whole process. The timer is
// never destroyed: a context may be created or released by a thread that is still
// finishing while the process exits, after static objects have been destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* const timer = new DeadlineTimer();
    return *timer;
  }

  // Starts the timer's thread unless it runs; when no thread can be started now (a
  // process limit), says why, and a later deadline tries again.
  Result<void> start() {
    std::lock_guard lock(mu_);
    int failure = start_locked();
    if (failure != 0) {
      return fail(Error::from_errno(failure, "start the deadline timer"));
    }
    return {};
  }

  std::uint64_t add(Clock::time_point when, std::weak_ptr<ContextState> context);
  // The thread is not woken: it wakes at the removed deadline, looks at the map again and sleeps
  // on. Removing an entry that has already fired does nothing.
  void remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase({when, id});
  }

 private:
  DeadlineTimer() = default;
  // 0 once the thread runs, else the system's error number.
  int start_locked() {
    if (started_) {
      return 0;
    }
    try {
      // The thread runs for the life of the process, as the timer does.
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      // A code of 0 would read as success to the callers, hence the substitute.
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    return 0;
  }
  [[noreturn]] void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  // Ordered by deadline, then by id, so contexts with the same deadline keep separate entries.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<ContextState>> entries_;
  bool started_ = false;
};

struct ContextState {
  EventState event;
  std::optional<Error> err;  // written once, under event.mu, before the event fires
  std::optional<Clock::time_point> deadline;
  bool cancellable = true;
  std::uint64_t timer_id = 0;
  Subscription parent_subscription;

  void end(Error why) {
    {
      std::lock_guard lock(event.mu);
      // err is tested too, because another thread may have set it and not yet reached fire;
      // without that a second reason could replace the first. The lock ends before fire, which
      // takes it again.
      if (event.is_set || err) {
        return;
      }
      err = std::move(why);
    }
    event.fire();
  }

  ~ContextState() {
    if (timer_id != 0) {
      DeadlineTimer::instance().remove(*deadline, timer_id);
    }
  }
};

std::uint64_t DeadlineTimer::add(Clock::time_point when, std::weak_ptr<ContextState> context) {
  std::uint64_t id;
  bool nearest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto [it, inserted] = entries_.emplace(std::make_pair(when, id), std::move(context));
    // With deadlines at 5 s and 9 s waiting, one at 3 s comes first and wakes the thread, one at 7
    // s does not. The first entry of an empty map also counts as nearest.
    nearest = it == entries_.begin();
    (void)start_locked();
  }
  // The timer thread sleeps until the nearest deadline; only a nearer one wakes it.
  if (nearest) {
    cv_.notify_all();
  }
  return id;
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (entries_.empty()) {
      cv_.wait(lock, [&] { return !entries_.empty(); });
      continue;
    }
    auto first = entries_.begin();
    // A copy, since the wait below releases the lock and the entry may be erased meanwhile.
    const auto key = first->first;
    if (Clock::now() < key.first) {
      // Wakes early when the nearest deadline changes.
      cv_.wait_until(lock, key.first,
                     [&] { return entries_.empty() || entries_.begin()->first != key; });
      continue;
    }
    // Taken out before unlocking, as the map may change from then on. The lock must be off for
    // end, whose callbacks may add or remove deadlines, and for the release of context: if that
    // was the last reference, its destructor calls remove, which locks mu_.
    std::weak_ptr<ContextState> weak = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    if (auto context = weak.lock()) {
      context->end(deadline_exceeded_error());
    }
    lock.lock();
  }
}

}  // namespace detail

Result<void> start_deadline_timer() {
  return detail::DeadlineTimer::instance().start();
}

using detail::ContextState;
using detail::EventState;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old registration goes first; otherwise its callback would stay on the event with nobody
    // holding its id.
    reset();
    event_ = std::move(other.event_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  if (id_ != 0) {
    if (auto event = event_.lock()) {
      event->unsubscribe(id_);
    }
    id_ = 0;
  }
  event_.reset();
}

Event::Event() : state_(std::make_shared<EventState>()) {}

bool Event::set() const {
  return state_->fire();
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->is_set;
}

void Event::wait() const {
  state_->wait_until(std::nullopt);
}

bool Event::wait_until(Clock::time_point deadline) const {
  return state_->wait_until(deadline);
}

Subscription Event::on_set(std::function<void()> callback) const {
  std::uint64_t id = state_->subscribe(std::move(callback));
  return Subscription(state_, id);
}

// Returns the lowest index among the set events, which need not be the one set first, or -1 when
// the deadline passes. An empty list without a deadline waits for ever.
int wait_any(std::initializer_list<Event> events, std::optional<Clock::time_point> deadline) {
  auto first_set = [&]() -> int {
    int index = 0;
    for (const Event& event : events) {
      if (event.is_set()) {
        return index;
      }
      ++index;
    }
    return -1;
  };
  if (int index = first_set(); index >= 0) {
    return index;
  }
  Event any;
  std::vector<Subscription> subscriptions;
  subscriptions.reserve(events.size());
  for (const Event& event : events) {
    // An event set since the first look runs its callback at once, so no wake-up is lost. The copy
    // of any shares its state, which stays valid for a callback that runs after this function has
    // returned.
    subscriptions.push_back(event.on_set([any] { any.set(); }));
  }
  if (deadline) {
    any.wait_until(*deadline);
  } else {
    any.wait();
  }
  return first_set();
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = [] {
    auto state = std::make_shared<ContextState>();
    state->cancellable = false;
    return state;
  }();
  return Context(root);
}

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<ContextState>();
  child->deadline = state_->deadline;
  // The earlier deadline wins: under a parent ending at 10 s, asking for 30 s gives 10 s and
  // asking for 4 s gives 4 s. Since the child holds its own copy, the deadline still applies once
  // the parent is gone.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> parent = state_;
  std::shared_ptr<EventState> parent_event(state_, &state_->event);
  // With a parent that has already ended, this runs immediately and the child is born ended.
  // Reading the parent's err needs no lock here: it was written before the event fired and does
  // not change again.
  child->parent_subscription = Subscription(parent_event, parent_event->subscribe([weak, parent] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) {
      c->end(p->err.value_or(canceled_error()));
    }
  }));
  bool ended_by_parent;
  {
    // The parent may be ending this child on another thread right now.
    std::lock_guard lock(child->event.mu);
    ended_by_parent = child->event.is_set;
  }
  if (child->deadline && !ended_by_parent) {
    // A deadline already past ends the child on this thread, without the timer.
    if (Clock::now() >= *child->deadline) {
      child->end(deadline_exceeded_error());
    } else {
      child->timer_id = detail::DeadlineTimer::instance().add(*child->deadline, weak);
    }
  }
  return Context(std::move(child));
}

Context Context::with_cancel() const {
  return derive(std::nullopt);
}

Context Context::with_deadline(Clock::time_point deadline) const {
  return derive(deadline);
}

// Ends the descendants too, on the calling thread, before it returns; on the background context it
// does nothing.
void Context::cancel() const {
  if (state_->cancellable) {
    state_->end(canceled_error());
  }
}

bool Context::done() const {
  std::lock_guard lock(state_->event.mu);
  return state_->event.is_set;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->event.mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  // Needs no lock: derive sets it before anyone else can reach the state, and it stays fixed.
  return state_->deadline;
}

void Context::wait() const {
  state_->event.wait_until(std::nullopt);
}

bool Context::wait_until(Clock::time_point deadline) const {
  return state_->event.wait_until(deadline);
}

Event Context::done_event() const {
  // The pointer aims at the event but shares ownership of the whole context state, so the state
  // lives as long as the returned Event does.
  return Event(std::shared_ptr<EventState>(state_, &state_->event));
}

Subscription Context::on_done(std::function<void()> callback) const {
  std::shared_ptr<EventState> event(state_, &state_->event);
  std::uint64_t id = event->subscribe(std::move(callback));
  return Subscription(event, id);
}

}  // namespace kestrova
