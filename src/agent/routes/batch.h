#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/api/message.h"
#include "agent/nginx/change_stats.h"
#include "agent/routes/route_render.h"
#include "base/error.h"

// A batch of route changes: the body of POST /api/v1/routes/batch, decoded
// and checked before anything is written. Pure.
namespace agent {

// The largest body of one route request (PUT /api/v1/routes), and the most
// changes one batch holds unless the agent is told otherwise.
inline constexpr size_t kRouteBodyLimit = 32768;
inline constexpr size_t kDefaultMaxBatchItems = 1000;

// The body limit of a batch of at most maxItems changes: each item may be as
// large as one route request, plus room for the framing.
size_t batchBodyLimit(size_t maxItems);

// {"put": [route requests], "delete": ["domain", ...], "if_match": {"domain":
// "etag", ...}}, every part optional.
struct RouteBatch {
  std::vector<RouteRequest> puts;
  // Normalized domains.
  std::vector<std::string> deletes;
  // Normalized domain -> If-Match value for its route file, in body order.
  std::vector<std::pair<std::string, std::string>> ifMatch;

  size_t size() const { return puts.size() + deletes.size(); }
};

// An item the batch cannot hold: "put[3]", "delete[0]" or "if_match[a.example]"
// and why, in the words PUT uses for the same fault.
struct InvalidItem {
  std::string item;
  std::string error;

  bool operator==(const InvalidItem&) const = default;
};

// One put or delete as the body lists it, valid or not.
struct BatchItemName {
  nginx::BatchOp op = nginx::BatchOp::kPut;
  size_t index = 0;  // within its list
  // Normalized; "" when the item names no valid domain.
  std::string domain{};

  // "put[3]", "delete[0]".
  std::string item() const;
  bool operator==(const BatchItemName&) const = default;
};

struct DecodedBatch {
  RouteBatch batch;
  // Every put, then every delete, of the body, valid or not.
  std::vector<BatchItemName> items;
  // Every invalid item, puts first, then deletes, then if_match; empty when
  // the batch may go ahead.
  std::vector<InvalidItem> invalid;
};

// Decodes the body by the agent's body rules (a key matches exactly, else
// without regard to case; unknown keys ignored; null leaves a part empty)
// and checks every item: each put as PUT checks it (decoding, then
// validateRoute), each deleted or if_match domain as a valid domain, and no
// domain twice among puts and deletes (every later occurrence is invalid).
// Errors (400 "invalid JSON", or the count): the body is no object, a part
// has the wrong type, or it holds more than maxItems changes.
base::Result<DecodedBatch> decodeRouteBatch(std::string_view body, size_t maxItems);

// What became of each item of a batch, as the handler settles them: an item
// never settled was held back by another one (not applied). Pure.
class BatchLedger {
 public:
  explicit BatchLedger(std::vector<BatchItemName> items);

  size_t size() const { return items_.size(); }
  // The i-th item: puts first, then deletes, as in the body.
  void settle(size_t i, nginx::BatchItemOutcome outcome, std::string error = {});
  // The items invalid names ("put[3]"); if_match entries name none.
  void settleInvalid(const std::vector<InvalidItem>& invalid);
  // Every item of domain; false when no item names it.
  bool settleDomain(std::string_view domain, nginx::BatchItemOutcome outcome,
                    const std::string& error);
  // Every item not settled yet.
  void settleRest(nginx::BatchItemOutcome outcome, const std::string& error = {});
  // The items of domain when it names one of them (the others stay for
  // later), else every item not settled yet.
  void settleDomainOrRest(std::string_view domain, nginx::BatchItemOutcome outcome,
                          const std::string& error);
  // A failure of the batch: the items of domain when it names one of them
  // (the others not applied), else every item not settled yet.
  void fail(std::string_view domain, const std::string& error);
  // A file of the i-th item's own.
  void addPath(size_t i, std::string path);

  nginx::BatchItemOutcome outcome(size_t i) const;
  // For the audit trail, in item order.
  std::vector<api::AuditItem> auditItems() const;
  // Counts every item once in stats.
  void countIn(nginx::ChangeStats& stats) const;

 private:
  struct Entry {
    BatchItemName name;
    std::optional<nginx::BatchItemOutcome> outcome;
    std::string error;
    std::vector<std::string> paths;
  };
  std::vector<Entry> items_;
};

// "invalid items: put[0]: invalid domain; delete[2]: invalid domain".
std::string invalidItemsMessage(const std::vector<InvalidItem>& invalid);

// The first of domains whose route file in dir, or whose certificate
// directory in certDirs (same order as domains; "" for none), nginx's
// message names; "" when it names none of them. Pure.
std::string domainNamedBy(std::string_view message, std::string_view dir,
                          const std::vector<std::string>& domains,
                          const std::vector<std::string>& certDirs);

}  // namespace agent
