/*
 * Reads and writes the ACME state kept under stateDir/acme as JSON files: a record per domain in
 * certs/, an in-flight order per domain in orders/, and the rate budgets in budgets.json. Each
 * writer creates the parent directory with mode 0700, then replaces the file through
 * fsutil::atomicWrite with mode 0600 and a trailing newline. Readers treat a missing file or
 * directory as empty, and log and skip any other read or parse failure. Times are stored as whole
 * seconds since the epoch.
 */
#include "agent/certs/acme_store.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::certs {

namespace {

int64_t epoch(Seconds t) { return t.time_since_epoch().count(); }

// Throws when an element is not an integer; the catch in loadBudgets turns that into empty
// budgets.
std::vector<Seconds> times(const base::SortedJson& list) {
  std::vector<Seconds> out;
  for (const auto& t : list) {
    out.emplace_back(std::chrono::seconds(t.get<int64_t>()));
  }
  return out;
}

std::vector<int64_t> epochs(const std::vector<Seconds>& list) {
  std::vector<int64_t> out;
  for (Seconds t : list) {
    out.push_back(epoch(t));
  }
  return out;
}

}  // namespace

AcmeStore::AcmeStore(std::string stateDir) : stateDir_(std::move(stateDir)) {}

std::string AcmeStore::recordPath(const std::string& domain) const {
  return base::pathJoin(stateDir_, "acme/certs/" + domain + ".json");
}

