#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace agent::api {

// Runs handlers off the I/O thread. The pool grows whenever every worker is
// busy, so a handler that blocks for minutes never delays another request;
// workers beyond the first few exit after a minute without work. When the
// last request in flight is done, free heap pages go back to the system.
class WorkerPool {
 public:
  explicit WorkerPool(size_t keepIdle = 2,
                      std::chrono::seconds idleExit = std::chrono::seconds(60));
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task for an idle worker, or for a new one. false: no worker exists
  // and none could be started (the system is out of threads); the task is
  // dropped and not counted.
  [[nodiscard]] bool submit(std::function<void()> task);
  // Tasks accepted by submit and not yet finished.
  size_t busy() const;

 private:
  void workerLoop();

  const size_t keepIdle_;
  const std::chrono::seconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  size_t idle_ = 0;                          // GUARDED_BY(mu_)
  size_t threads_ = 0;                       // GUARDED_BY(mu_)
  size_t running_ = 0;                       // GUARDED_BY(mu_)
  bool stopping_ = false;                    // GUARDED_BY(mu_)
};

}  // namespace agent::api
