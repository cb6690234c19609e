#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/route.h"
#include "agent/nginx/change_stats.h"
#include "agent/observe/http_stats.h"

namespace agent::observe {

// What the exposition reads of the other components: small read-only
// views, each answered from what the component already holds (no nginx run).
struct Views {
  std::function<nginx::ChangeStats::Snapshot()> changes;
  // nginx's master runs; nullopt while nothing is known about it.
  std::function<std::optional<bool>()> nginxUp;
  struct RouteCounts {
    size_t routes = 0;
    size_t tls = 0;
    size_t limited = 0;
  };
  std::function<RouteCounts()> routes;
  struct Certificate {
    std::string domain;
    std::string source;
    double notAfter = 0;  // Unix seconds
  };
  std::function<std::vector<Certificate>()> certificates;
  struct Frps {
    bool installed = false;
    std::string version;
    bool active = false;
  };
  std::function<Frps()> frps;
};

// GET /api/v1/metrics/prometheus: the agent's state in the Prometheus text
// format 0.0.4, every name prefixed zentrop_agent_, in base units.
class Prometheus {
 public:
  explicit Prometheus(Views views);

  // The request counters; hand them to the listener, bind the full route
  // table first.
  HttpStats& http() { return http_; }

  api::RouteTable routes();
  api::Reply handle(const api::Request& req);
  // The whole exposition.
  std::string render() const;

 private:
  const Views views_;
  const double startTime_;  // Unix seconds
  HttpStats http_;
};

// The exposition of everything but the HTTP traffic and the process, from
// the views' answers. Pure.
void writeChanges(Exposition& out, const nginx::ChangeStats::Snapshot& changes);
void writeNginx(Exposition& out, std::optional<bool> up, const Views::RouteCounts& routes,
                const nginx::ChangeStats::Snapshot& changes);
void writeCertificates(Exposition& out, const std::vector<Views::Certificate>& certs);
void writeFrps(Exposition& out, const Views::Frps& frps);

}  // namespace agent::observe
