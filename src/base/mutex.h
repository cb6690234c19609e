#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace base {

// std::mutex as a capability the thread-safety analysis knows. lock, unlock
// and try_lock keep the standard names, so std::lock_guard and
// std::unique_lock work too (unchecked); MutexLock is the checked guard.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For the analysis only: states that the caller holds this mutex.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds mu from construction to destruction. As a member it holds mu for the
// life of its owner, which then states that itself: a SCOPED_CAPABILITY class
// whose constructor is ACQUIRE(mu) and whose destructor is RELEASE().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace base
