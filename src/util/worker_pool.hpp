// Runs jobs on a bounded set of threads: an idle thread takes the next job, a new
// thread starts (up to `max_threads`) when none is idle, and at most `max_queued` jobs
// wait. A job that cannot be taken (the queue is full, or no thread exists and none can
// be started) is refused, never dropped silently. Destroying the pool runs the jobs
// still queued, then joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::size_t max_queued)
      : max_threads_(max_threads < 1 ? 1 : max_threads), max_queued_(max_queued) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // Queues the job; false when it was refused.
  bool submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    // Room: idle threads, threads that may still start, and the queue.
    if (stopping_ || jobs_.size() >= idle_ + (max_threads_ - threads_.size()) + max_queued_) {
      return false;
    }
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
      lock.unlock();
      work_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread could be started (a process or memory limit): the job waits for an
      // existing thread, or is refused when there is none.
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
    return true;
  }

  std::size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) {
        return;  // stopping, and nothing is left to run
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova
