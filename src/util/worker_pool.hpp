// Runs jobs on threads that are kept for later jobs: an idle thread takes the next
// job, and when none is idle a new one starts, so the pool grows with the number of
// jobs in progress and never makes a job wait for another. Threads idle for 30
// seconds end; destroying the pool waits for its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrova {

class WorkerPool {
 public:
  ~WorkerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > static_cast<int>(jobs_.size()) - 1) {
      work_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      work_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) {
        --threads_;
        gone_.notify_all();
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova
