/*
 * Counts configuration changes by kind and outcome and batch items by operation and outcome, times
 * test and reload runs in histograms, and keeps the latest test time, reload result and apply
 * time. Counters and latest values are atomics with relaxed ordering. Every recording also bumps
 * version_ with release ordering, so an exporter can skip rewriting when nothing moved. snapshot
 * copies the values one at a time, so it need not show a single instant. The name functions give
 * the label string for each enum value.
 */
#include "agent/nginx/change_stats.h"

namespace agent::nginx {

namespace {

// A duration in seconds as a double, so 1500 ms becomes 1.5.
double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string_view changeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kRoutePut:
      return "route_put";
    case ChangeKind::kRouteDelete:
      return "route_delete";
    case ChangeKind::kRouteRollback:
      return "route_rollback";
    case ChangeKind::kChinaList:
      return "china_list";
    case ChangeKind::kCertificate:
      return "certificate";
    case ChangeKind::kFront:
      return "front";
    case ChangeKind::kReload:
      return "reload";
    case ChangeKind::kRouteBatch:
      return "route_batch";
    case ChangeKind::kDriftReapply:
      return "drift_reapply";
    case ChangeKind::kDriftAdopt:
      return "drift_adopt";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; the same holds
  // in the name functions below.
  return "unknown";
}

std::string_view changeOutcomeName(ChangeOutcome outcome) {
  switch (outcome) {
    case ChangeOutcome::kApplied:
      return "applied";
    case ChangeOutcome::kTestFailed:
      return "test_failed";
    case ChangeOutcome::kReloadRefused:
      return "reload_refused";
    case ChangeOutcome::kPreconditionFailed:
      return "precondition_failed";
    case ChangeOutcome::kDryRun:
      return "dry_run";
    case ChangeOutcome::kFailed:
      return "failed";
  }
  return "unknown";
}

std::string_view batchOpName(BatchOp op) {
  switch (op) {
    case BatchOp::kPut:
      return "put";
    case BatchOp::kDelete:
      return "delete";
  }
  return "unknown";
}

std::string_view batchItemOutcomeName(BatchItemOutcome outcome) {
  switch (outcome) {
    case BatchItemOutcome::kCreated:
      return "created";
    case BatchItemOutcome::kUpdated:
      return "updated";
    case BatchItemOutcome::kUnchanged:
      return "unchanged";
    case BatchItemOutcome::kDeleted:
      return "deleted";
    case BatchItemOutcome::kAbsent:
      return "absent";
    case BatchItemOutcome::kInvalid:
      return "invalid";
    case BatchItemOutcome::kNotApplied:
      return "not_applied";
    case BatchItemOutcome::kPreconditionFailed:
      return "precondition_failed";
    case BatchItemOutcome::kRefused:
      return "refused";
    case BatchItemOutcome::kFailed:
      return "failed";
    case BatchItemOutcome::kDryRun:
      return "dry_run";
  }
  return "unknown";
}

// Both histograms use the same duration buckets.
ChangeStats::ChangeStats() : test_(base::durationBuckets()), reload_(base::durationBuckets()) {}

void ChangeStats::count(ChangeKind kind, ChangeOutcome outcome) {
  // The enums index the arrays directly, so each value must be below kChangeKinds or
  // kChangeOutcomes.
  counts_[static_cast<size_t>(kind)][static_cast<size_t>(outcome)].fetch_add(
      1, std::memory_order_relaxed);
  if (outcome == ChangeOutcome::kApplied) {
    // Wall-clock seconds since the Unix epoch, with fractions, as a double.
    lastApplied_.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  version_.fetch_add(1, std::memory_order_release);
  // The callback runs synchronously on the recording thread after the version bump, and only for
  // applied changes.
  if (outcome == ChangeOutcome::kApplied && onApplied_) {
    onApplied_();
  }
}

void ChangeStats::countBatchItem(BatchOp op, BatchItemOutcome outcome) {
  batchItems_[static_cast<size_t>(op)][static_cast<size_t>(outcome)].fetch_add(
      1, std::memory_order_relaxed);
  // The exposition writes the counters again only when the version moved.
  version_.fetch_add(1, std::memory_order_release);
}

void ChangeStats::tested(std::chrono::steady_clock::duration took) {
  test_.observe(seconds(took));
  lastTestSeconds_.store(seconds(took), std::memory_order_relaxed);
  version_.fetch_add(1, std::memory_order_release);
}

void ChangeStats::reloaded(std::chrono::steady_clock::duration took, bool served) {
  reload_.observe(seconds(took));
  // Stored as 1 or 0; snapshot turns it back into a bool.
  lastReloadServed_.store(served ? 1 : 0, std::memory_order_relaxed);
  version_.fetch_add(1, std::memory_order_release);
}

ChangeStats::Snapshot ChangeStats::snapshot() const {
  Snapshot s;
  for (size_t k = 0; k < kChangeKinds; ++k) {
    for (size_t o = 0; o < kChangeOutcomes; ++o) {
      s.counts[k][o] = counts_[k][o].load(std::memory_order_relaxed);
    }
  }
  for (size_t op = 0; op < kBatchOps; ++op) {
    for (size_t o = 0; o < kBatchItemOutcomes; ++o) {
      s.batchItems[op][o] = batchItems_[op][o].load(std::memory_order_relaxed);
    }
  }
  s.test = test_.snapshot();
  s.reload = reload_.snapshot();
  // A negative stored value leaves the Snapshot field at its default, so an unset latest value
  // stays unset.
  if (double t = lastTestSeconds_.load(std::memory_order_relaxed); t >= 0) {
    s.lastTestSeconds = t;
  }
  if (int r = lastReloadServed_.load(std::memory_order_relaxed); r >= 0) {
    s.lastReloadServed = r == 1;
  }
  if (double a = lastApplied_.load(std::memory_order_relaxed); a >= 0) {
    s.lastAppliedUnixSeconds = a;
  }
  return s;
}

}  // namespace agent::nginx
