#include "nginxtmpl/fragments.h"

#include "base/text.h"

namespace nginxtmpl {
namespace {

constexpr std::string_view kServerIndent = "    ";

void line(std::string& out, std::string_view indent,
          std::initializer_list<std::string_view> pieces) {
  out += indent;
  for (std::string_view p : pieces) {
    out += p;
  }
  out += '\n';
}

}  // namespace

std::string SSLDirectives(const TLSConfig& cfg) {
  std::string out;
  line(out, kServerIndent, {"ssl_certificate ", cfg.CertPath, ";"});
  line(out, kServerIndent, {"ssl_certificate_key ", cfg.KeyPath, ";"});
  line(out, kServerIndent,
       {cfg.TLS13Only ? "ssl_protocols TLSv1.3;" : "ssl_protocols TLSv1.2 TLSv1.3;"});
  return out;
}

std::string ServerSecurityHeaders(const SecurityHeaders& cfg) {
  if (!cfg.Enabled || !cfg.HTTPS) {
    return {};
  }
  const int64_t maxAge = cfg.HSTSMaxAgeSeconds > 0 ? cfg.HSTSMaxAgeSeconds : 31536000;
  std::string out;
  line(out, kServerIndent,
       {"add_header Strict-Transport-Security \"max-age=", std::to_string(maxAge),
        "; includeSubDomains\" always;"});
  line(out, kServerIndent, {"add_header X-Content-Type-Options \"nosniff\" always;"});
  line(out, kServerIndent, {"add_header X-Frame-Options \"SAMEORIGIN\" always;"});
  line(out, kServerIndent,
       {"add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;"});
  return out;
}

std::string AccessDirectives(const AccessControl& cfg, std::string_view indent) {
  std::string out;
  for (const std::string& entry : cfg.Deny) {
    std::string_view v = base::trimSpace(entry);
    if (!v.empty()) {
      line(out, indent, {"deny ", v, ";"});
    }
  }
  std::string_view china = cfg.ChinaDeny;
  while (!china.empty() && china.back() == '\n') {
    china.remove_suffix(1);
  }
  out += china;
  if (!base::trimSpace(cfg.ChinaDeny).empty()) {
    out += '\n';
  }
  bool allowed = false;
  for (const std::string& entry : cfg.Allow) {
    std::string_view v = base::trimSpace(entry);
    if (!v.empty()) {
      line(out, indent, {"allow ", v, ";"});
      allowed = true;
    }
  }
  if (allowed) {
    line(out, indent, {"deny all;"});
  }
  return out;
}

std::string LimitDirectives(const LimitConfig& cfg, std::string_view indent) {
  std::string_view zone = base::trimSpace(cfg.Zone);
  std::string out;
  if (zone.empty()) {
    return out;
  }
  if (cfg.Conn > 0) {
    line(out, indent, {"limit_conn ", zone, "_conn ", std::to_string(cfg.Conn), ";"});
  }
  if (cfg.Rate > 0) {
    if (cfg.Burst < 1) {
      line(out, indent, {"limit_req zone=", zone, "_req nodelay;"});
    } else {
      line(out, indent,
           {"limit_req zone=", zone, "_req burst=", std::to_string(cfg.Burst), " nodelay;"});
    }
  }
  return out;
}

std::string UpgradeHeaders(std::string_view indent, std::string_view connectionExpr) {
  std::string_view expr = base::trimSpace(connectionExpr);
  if (expr.empty()) {
    expr = "$connection_upgrade";
  }
  std::string out;
  line(out, indent, {"proxy_set_header Upgrade $http_upgrade;"});
  line(out, indent, {"proxy_set_header Connection ", expr, ";"});
  return out;
}

std::string RateLimitZone(std::string_view zone, int64_t rate) {
  zone = base::trimSpace(zone);
  std::string out;
  if (zone.empty() || rate < 1) {
    return out;
  }
  line(out, "",
       {"limit_req_zone $binary_remote_addr zone=", zone, ":10m rate=", std::to_string(rate),
        "r/s;"});
  return out;
}

std::string ConnLimitZone(std::string_view zone) {
  zone = base::trimSpace(zone);
  std::string out;
  if (zone.empty()) {
    return out;
  }
  line(out, "", {"limit_conn_zone $binary_remote_addr zone=", zone, ":10m;"});
  return out;
}

void writeZonePart(std::string& buf, std::string_view part) {
  for (size_t i = 0; i < part.size();) {
    size_t n;
    const char32_t r = base::decodeRune(part, i, &n);
    char c = '_';
    if (r < 0x80) {
      c = static_cast<char>(r);
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    } else if (!(r == 0xFFFD && n == 1)) {
      // A few non-ASCII letters lower-case into ASCII (KELVIN SIGN to "k",
      // capital I with dot above to "i").
      const std::string lower = base::toLower(part.substr(i, n));
      if (lower.size() == 1) {
        c = lower[0];
      }
    }
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    buf.push_back(keep ? c : '_');
    i += n;
  }
}

std::string zoneNameFromParts(std::string_view prefix, std::span<const std::string_view> parts) {
  std::string buf;
  writeZonePart(buf, prefix);
  for (std::string_view part : parts) {
    if (base::trimSpace(part).empty()) {
      continue;
    }
    if (!buf.empty()) {
      buf.push_back('_');
    }
    writeZonePart(buf, part);
  }
  return buf;
}

// Why no two valid domains share a name: a valid domain begins and ends with
// a letter or digit, its labels are not empty and neither begin nor end with
// "-". So between two letters or digits stands either exactly one "." (both
// neighbours of a dot end a label) or a run of k >= 1 hyphens (inside one
// label), never a mix. Letters and digits are kept, one "." becomes a run of
// one "_" and k hyphens a run of 2k, so reading each maximal run of "_" after
// the prefix's separator back (length 1: ".", length 2k: k hyphens) gives the
// domain again.
std::string DomainZoneName(std::string_view prefix, std::string_view domain) {
  std::string buf;
  writeZonePart(buf, prefix);
  if (base::trimSpace(domain).empty()) {
    return buf;
  }
  if (!buf.empty()) {
    buf.push_back('_');
  }
  // "-" is a single byte in UTF-8 that is never part of a longer sequence, so
  // splitting at it leaves every other character as writeZonePart sees it.
  for (size_t start = 0;;) {
    const size_t dash = domain.find('-', start);
    writeZonePart(buf, domain.substr(start, dash - start));
    if (dash == std::string_view::npos) {
      break;
    }
    buf.append("__");
    start = dash + 1;
  }
  return buf;
}

}  // namespace nginxtmpl
