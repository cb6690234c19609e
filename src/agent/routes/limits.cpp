#include "agent/routes/limits.h"

#include <algorithm>
#include <vector>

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

constexpr std::string_view kZonePrefix = "zentrop";
// What renderLimitZones and the route file append to a base zone name.
constexpr std::string_view kReqSuffix = "_req";
constexpr std::string_view kConnSuffix = "_conn";

bool isConfSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Offsets in text of each zone name reqZone in a limit_req "zone=" argument
// and each conn zone as the first argument of limit_conn, ascending. Tokens
// are split as nginx reads them, as far as route files need: white space
// between arguments; ";", "{" and "}" end a statement; "#" at the start of a
// token comments out the rest of the line; a quoted argument (which this
// agent never writes) runs to its closing quote and never matches.
std::vector<size_t> limitZoneRefs(std::string_view text, std::string_view reqZone,
                                  std::string_view connZone) {
  std::vector<size_t> refs;
  std::string_view directive;
  size_t arg = 0;  // index of the next token in its statement; 0 = directive
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (isConfSpace(c)) {
      ++i;
      continue;
    }
    if (c == '#') {
      i = text.find('\n', i);
      continue;
    }
    if (c == ';' || c == '{' || c == '}') {
      directive = {};
      arg = 0;
      ++i;
      continue;
    }
    const size_t start = i;
    bool quoted = false;
    if (c == '"' || c == '\'') {
      quoted = true;
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') {
          ++i;
        }
      }
      i = std::min(i + 1, text.size());
    } else {
      while (i < text.size() && !isConfSpace(text[i]) && text[i] != ';' && text[i] != '{' &&
             text[i] != '}') {
        ++i;
      }
    }
    const std::string_view token = text.substr(start, i - start);
    if (arg == 0) {
      directive = quoted ? std::string_view() : token;
    } else if (!quoted && directive == "limit_req" && token.starts_with("zone=") &&
               token.substr(5) == reqZone) {
      refs.push_back(start + 5);
    } else if (!quoted && directive == "limit_conn" && arg == 1 && token == connZone) {
      refs.push_back(start);
    }
    ++arg;
  }
  return refs;
}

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

std::string zoneKey(std::string_view domain) {
  return nginxtmpl::DomainZoneName(kZonePrefix, domain);
}

std::string legacyZoneKey(std::string_view domain) {
  return nginxtmpl::ZoneName(kZonePrefix, domain);
}

std::optional<std::string> upgradeLegacyZoneNames(std::string_view routeText,
                                                  std::string_view domain) {
  const std::string legacy = legacyZoneKey(domain);
  const std::string current = zoneKey(domain);
  if (legacy == current) {
    return std::nullopt;
  }
  const std::vector<size_t> refs = limitZoneRefs(routeText, std::string(legacy).append(kReqSuffix),
                                                 std::string(legacy).append(kConnSuffix));
  if (refs.empty()) {
    return std::nullopt;
  }
  // Both names end in the same suffix, so only the base name is swapped.
  std::string out;
  out.reserve(routeText.size() + refs.size() * (current.size() - legacy.size()));
  size_t copied = 0;
  for (size_t pos : refs) {
    out.append(routeText.substr(copied, pos - copied)).append(current);
    copied = pos + legacy.size();
  }
  out.append(routeText.substr(copied));
  return out;
}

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
  if (auto r = change.write(zoneFilePath, renderLimitZones(state), kFileMode); !r) {
    return r;
  }
  // Route files written by an earlier version name the zones of a domain
  // with '-' by their old names, which the zone file no longer declares:
  // they move to the new names in the same change.
  const std::string dir = base::pathDir(zoneFilePath);
  for (const auto& [domain, limit] : state) {
    if (domain.find('-') == std::string::npos) {
      continue;
    }
    const std::string route = base::pathJoin(dir, routeFileName(domain));
    auto text = base::readFileIfExists(route);
    if (!text || !*text) {
      continue;
    }
    if (auto upgraded = upgradeLegacyZoneNames(**text, domain)) {
      if (auto r = change.write(route, *upgraded, kFileMode); !r) {
        return r;
      }
    }
  }
  return {};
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
