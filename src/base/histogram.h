#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace base {

// A histogram of durations or sizes with fixed bucket bounds, updated with
// relaxed atomics: observe() takes no lock and allocates nothing, so it can sit
// on a request's path.
class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; a last bucket without
  // bound (+Inf) is implied.
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    // Cumulative: counts[i] holds the observations <= bounds[i]; the last
    // entry (one more than bounds) is the +Inf bucket and equals count.
    std::vector<uint64_t> counts;
    double sum = 0;
    uint64_t count = 0;
  };
  // A reading taken while observations go on may miss the newest ones; its
  // buckets and count always agree with each other.
  Snapshot snapshot() const;
  // Nothing observed yet; cheaper than a snapshot (no allocation).
  bool empty() const;

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for the agent's request and change durations:
// from a millisecond to a minute.
std::span<const double> durationBuckets();

}  // namespace base
