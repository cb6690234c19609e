/*
 * Decodes a JSON batch of route puts, deletes and if_match conditions, then tracks each item's
 * outcome. decodeRouteBatch runs every put element through the single-route reader and validator,
 * normalizes delete domains and flags a domain named twice. It returns the acceptable batch, a
 * list of invalid items and one BatchItemName per put and delete. BatchLedger is built from those
 * names and settled by index, by invalid-item name, by domain or for everything still open, then
 * reported as audit items and counted into change statistics; domainNamedBy maps an nginx error
 * message back to the domain it names.
 */
#include "agent/routes/batch.h"

#include <map>
#include <unordered_map>

#include "agent/api/message.h"
#include "base/domain.h"
#include "base/json.h"
#include "base/text.h"

namespace agent {

namespace {

constexpr std::string_view kInvalidJSON = "invalid JSON";
constexpr std::string_view kInvalidDomain = "invalid domain";
// Room for the object around the items, the delete list and if_match.
constexpr size_t kBatchFraming = 65536;

base::Error invalid(std::string message) { return base::Error::invalid(std::move(message)); }

// The value of key in object by the body rules: the exact key, else the
// first key equal to it without regard to ASCII case; nullptr when absent.
const base::Json* member(const base::Json& object, std::string_view key) {
  // The fallback walks keys in the object's iteration order and takes the first case-insensitive
  // match.
  if (auto it = object.find(key); it != object.end()) {
    return &*it;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) {
      return &*it;
    }
  }
  return nullptr;
}

// A part that must be of kind when present and not null.
base::Result<const base::Json*> part(const base::Json& body, std::string_view key,
                                     base::Json::value_t kind) {
  const base::Json* v = member(body, key);
  // Absent and null both read as a missing part: success holding nullptr, which callers test with
  // *part.
  if (v == nullptr || v->is_null()) {
    return nullptr;
  }
  if (v->type() != kind) {
    return base::fail(invalid(std::string(kInvalidJSON)));
  }
  return v;
}

std::string itemName(std::string_view list, size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

}  // namespace

// Each item may use a whole single-route body, plus fixed framing: 10 items allow 10 *
// kRouteBodyLimit + 65536 bytes.
size_t batchBodyLimit(size_t maxItems) { return maxItems * kRouteBodyLimit + kBatchFraming; }

base::Result<DecodedBatch> decodeRouteBatch(std::string_view body, size_t maxItems) {
  auto parsed = base::parseFirstValue(body);
  if (!parsed || !parsed->is_object()) {
    return base::fail(invalid(std::string(kInvalidJSON)));
  }
  auto puts = part(*parsed, "put", base::Json::value_t::array);
  auto deletes = part(*parsed, "delete", base::Json::value_t::array);
  auto ifMatch = part(*parsed, "if_match", base::Json::value_t::object);
  // A part of the wrong kind rejects the whole body, not a single item.
  if (!puts || !deletes || !ifMatch) {
    return base::fail(invalid(std::string(kInvalidJSON)));
  }
  // if_match entries do not count; 3 puts and 2 deletes with maxItems 4 fail as "too many items:
  // 5, at most 4".
  const size_t count = (*puts ? (*puts)->size() : 0) + (*deletes ? (*deletes)->size() : 0);
  if (count > maxItems) {
    return base::fail(invalid("too many items: " + std::to_string(count) + ", at most " +
                              std::to_string(maxItems)));
  }

  DecodedBatch out;
  // Normalized domain -> the item that named it first.
  std::map<std::string, std::string, std::less<>> seen;
  // The first item naming a domain keeps it; each later one is listed invalid as "domain D already
  // in put[0]".
  auto claim = [&](const std::string& domain, const std::string& item) {
    auto [it, fresh] = seen.emplace(domain, item);
    if (!fresh) {
      out.invalid.push_back({item, "domain " + domain + " already in " + it->second});
    }
  };
  if (*puts) {
    for (size_t i = 0; i < (*puts)->size(); ++i) {
      const std::string item = itemName("put", i);
      // Each item goes through PUT's own reader and checks, so its faults
      // read as PUT would state them.
      api::Request one;
      one.body = (**puts)[i].dump();
      auto req = decodeRouteRequest(one);
      // A name is recorded for every element, valid or not, so the ledger holds one entry per put
      // index.
      BatchItemName& name = out.items.emplace_back(BatchItemName{nginx::BatchOp::kPut, i});
      if (!req || !(**puts)[i].is_object()) {
        out.invalid.push_back({item, std::string(kInvalidJSON)});
        continue;
      }
      // The name takes the domain whenever it is valid, even if validation fails below, so
      // domain-based settling still reaches the item.
      if (std::string d = base::normalizeDomain(req->Domain); base::validDomain(d)) {
        name.domain = std::move(d);
      }
      if (auto valid = validateRoute(*req); !valid) {
        out.invalid.push_back({item, valid.error().message()});
        continue;
      }
      claim(base::normalizeDomain(req->Domain), item);
      out.batch.puts.push_back(std::move(*req));
    }
  }
  if (*deletes) {
    for (size_t i = 0; i < (*deletes)->size(); ++i) {
      const std::string item = itemName("delete", i);
      const base::Json& v = (**deletes)[i];
      // A non-string or malformed entry becomes "" and is recorded with an empty domain.
      const std::string domain = v.is_string() ? base::normalizeDomain(v.get<std::string>()) : "";
      out.items.push_back({nginx::BatchOp::kDelete, i, base::validDomain(domain) ? domain : ""});
      if (!base::validDomain(domain)) {
        out.invalid.push_back({item, std::string(kInvalidDomain)});
        continue;
      }
      claim(domain, item);
      out.batch.deletes.push_back(domain);
    }
  }
  if (*ifMatch) {
    for (auto it = (*ifMatch)->begin(); it != (*ifMatch)->end(); ++it) {
      // if_match keys are reported under their raw text but get no BatchItemName, so the ledger
      // never holds them.
      const std::string item = "if_match[" + it.key() + "]";
      const std::string domain = base::normalizeDomain(it.key());
      if (!base::validDomain(domain)) {
        out.invalid.push_back({item, std::string(kInvalidDomain)});
      } else if (!it.value().is_string()) {
        out.invalid.push_back({item, std::string(kInvalidJSON)});
      } else {
        out.batch.ifMatch.emplace_back(domain, it.value().get<std::string>());
      }
    }
  }
  return out;
}

std::string BatchItemName::item() const { return itemName(nginx::batchOpName(op), index); }

BatchLedger::BatchLedger(std::vector<BatchItemName> items) {
  items_.reserve(items.size());
  for (BatchItemName& n : items) {
    // Each entry starts unsettled: no outcome, no error, no paths.
    items_.push_back(Entry{std::move(n), std::nullopt, "", {}});
  }
}

void BatchLedger::settle(size_t i, nginx::BatchItemOutcome outcome, std::string error) {
  // i must index the names given to the constructor.
  items_[i].outcome = outcome;
  items_[i].error = std::move(error);
}

void BatchLedger::settleInvalid(const std::vector<InvalidItem>& invalid) {
  std::unordered_map<std::string, size_t> byName;
  for (size_t i = 0; i < items_.size(); ++i) {
    byName.emplace(items_[i].name.item(), i);
  }
  for (const InvalidItem& bad : invalid) {
    // Names with no ledger entry, such as if_match items, are passed over.
    if (auto it = byName.find(bad.item); it != byName.end()) {
      items_[it->second].outcome = nginx::BatchItemOutcome::kInvalid;
      items_[it->second].error = bad.error;
    }
  }
}

bool BatchLedger::settleDomain(std::string_view domain, nginx::BatchItemOutcome outcome,
                               const std::string& error) {
  bool found = false;
  for (Entry& e : items_) {
    // An empty domain matches nothing, so entries without a valid domain are reached only by
    // settleRest; every entry with the domain is overwritten, a put and a delete alike.
    if (!domain.empty() && e.name.domain == domain) {
      e.outcome = outcome;
      e.error = error;
      found = true;
    }
  }
  return found;
}

void BatchLedger::settleRest(nginx::BatchItemOutcome outcome, const std::string& error) {
  for (Entry& e : items_) {
    // Only entries still open are touched, so earlier outcomes stand.
    if (!e.outcome) {
      e.outcome = outcome;
      e.error = error;
    }
  }
}

void BatchLedger::settleDomainOrRest(std::string_view domain, nginx::BatchItemOutcome outcome,
                                     const std::string& error) {
  // When the domain names no item, "" included, the outcome goes to everything still open.
  if (!settleDomain(domain, outcome, error)) {
    settleRest(outcome, error);
  }
}

void BatchLedger::fail(std::string_view domain, const std::string& error) {
  settleDomainOrRest(domain, nginx::BatchItemOutcome::kFailed, error);
}

void BatchLedger::addPath(size_t i, std::string path) {
  items_[i].paths.push_back(std::move(path));
}

nginx::BatchItemOutcome BatchLedger::outcome(size_t i) const {
  // An entry never settled reports kNotApplied.
  return items_[i].outcome.value_or(nginx::BatchItemOutcome::kNotApplied);
}

std::vector<api::AuditItem> BatchLedger::auditItems() const {
  std::vector<api::AuditItem> out;
  out.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    const Entry& e = items_[i];
    out.push_back(
        api::AuditItem{e.name.item(), std::string(nginx::batchOpName(e.name.op)), e.name.domain,
                       std::string(nginx::batchItemOutcomeName(outcome(i))), e.error, e.paths});
  }
  return out;
}

