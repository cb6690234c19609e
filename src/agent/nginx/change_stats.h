#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/histogram.h"

namespace agent::nginx {

// What a change was asked for: the handler that made it says so
// (Change::countAs).
enum class ChangeKind : uint8_t {
  kRoutePut,
  kRouteDelete,
  kRouteRollback,
  kChinaList,
  kCertificate,
  kFront,
  kReload,
  kRouteBatch,
  kDriftReapply,  // a route file written back as the agent last wrote it
  kDriftAdopt,    // a hand-edited route file taken as the route
};
inline constexpr size_t kChangeKinds = 10;

// How a change ended.
enum class ChangeOutcome : uint8_t {
  kApplied,             // committed: the files stay
  kTestFailed,          // nginx's test refused the files; they went back
  kReloadRefused,       // the running master refused them; they went back
  kPreconditionFailed,  // If-Match did not hold; nothing was written
  kDryRun,              // tested only, by request
  kFailed,              // anything else: a write, a check or a stop
};
inline constexpr size_t kChangeOutcomes = 6;

// One put or delete of a route batch, and how it ended. Every item of a
// batch that was decoded ends in exactly one of these.
enum class BatchOp : uint8_t { kPut, kDelete };
inline constexpr size_t kBatchOps = 2;
enum class BatchItemOutcome : uint8_t {
  kCreated,             // put: the route is new
  kUpdated,             // put: the route changed
  kUnchanged,           // put: the route was already so
  kDeleted,             // delete: the route file went
  kAbsent,              // delete: there was no route file
  kInvalid,             // the item itself could not be taken
  kNotApplied,          // valid, but another item stopped the batch
  kPreconditionFailed,  // its route's If-Match did not hold
  kRefused,             // nginx refused the batch (and named this item, if any)
  kFailed,              // a write, a check or the whole batch failed
  kDryRun,              // tested only, by request
};
inline constexpr size_t kBatchItemOutcomes = 11;

// "route_put", "route_delete", "route_rollback", "china_list", "certificate",
// "front", "reload", "route_batch", "drift_reapply", "drift_adopt".
std::string_view changeKindName(ChangeKind kind);
// "applied", "test_failed", "reload_refused", "precondition_failed",
// "dry_run", "failed".
std::string_view changeOutcomeName(ChangeOutcome outcome);
// "put", "delete".
std::string_view batchOpName(BatchOp op);
// "created", "updated", "unchanged", "deleted", "absent", "invalid",
// "not_applied", "precondition_failed", "refused", "failed", "dry_run".
std::string_view batchItemOutcomeName(BatchItemOutcome outcome);

// Counters of the changes made through nginx::Change: how many of each kind
// ended how, how long their tests and reloads took, when the last one was
// applied and whether the last reload was served. Lock-free; readable at any
// time from any thread.
class ChangeStats {
 public:
  ChangeStats();

  // Called after each change counted as applied, on the thread that made
  // it; it must not block. Set once, before any change runs.
  void setOnApplied(std::function<void()> onApplied) { onApplied_ = std::move(onApplied); }

  void count(ChangeKind kind, ChangeOutcome outcome);
  // One item of a route batch.
  void countBatchItem(BatchOp op, BatchItemOutcome outcome);
  // One configuration test of a change, passed or not.
  void tested(std::chrono::steady_clock::duration took);
  // One reload of a change, until the master served it or refused it.
  void reloaded(std::chrono::steady_clock::duration took, bool served);

  struct Snapshot {
    std::array<std::array<uint64_t, kChangeOutcomes>, kChangeKinds> counts{};
    std::array<std::array<uint64_t, kBatchItemOutcomes>, kBatchOps> batchItems{};
    base::Histogram::Snapshot test;
    base::Histogram::Snapshot reload;
    std::optional<double> lastTestSeconds;
    std::optional<bool> lastReloadServed;
    std::optional<double> lastAppliedUnixSeconds;
  };
  Snapshot snapshot() const;
  // Grows with every count, test and reload, after the figures moved: a
  // reader that saw one version and then took a snapshot holds at least
  // that version's figures.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::array<std::array<std::atomic<uint64_t>, kChangeOutcomes>, kChangeKinds> counts_{};
  std::array<std::array<std::atomic<uint64_t>, kBatchItemOutcomes>, kBatchOps> batchItems_{};
  base::Histogram test_;
  base::Histogram reload_;
  // Negative: none yet.
  std::atomic<double> lastTestSeconds_{-1};
  std::atomic<int> lastReloadServed_{-1};
  std::atomic<double> lastApplied_{-1};
  std::atomic<uint64_t> version_{0};
  std::function<void()> onApplied_;
};

}  // namespace agent::nginx
