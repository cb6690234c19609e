#include "agent/routes/limits.h"

#include "agent/config.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "nginxtmpl/fragments.h"

namespace agent {

namespace {

constexpr unsigned kFileMode = 0640;
constexpr std::string_view kReadFailed = "读取限流状态失败，已保留原文件";

base::Error parseError(std::string message) {
  return base::Error::invalid(std::move(message)).wrap("解析限流状态失败");
}

// One routeLimit object by the agent's body rules: exact key first, else
// without regard to ASCII case; unknown keys ignored; null leaves a field 0.
base::Result<RouteLimit> decodeLimit(const base::Json& v) {
  RouteLimit limit;
  if (v.is_null()) {
    return limit;
  }
  if (!v.is_object()) {
    return base::fail(
        base::Error::invalid(std::string("cannot decode ") + v.type_name() + " into an object"));
  }
  struct Field {
    std::string_view key;
    int64_t* target;
  } fields[] = {{"rate", &limit.Rate}, {"burst", &limit.Burst}, {"conn", &limit.Conn}};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    for (const Field& f : fields) {
      if (match == nullptr && base::equalFoldASCII(f.key, it.key())) {
        match = &f;
      }
    }
    if (match == nullptr) {
      continue;
    }
    if (auto r = base::decodeInt64(it.value(), match->target); !r) {
      return base::fail(r.error());
    }
  }
  return limit;
}

}  // namespace

std::string limitsStatePath(std::string_view stateDir) {
  return base::pathJoin(stateDir, kLimitsStateName);
}

std::string limitsFilePath(std::string_view nginxConfDir) {
  return base::pathJoin(nginxConfDir, kLimitsZoneName);
}

std::string zoneKey(std::string_view domain) { return nginxtmpl::ZoneName("zentrop", domain); }

base::Result<LimitState> readLimitStateFile(const std::string& path) {
  auto content = base::readFileIfExists(path);
  if (!content) {
    return base::fail(content.error());
  }
  if (!content->has_value()) {
    return LimitState{};
  }
  const std::string& text = **content;
  if (base::trimSpace(text).empty()) {
    return base::fail(base::Error::internal("限流状态文件为空: " + path));
  }
  auto parsed = base::parseFirstValue(text);
  if (!parsed) {
    return base::fail(parseError(parsed.error().message()));
  }
  if (parsed->is_null()) {
    return base::fail(base::Error::internal("限流状态文件内容为空对象: " + path));
  }
  if (!parsed->is_object()) {
    return base::fail(
        parseError(std::string("cannot decode ") + parsed->type_name() + " into an object"));
  }
  LimitState state;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto limit = decodeLimit(it.value());
    if (!limit) {
      return base::fail(parseError(limit.error().message()));
    }
    state[it.key()] = *limit;
  }
  return state;
}

base::Result<LimitState> readLimitState(const std::string& stateDir) {
  return readLimitStateFile(limitsStatePath(stateDir));
}

std::string encodeLimitState(const LimitState& state) {
  base::Json out = base::Json::object();
  for (const auto& [domain, limit] : state) {
    base::Json entry = base::Json::object();
    if (limit.Rate != 0) {
      entry["rate"] = limit.Rate;
    }
    if (limit.Burst != 0) {
      entry["burst"] = limit.Burst;
    }
    if (limit.Conn != 0) {
      entry["conn"] = limit.Conn;
    }
    out[domain] = std::move(entry);
  }
  return base::encodeJSON(out);
}

std::string renderLimitZones(const LimitState& state) {
  std::string out = kManagedMarker;
  for (const auto& [domain, limit] : state) {
    const std::string key = zoneKey(domain);
    if (limit.Rate > 0) {
      out += nginxtmpl::RateLimitZone(key + "_req", limit.Rate);
    }
    if (limit.Conn > 0) {
      out += nginxtmpl::ConnLimitZone(key + "_conn");
    }
  }
  return out;
}

LimitState withRouteLimits(LimitState state, const RouteRequest& req) {
  // Keyed like the route file's zone names, so a later delete by the path's
  // domain finds the entry.
  const std::string domain = base::normalizeDomain(req.Domain);
  if (req.RateLimitRate > 0 || req.ConnLimitMax > 0) {
    state[domain] = {req.RateLimitRate, req.RateLimitBurst, req.ConnLimitMax};
  } else {
    state.erase(domain);
  }
  return state;
}

base::Result<void> writeLimitState(nginx::Change& change, const std::string& stateDir,
                                   const std::string& zoneFilePath, const LimitState& state) {
  if (auto r = change.write(limitsStatePath(stateDir), encodeLimitState(state), kFileMode); !r) {
    return r;
  }
  if (state.empty()) {
    return change.remove(zoneFilePath);
  }
  return change.write(zoneFilePath, renderLimitZones(state), kFileMode);
}

base::Result<void> applyLimitState(nginx::Change& change, const std::string& stateDir,
                                   const std::string& zoneFilePath, const RouteRequest& req) {
  auto state = readLimitState(stateDir);
  if (!state) {
    return base::fail(state.error().wrap(kReadFailed));
  }
  return writeLimitState(change, stateDir, zoneFilePath, withRouteLimits(std::move(*state), req));
}

base::Result<void> clearLimitState(nginx::Change& change, const std::string& stateDir,
                                   const std::string& zoneFilePath, std::string_view domain) {
  auto state = readLimitState(stateDir);
  if (!state) {
    return base::fail(state.error().wrap(kReadFailed));
  }
  auto it = state->find(std::string(domain));
  if (it == state->end()) {
    return {};
  }
  state->erase(it);
  return writeLimitState(change, stateDir, zoneFilePath, *state);
}

}  // namespace agent