std::vector<AcmeRecord> AcmeStore::load() const {
  const std::string dir = base::pathJoin(stateDir_, "acme/certs");
  std::vector<AcmeRecord> out;
  // An absent or unreadable directory leaves d null, so the loop never runs and no records are
  // returned; closedir runs on every exit.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  while (d) {
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      break;
    }
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) {
      continue;
    }
    auto text = base::readFile(base::pathJoin(dir, std::string(name)));
    // A read failure is wrapped into the same Result as a parse failure, so both are logged once
    // below and the file is skipped.
    auto rec = text ? recordFromJson(*text) : base::Result<AcmeRecord>(base::fail(text.error()));
    if (!rec) {
      base::logLine("读取 ACME 证书状态失败: " + rec.error().message());
      continue;
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

bool AcmeStore::save(const AcmeRecord& rec) const {
  const std::string path = recordPath(rec.domain);
  // The directory is created before each write, so the first save works on an empty state
  // directory; if that step fails, the write is not tried and false is returned.
  auto r = fsutil::MkdirAll(base::pathDir(path), 0700);
  if (r) {
    r = fsutil::atomicWrite(path, base::encodeJSON(recordToJson(rec)) + "\n", 0600);
  }
  if (!r) {
    base::logLine("保存 ACME 证书状态失败: " + r.error().message());
  }
  return r.has_value();
}

void AcmeStore::erase(const std::string& domain) const {
  if (::unlink(recordPath(domain).c_str()) != 0 && errno != ENOENT) {
    base::logLine("删除 ACME 证书状态失败: " +
                  base::errnoError("unlink", recordPath(domain), errno).message());
  }
}

std::string AcmeStore::orderPath(const std::string& domain) const {
  return base::pathJoin(stateDir_, "acme/orders/" + domain + ".json");
}

std::optional<AcmeInFlight> AcmeStore::loadOrder(const std::string& domain) const {
  const std::string path = orderPath(domain);
  auto text = base::readFileIfExists(path);
  // An absent file means no order is in flight, and nothing is logged.
  if (text && !*text) {
    return std::nullopt;
  }
  try {
    // A read error is thrown so that the same catch logs it as it logs a parse error or a missing
    // key, which at() or get() throw.
    if (!text) {
      throw std::runtime_error(text.error().message());
    }
    auto j = base::SortedJson::parse(**text);
    AcmeInFlight o;
    o.domain = j.at("domain").get<std::string>();
    o.names = j.at("names").get<std::vector<std::string>>();
    o.keyType = j.at("key_type").get<std::string>();
    o.directory = j.at("directory").get<std::string>();
    o.url = j.at("url").get<std::string>();
    o.keyPem = j.at("key").get<std::string>();
    o.chainPem = j.at("chain").get<std::string>();
    o.placed = Seconds(std::chrono::seconds(j.at("placed").get<int64_t>()));
    return o;
  } catch (const std::exception& e) {
    base::logLine("读取 ACME 进行中的订单失败 " + path + ": " + e.what());
    return std::nullopt;
  }
}

bool AcmeStore::saveOrder(const AcmeInFlight& o) const {
  // These keys must match the ones loadOrder reads with at(); if any one is missing, the whole
  // order is unreadable. The file holds the key PEM and is written with mode 0600.
  const base::SortedJson j{{"domain", o.domain},    {"names", o.names},
                           {"key_type", o.keyType}, {"directory", o.directory},
                           {"url", o.url},          {"key", o.keyPem},
                           {"chain", o.chainPem},   {"placed", epoch(o.placed)}};
  const std::string path = orderPath(o.domain);
  auto r = fsutil::MkdirAll(base::pathDir(path), 0700);
  if (r) {
    r = fsutil::atomicWrite(path, base::encodeJSON(j) + "\n", 0600);
  }
  if (!r) {
    base::logLine("保存 ACME 进行中的订单失败: " + r.error().message());
  }
  return r.has_value();
}

void AcmeStore::eraseOrder(const std::string& domain) const {
  if (::unlink(orderPath(domain).c_str()) != 0 && errno != ENOENT) {
    base::logLine("删除 ACME 订单记录失败: " +
                  base::errnoError("unlink", orderPath(domain), errno).message());
  }
}

std::vector<std::string> AcmeStore::orderDomains() const {
  std::vector<std::string> out;
  auto entries = base::listDir(base::pathJoin(stateDir_, "acme/orders"));
  if (!entries) {
    return out;
  }
  for (const base::DirEntry& e : *entries) {
    if (!e.isDir && e.name.ends_with(".json")) {
      // Drops the five characters of ".json", so "shop.example.json" gives "shop.example".
      out.push_back(e.name.substr(0, e.name.size() - 5));
    }
  }
  return out;
}

AcmeBudgets AcmeStore::loadBudgets() const {
  const std::string path = base::pathJoin(stateDir_, "acme/budgets.json");
  auto text = base::readFileIfExists(path);
  AcmeBudgets out;
  if (text && !*text) {
    return out;
  }
  try {
    if (!text) {
      throw std::runtime_error(text.error().message());
    }
    auto j = base::SortedJson::parse(**text);
    out.orders = times(j.at("orders"));
    for (const auto& [name, list] : j.at("failed_validations").items()) {
      out.failedValidations[name] = times(list);
    }
  } catch (const std::exception& e) {
    base::logLine("读取 ACME 速率预算失败 " + path + ": " + e.what());
    // Returns empty budgets rather than out, so orders parsed before a bad failed_validations
    // entry are dropped too.
    return {};
  }
  return out;
}

void AcmeStore::saveBudgets(const AcmeBudgets& budgets) const {
  // Started as an object so that an empty map is written as {} and reads back through items() as
  // no names.
  base::SortedJson failed = base::SortedJson::object();
  for (const auto& [name, list] : budgets.failedValidations) {
    failed[name] = epochs(list);
  }
  const base::SortedJson j{{"orders", epochs(budgets.orders)}, {"failed_validations", failed}};
  const std::string path = base::pathJoin(stateDir_, "acme/budgets.json");
  auto r = fsutil::MkdirAll(base::pathDir(path), 0700);
  if (r) {
    r = fsutil::atomicWrite(path, base::encodeJSON(j) + "\n", 0600);
  }
  if (!r) {
    base::logLine("保存 ACME 速率预算失败: " + r.error().message());
  }
}

}  // namespace agent::certs
