#include "agent/api/worker_pool.h"

#include <malloc.h>

#include <system_error>
#include <thread>

namespace agent::api {

WorkerPool::WorkerPool(size_t keepIdle, std::chrono::seconds idleExit)
    : keepIdle_(keepIdle), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Idle workers leave at once; a worker still inside a task is waited for.
  exited_.wait(lock, [this] { return threads_ == 0; });
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (queue_.size() < idle_) {
    queue_.push_back(std::move(task));
    ++running_;
    cv_.notify_one();
    return true;
  }
  // A thread is counted only once it exists: a count without its thread
  // would keep the destructor waiting for ever. The new thread waits for mu_
  // before it looks at the queue.
  try {
    std::thread([this] { workerLoop(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    if (threads_ == 0) {
      return false;
    }
    // A busy worker takes the task up when it is done.
  }
  queue_.push_back(std::move(task));
  ++running_;
  return true;
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return running_;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idleExit_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_ > keepIdle_) {
        --threads_;
        exited_.notify_all();
        return;
      }
    }
    if (queue_.empty()) {  // stopping
      --threads_;
      exited_.notify_all();
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    --running_;
    if (running_ == 0 && !stopping_) {
      // The last request in flight is done. At 10,000 routes one builds and
      // frees tens of thousands of small pieces in this thread's arena: the
      // free pages go back to the system now rather than stay resident.
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
}

}  // namespace agent::api
