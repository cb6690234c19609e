/*
 * Counts observations into fixed buckets. The constructor copies the ascending bounds and
 * allocates one counter per bound plus one for values above them all. observe() bumps a single
 * counter and the running sum. empty() and snapshot() only read those counters, so they can run
 * while observations go on.
 */
#include "base/histogram.h"

#include <algorithm>

namespace base {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double value) {
  // The first bound not below the value; none: the +Inf bucket.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                       bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

bool Histogram::empty() const {
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    if (counts_[i].load(std::memory_order_relaxed) != 0) {
      return false;
    }
  }
  return true;
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  s.counts.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    // The running total makes the buckets cumulative: per-bucket counts 2, 0, 3 become 2, 2, 5,
    // and the final total is the count.
    s.counts[i] = total;
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::span<const double> durationBuckets() {
  static constexpr double kBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                       0.5,   1,      2.5,   5,    10,    30,   60};
  return kBounds;
}

}  // namespace base
