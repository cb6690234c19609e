#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct DecodedBatch {
  RouteBatch batch;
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

// "invalid items: put[0]: invalid domain; delete[2]: invalid domain".
std::string invalidItemsMessage(const std::vector<InvalidItem>& invalid);

// The first of domains whose route file in dir, or whose certificate
// directory in certDirs (same order as domains; "" for none), nginx's
// message names; "" when it names none of them. Pure.
std::string domainNamedBy(std::string_view message, std::string_view dir,
                          const std::vector<std::string>& domains,
                          const std::vector<std::string>& certDirs);

}  // namespace agent
