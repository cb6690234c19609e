/*
 * Counts the agent's HTTP requests by route slot, method index and status, and keeps one duration
 * histogram per slot, all under the single mutex mu_. bindRoutes rebuilds the slot list from the
 * route table and adds a trailing "other" slot. requestDone maps the route index through slot()
 * and the method through methodIndex before counting. write renders one counter sample per stored
 * key. It then merges the histograms of slots that share a pattern into one series per pattern.
 */
#include "agent/observe/http_stats.h"

#include <array>
#include <string>

namespace agent::observe {

namespace {

constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",  "POST",    "PUT",
                                                      "DELETE", "PATCH", "OPTIONS", "other"};
constexpr std::string_view kOtherRoute = "other";

}  // namespace

uint8_t methodIndex(std::string_view method) {
  // The loop stops before the last entry, "other", so only the seven named methods are compared;
  // "TRACE" matches none of them and falls through to index 7.
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) {
      return static_cast<uint8_t>(i);
    }
  }
  return static_cast<uint8_t>(kMethods.size() - 1);
}

std::string_view methodLabel(uint8_t index) {
  // Out-of-range indexes fall back to "other": index 200 gives "other".
  return kMethods[index < kMethods.size() ? index : kMethods.size() - 1];
}

HttpStats::HttpStats() {
  base::MutexLock lock(mu_);
  // Until bindRoutes runs, every request lands in this lone "other" slot, so slot() and
  // durations_[s] always have an entry.
  patterns_.emplace_back(kOtherRoute);
  durations_.push_back(std::make_unique<base::Histogram>(base::durationBuckets()));
}

void HttpStats::bindRoutes(const api::RouteTable& table) {
  base::MutexLock lock(mu_);
  patterns_.clear();
  durations_.clear();
  // counts_ keys hold slot indexes into the old patterns_, so they would point at the wrong
  // patterns once the list is rebuilt.
  counts_.clear();
  // Two rows of one pattern (GET and PUT of /api/v1/routes) share the
  // route label; the method tells them apart.
  for (const api::Route& r : table) {
    patterns_.push_back(r.pattern);
  }
  patterns_.emplace_back(kOtherRoute);
  for (size_t i = 0; i < patterns_.size(); ++i) {
    durations_.push_back(std::make_unique<base::Histogram>(base::durationBuckets()));
  }
}

size_t HttpStats::slot(size_t route) const {
  // With three table routes, patterns_ has four entries: route 2 stays 2, and route 3 or 9 becomes
  // 3 ("other"). This needs patterns_ to be non-empty, which the constructor and bindRoutes both
  // ensure.
  return route < patterns_.size() - 1 ? route : patterns_.size() - 1;
}

void HttpStats::requestDone(size_t route, std::string_view method, int status,
                            std::chrono::steady_clock::duration took) noexcept {
  base::MutexLock lock(mu_);
  const size_t s = slot(route);
  try {
    ++counts_[{s, methodIndex(method), status}];
  } catch (...) {
    // A new series could not be stored (out of memory): the request goes
    // uncounted rather than the I/O thread failing.
    return;
  }
  durations_[s]->observe(std::chrono::duration<double>(took).count());
}

void HttpStats::write(Exposition& out) const {
  base::MutexLock lock(mu_);
  out.family("zentrop_agent_http_requests_total", "counter",
             "HTTP requests answered by the agent, by route pattern, method and status.");
  for (const auto& [key, n] : counts_) {
    const auto& [s, m, status] = key;
    const std::string code = std::to_string(status);
    out.sample("zentrop_agent_http_requests_total",
               {{"route", patterns_[s]}, {"method", methodLabel(m)}, {"code", code}},
               static_cast<double>(n));
  }
  out.family("zentrop_agent_http_request_duration_seconds", "histogram",
             "Time from a request's start to its reply, by route pattern.");
  // A pattern served by several rows gets one series: the rows' histograms
  // are added up.
  std::map<std::string_view, base::Histogram::Snapshot> byPattern;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    // A slot with no observations produces no series at all.
    if (durations_[i]->empty()) {
      continue;
    }
    base::Histogram::Snapshot snap = durations_[i]->snapshot();
    if (snap.count == 0) {
      continue;
    }
    // The first snapshot for a pattern is copied in, and later ones are added bucket by bucket.
    // This relies on every histogram being built from the same durationBuckets().
    auto [it, fresh] = byPattern.try_emplace(patterns_[i], snap);
    if (!fresh) {
      for (size_t b = 0; b < snap.counts.size(); ++b) {
        it->second.counts[b] += snap.counts[b];
      }
      it->second.sum += snap.sum;
      it->second.count += snap.count;
    }
  }
  for (const auto& [pattern, snap] : byPattern) {
    out.histogram("zentrop_agent_http_request_duration_seconds", {{"route", pattern}}, snap);
  }
}

}  // namespace agent::observe
