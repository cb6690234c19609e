#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/nginx/change.h"
#include "agent/routes/route_render.h"
#include "base/error.h"

// Request-rate and connection limits of routes. nginx needs each limit zone
// declared at http level; a route file only refers to its zones. The limits
// of every route are kept in a JSON state file, and one shared nginx file
// declaring all zones is regenerated from it in full on every change.
namespace agent {

inline constexpr std::string_view kLimitsStateName = "route-limits.json";
inline constexpr std::string_view kLimitsZoneName = "zentropagent-limits.conf";

// The limits of one route.
struct RouteLimit {
  int64_t Rate = 0;   // requests per second
  int64_t Burst = 0;  // only in the route's limit_req line, never in a zone
  int64_t Conn = 0;   // simultaneous connections

  bool operator==(const RouteLimit&) const = default;
};

// Normalized domain -> limits; only routes with a positive rate or connection
// limit have an entry. std::map keeps the keys in ascending byte order.
using LimitState = std::map<std::string, RouteLimit>;

// stateDir + "/route-limits.json".
std::string limitsStatePath(std::string_view stateDir);
// nginxConfDir + "/zentropagent-limits.conf".
std::string limitsFilePath(std::string_view nginxConfDir);
// Base zone name of a route (normalized domain), the same the route file
// uses: "zentrop_a_example", "zentrop_a__b_example" for "a-b.example". No two
// valid domains share one (nginxtmpl::DomainZoneName).
std::string zoneKey(std::string_view domain);
// The base zone name earlier versions wrote: every "-" became "_" like ".",
// so "a-b.example" and "a.b.example" both had "zentrop_a_b_example". Equal to
// zoneKey for a domain without "-".
std::string legacyZoneKey(std::string_view domain);

// Route file text written by an earlier version for domain (normalized),
// with the legacy zone names of domain switched to zoneKey's: the name in a
// limit_req directive's "zone=<legacy>_req" argument and the first argument
// of a limit_conn directive when it is "<legacy>_conn". Only those name
// tokens change, every other byte stays; a name inside a comment, a quoted
// argument or another directive, and any other zone name (also one that
// starts with the legacy name) are left alone. nullopt when there is nothing
// to change: a domain without "-", or no such reference (the text is already
// upgraded or has no limits).
std::optional<std::string> upgradeLegacyZoneNames(std::string_view routeText,
                                                  std::string_view domain);

// Reads a state file. Missing: empty state. Errors: the read error unchanged;
// "限流状态文件为空: <path>" for blank content; "解析限流状态失败: <cause>" for
// content that is not an object of limits; "限流状态文件内容为空对象: <path>" for
// the literal null.
base::Result<LimitState> readLimitStateFile(const std::string& path);
base::Result<LimitState> readLimitState(const std::string& stateDir);

// {"a.example":{"rate":10,"burst":20},"b.example":{"conn":5}}: keys ascending,
// zero values left out, no trailing line feed; {} when empty.
std::string encodeLimitState(const LimitState& state);
// The managed marker, then per domain its limit_req_zone (Rate > 0) and
// limit_conn_zone (Conn > 0) lines.
std::string renderLimitZones(const LimitState& state);

// state with the limits of req's normalized domain set, or removed when
// neither rate nor connection limit is positive. Pure.
LimitState withRouteLimits(LimitState state, const RouteRequest& req);

// Inside change: writes the state file (0640), then the zone file (0640), or
// removes the zone file when the state is empty.
base::Result<void> writeLimitState(nginx::Change& change, const std::string& stateDir,
                                   const std::string& zoneFilePath, const LimitState& state);

// Sets the limits of req's normalized domain (withRouteLimits) and rewrites
// both files inside change. A state file that cannot be read fails with
// "读取限流状态失败，已保留原文件: <cause>" and nothing is written.
base::Result<void> applyLimitState(nginx::Change& change, const std::string& stateDir,
                                   const std::string& zoneFilePath, const RouteRequest& req);

// Removes the entry of domain (already normalized) and rewrites both files
// inside change; writes nothing when there is no entry. Read failures as in
// applyLimitState.
base::Result<void> clearLimitState(nginx::Change& change, const std::string& stateDir,
                                   const std::string& zoneFilePath, std::string_view domain);

}  // namespace agent