void BatchLedger::countIn(nginx::ChangeStats& stats) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    stats.countBatchItem(items_[i].name.op, outcome(i));
  }
}

std::string invalidItemsMessage(const std::vector<InvalidItem>& invalid) {
  std::vector<std::string> parts;
  parts.reserve(invalid.size());
  for (const InvalidItem& i : invalid) {
    parts.push_back(i.item + ": " + i.error);
  }
  // For example "invalid items: put[0]: invalid JSON; delete[1]: invalid domain".
  return "invalid items: " + base::join(parts, "; ");
}

std::string domainNamedBy(std::string_view message, std::string_view dir,
                          const std::vector<std::string>& domains,
                          const std::vector<std::string>& certDirs) {
  // nginx names a file of the configuration as "in PATH:LINE".
  for (const std::string& d : domains) {
    // The trailing colon keeps a file name from matching a longer one that starts with it; the
    // first domain in order wins.
    if (base::contains(message, base::pathJoin(dir, routeFileName(d)) + ":")) {
      return d;
    }
  }
  // A certificate or key nginx cannot load is named by its own path.
  for (size_t i = 0; i < domains.size() && i < certDirs.size(); ++i) {
    std::string certDir = certDirs[i];
    // The added slash keeps "/c/a" from matching inside "/c/ab/cert.pem".
    if (!certDir.ends_with('/')) {
      certDir += '/';
    }
    if (!certDirs[i].empty() && base::contains(message, certDir)) {
      return domains[i];
    }
  }
  // No match gives "", which BatchLedger::settleDomainOrRest treats as naming no item.
  return "";
}

}  // namespace agent
