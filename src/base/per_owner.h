#pragma once

#include <memory>

#include "base/mutex.h"

namespace base {

// A value worked out from one shared object, kept while callers ask about
// that same object (the same owner: an aliasing pointer counts as its
// owner), so that what a scan of a large shared text finds is found once
// per text. Holds no strong reference. Thread-safe.
template <class T>
class PerOwner {
 public:
  // The value for of, computed by compute() when of is not the one the
  // kept value came from.
  template <class F>
  T get(const std::shared_ptr<const void>& of, F&& compute) {
    base::MutexLock lock(mu_);
    if (!of_.expired() && !of_.owner_before(of) && !of.owner_before(of_)) {
      return value_;
    }
    value_ = compute();
    of_ = of;
    return value_;
  }

 private:
  base::Mutex mu_;
  std::weak_ptr<const void> of_ GUARDED_BY(mu_);
  T value_ GUARDED_BY(mu_){};
};

}  // namespace base
