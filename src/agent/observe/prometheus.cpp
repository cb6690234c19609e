#include "agent/observe/prometheus.h"

#include <chrono>

#include "agent/config.h"
#include "agent/observe/process_stats.h"

namespace agent::observe {

namespace {

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void writeChanges(Exposition& out, const nginx::ChangeStats::Snapshot& c) {
  out.family("zentrop_agent_changes_total", "counter",
             "Changes of nginx's configuration, by kind and outcome.");
  for (size_t k = 0; k < nginx::kChangeKinds; ++k) {
    for (size_t o = 0; o < nginx::kChangeOutcomes; ++o) {
      if (c.counts[k][o] == 0) {
        continue;
      }
      out.sample("zentrop_agent_changes_total",
                 {{"kind", nginx::changeKindName(static_cast<nginx::ChangeKind>(k))},
                  {"outcome", nginx::changeOutcomeName(static_cast<nginx::ChangeOutcome>(o))}},
                 static_cast<double>(c.counts[k][o]));
    }
  }
  out.family("zentrop_agent_route_batch_items_total", "counter",
             "Items of route batches, by operation and how each ended.");
  for (size_t op = 0; op < nginx::kBatchOps; ++op) {
    for (size_t o = 0; o < nginx::kBatchItemOutcomes; ++o) {
      if (c.batchItems[op][o] == 0) {
        continue;
      }
      out.sample(
          "zentrop_agent_route_batch_items_total",
          {{"op", nginx::batchOpName(static_cast<nginx::BatchOp>(op))},
           {"outcome", nginx::batchItemOutcomeName(static_cast<nginx::BatchItemOutcome>(o))}},
          static_cast<double>(c.batchItems[op][o]));
    }
  }
  out.family("zentrop_agent_change_duration_seconds", "histogram",
             "Duration of the steps of a change: nginx's configuration test, and the reload "
             "until the master serves the new configuration or refuses it.");
  out.histogram("zentrop_agent_change_duration_seconds", {{"phase", "test"}}, c.test);
  out.histogram("zentrop_agent_change_duration_seconds", {{"phase", "reload"}}, c.reload);
  if (c.lastAppliedUnixSeconds) {
    out.family("zentrop_agent_change_last_applied_timestamp_seconds", "gauge",
               "When the last change was applied, in Unix seconds.");
    out.sample("zentrop_agent_change_last_applied_timestamp_seconds", {},
               *c.lastAppliedUnixSeconds);
  }
}

void writeNginx(Exposition& out, std::optional<bool> up, const Views::RouteCounts& routes,
                const nginx::ChangeStats::Snapshot& c) {
  out.family("zentrop_agent_nginx_up", "gauge",
             "Whether nginx's master process runs (1) or not (0), as the agent last saw it.");
  out.sample("zentrop_agent_nginx_up", {}, up.value_or(false) ? 1 : 0);
  if (c.lastReloadServed) {
    out.family("zentrop_agent_nginx_last_reload_success", "gauge",
               "Whether the last reload was served by nginx's master (1) or not (0).");
    out.sample("zentrop_agent_nginx_last_reload_success", {}, *c.lastReloadServed ? 1 : 0);
  }
  if (c.lastTestSeconds) {
    out.family("zentrop_agent_nginx_config_test_duration_seconds", "gauge",
               "How long nginx took to parse and test its configuration in the last change.");
    out.sample("zentrop_agent_nginx_config_test_duration_seconds", {}, *c.lastTestSeconds);
  }
  out.family("zentrop_agent_routes", "gauge", "Routes the agent manages.");
  out.sample("zentrop_agent_routes", {}, static_cast<double>(routes.routes));
  out.family("zentrop_agent_routes_tls", "gauge", "Managed routes that serve TLS.");
  out.sample("zentrop_agent_routes_tls", {}, static_cast<double>(routes.tls));
  out.family("zentrop_agent_routes_limited", "gauge",
             "Managed routes with a request-rate or connection limit.");
  out.sample("zentrop_agent_routes_limited", {}, static_cast<double>(routes.limited));
}

void writeCertificates(Exposition& out, const std::vector<Views::Certificate>& certs) {
  out.family("zentrop_agent_certificate_not_after_timestamp_seconds", "gauge",
             "Expiry of each stored certificate, in Unix seconds, by domain and source.");
  for (const Views::Certificate& c : certs) {
    out.sample("zentrop_agent_certificate_not_after_timestamp_seconds",
               {{"domain", c.domain}, {"source", c.source}}, c.notAfter);
  }
  // Counters of certificate renewals and their failures by domain belong
  // here, beside the expiries they move.
}

void writeFrps(Exposition& out, const Views::Frps& frps) {
  if (frps.installed) {
    out.family("zentrop_agent_frps_info", "gauge", "The installed frps executable's version.");
    out.sample("zentrop_agent_frps_info", {{"version", frps.version}}, 1);
  }
  out.family("zentrop_agent_frps_active", "gauge",
             "Whether the service manager reports the frps service active (1) or not (0).");
  out.sample("zentrop_agent_frps_active", {}, frps.active ? 1 : 0);
}

Prometheus::Prometheus(Views views) : views_(std::move(views)), startTime_(unixNow()) {}

api::RouteTable Prometheus::routes() {
  return {{"GET", "/api/v1/metrics/prometheus", 0, [this](const auto& r) { return handle(r); }}};
}

std::string Prometheus::render() const {
  Exposition out;
  out.reserve(16 << 10);
  out.family("zentrop_agent_build_info", "gauge", "The agent's version; always 1.");
  out.sample("zentrop_agent_build_info", {{"version", kAgentVersion}}, 1);
  out.family("zentrop_agent_process_start_time_seconds", "gauge",
             "When the agent started, in Unix seconds.");
  out.sample("zentrop_agent_process_start_time_seconds", {}, startTime_);
  const ProcessStats proc = readProcessStats();
  if (proc.residentBytes) {
    out.family("zentrop_agent_process_resident_memory_bytes", "gauge",
               "The agent's resident memory.");
    out.sample("zentrop_agent_process_resident_memory_bytes", {},
               static_cast<double>(*proc.residentBytes));
  }
  if (proc.openFds) {
    out.family("zentrop_agent_process_open_fds", "gauge", "The agent's open file descriptors.");
    out.sample("zentrop_agent_process_open_fds", {}, static_cast<double>(*proc.openFds));
  }
  http_.write(out);
  const nginx::ChangeStats::Snapshot changes = views_.changes();
  writeChanges(out, changes);
  writeNginx(out, views_.nginxUp(), views_.routes(), changes);
  writeCertificates(out, views_.certificates());
  writeFrps(out, views_.frps());
  return out.take();
}

api::Reply Prometheus::handle(const api::Request&) {
  api::Reply r;
  r.status = 200;
  r.contentType = kExpositionContentType;
  r.body = render();
  return r;
}

}  // namespace agent::observe
