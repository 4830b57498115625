// Runs jobs on a bounded set of threads: an idle thread takes the next job, a new
// thread starts (up to `max_threads`) when none is idle, and at most `max_queued` jobs
// wait. A job that cannot be taken (the queue is full, or no thread exists and none can
// be started) is refused, never dropped silently. A thread that has had nothing to do
// for `idle_limit` (when set) ends, so that a burst leaves no threads behind. Destroying
// the pool runs the jobs still queued, then joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrova {

class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::size_t max_queued,
             std::chrono::nanoseconds idle_limit = std::chrono::nanoseconds::zero())
      : max_threads_(max_threads < 1 ? 1 : max_threads),
        max_queued_(max_queued),
        idle_limit_(idle_limit) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      all.splice(all.end(), threads_);
      all.splice(all.end(), retired_);
    }
    work_.notify_all();
    for (std::thread& thread : all) {
      thread.join();
    }
  }

  // Queues the job; false when it was refused.
  bool submit(std::function<void()> job) {
    std::list<std::thread> ended;
    bool taken = submit_locked(std::move(job), ended);
    // Threads that retired have left their loop; joining them takes no waiting.
    for (std::thread& thread : ended) {
      thread.join();
    }
    return taken;
  }

  std::size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  using Threads = std::list<std::thread>;

  bool submit_locked(std::function<void()> job, Threads& ended) {
    std::unique_lock lock(mu_);
    ended.splice(ended.end(), retired_);
    // Room: a job for every thread that is not running one (started or not) and the
    // queue.
    if (stopping_ || jobs_.size() >= (max_threads_ - busy_) + max_queued_) {
      return false;
    }
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
      lock.unlock();
      work_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { loop(self); });
    } catch (const std::system_error&) {
      // No thread could be started (a process or memory limit): the job waits for an
      // existing thread, or is refused when there is none.
      threads_.pop_back();
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
    return true;
  }

  void loop(Threads::iterator self) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      auto ready = [&] { return !jobs_.empty() || stopping_; };
      bool woken = true;
      if (idle_limit_ > std::chrono::nanoseconds::zero()) {
        woken = work_.wait_for(lock, idle_limit_, ready);
      } else {
        work_.wait(lock, ready);
      }
      --idle_;
      if (!woken) {
        // Idle for the limit: leave, to be joined by the next submit or the pool's end.
        retired_.splice(retired_.end(), threads_, self);
        return;
      }
      if (jobs_.empty()) {
        return;  // stopping, and nothing is left to run
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --busy_;
    }
  }

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::nanoseconds idle_limit_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;
  Threads threads_;  // running
  Threads retired_;  // ended after being idle, not yet joined
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for a job
  std::size_t busy_ = 0;  // threads running a job
};

}  // namespace kestrova
