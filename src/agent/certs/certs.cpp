#include "agent/certs/certs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include "agent/certs/cert_use.h"
#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"
#include "tls/certificate.h"

namespace agent {

namespace certs {

namespace {

// The names of the subdirectories of dir (symbolic links excluded), in
// ascending byte order.
base::Result<std::vector<std::string>> listSubdirectories(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    return base::fail(base::errnoError("open", dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return base::fail(base::errnoError("readdirent", dir, errno));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    if (isDir) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::string_view kKeyMismatch = "私钥与证书不匹配";

}  // namespace

Certs::Certs(nginx::Nginx& nginx, std::string certsDir, ServedByRoute servedByRoute)
    : nginx_(nginx), certsDir_(std::move(certsDir)), servedByRoute_(std::move(servedByRoute)) {}

void Certs::setAcmeViews(AcmeView view, AcmeDomains domains) {
  acmeView_ = std::move(view);
  acmeDomains_ = std::move(domains);
}

api::RouteTable Certs::routes() {
  return {
      {"POST", "/api/v1/certs", 2097152, [this](const auto& r) { return put(r); }},
      {"GET", "/api/v1/certs", 0, [this](const auto& r) { return list(r); }},
  };
}

api::Reply Certs::put(const api::Request& req) {
  std::string domain, fullchain, key;
  if (req.bodyFailed ||
      !base::decodeObject(
          req.body, {{"domain", &domain}, {"fullchain_pem", &fullchain}, {"key_pem", &key}})) {
    return api::errorReply(400, "invalid JSON");
  }
  std::string d = base::normalizeDomain(domain);
  if (!base::validDomain(d) || base::trimSpace(fullchain).empty() || base::trimSpace(key).empty()) {
    return api::errorReply(400, "domain and PEM values are required");
  }

  // A pair that does not belong together would fail nginx's test of every
  // later change once a route names it. Text that does not parse is stored
  // as it came: the listing reports it.
  if (tls::checkKeyPair(fullchain, key) == tls::KeyPair::kMismatch) {
    return api::errorReply(400, std::string(kKeyMismatch));
  }

  // The agent renews a managed certificate over whatever lies in its
  // directory: an upload there would be lost at the next renewal without a
  // word. Taking the domain over is explicit.
  if (acmeView_ && acmeView_(d)) {
    return api::errorReply(409, "certificate of " + d +
                                    " is obtained and renewed by ACME: end that first with "
                                    "DELETE /api/v1/certs/" +
                                    d + "/acme");
  }

  base::MutexLock lock(mu_);
  std::string dir = base::pathJoin(certsDir_, d);
  if (auto r = fsutil::MkdirAll(dir, 0700); !r) {
    return api::errorReply(502, r.error().message());
  }
  const std::string chainPath = base::pathJoin(dir, "fullchain.pem");
  const std::string keyPath = base::pathJoin(dir, "privkey.pem");
  // Both texts are stored exactly as uploaded. While any file of nginx's
  // configuration names this pair (a route, the HTTPS front, a server
  // written by hand) the upload is a change of nginx's configuration:
  // tested, served at once, and taken back when nginx cannot load it.
  // Asked under the change lock, so nothing starts naming the pair between
  // the question and the write.
  nginx::Change change(nginx_);
  change.countAs(nginx::ChangeKind::kCertificate);
  if (pairInUse(nginx_, dir, servedByRoute_)) {
    for (auto r : {change.write(chainPath, fullchain, 0600), change.write(keyPath, key, 0600)}) {
      if (!r) {
        return api::errorReply(502, r.error().message());
      }
    }
    if (auto applied = change.apply(); !applied) {
      return api::errorReply(502, applied.error().message());
    }
  } else {
    for (auto r : {fsutil::atomicWrite(chainPath, fullchain, 0600),
                   fsutil::atomicWrite(keyPath, key, 0600)}) {
      if (!r) {
        return api::errorReply(502, r.error().message());
      }
    }
    change.commit();
  }
  ++uploads_;
  base::Json reply = base::Json::object();
  reply["directory"] = dir;
  reply["domain"] = d;
  reply["ok"] = true;
  return api::writeJSON(200, reply);
}

api::Reply Certs::list(const api::Request&) {
  const std::string dir(base::trimSpace(certsDir_));
  const std::string checked = base::rfc3339(std::chrono::system_clock::now());

  auto names = listSubdirectories(dir);
  if (!names && !names.error().isNotFound()) {
    return api::errorReply(names.error().isPermission() ? 403 : 500,
                           "读取证书目录失败：" + names.error().message());
  }
  const auto now = std::chrono::system_clock::now();

  struct Entry {
    int64_t daysLeft = 0;
    size_t order = 0;  // name order
    base::Json record;
  };
  std::vector<Entry> entries;
  base::Json warnings = base::Json::array();
  std::vector<std::string> listed = names ? *names : std::vector<std::string>{};
  // A managed domain is listed from its first order on, before it has a
  // directory (no warning for the missing file then).
  std::vector<std::string> pending;
  if (acmeDomains_) {
    for (const std::string& d : acmeDomains_()) {
      if (!std::binary_search(listed.begin(), listed.end(), d)) {
        pending.push_back(d);
      }
    }
  }
  listed.insert(listed.end(), pending.begin(), pending.end());
  for (const std::string& name : listed) {
    const bool issuedYet = std::find(pending.begin(), pending.end(), name) == pending.end();
    Entry e;
    e.record = base::Json::object();
    e.record["domain"] = name;
    e.record["cert_path"] = base::pathJoin(base::pathJoin(dir, name), "fullchain.pem");
    e.record["key_path"] = base::pathJoin(base::pathJoin(dir, name), "privkey.pem");
    auto expiry = tls::readCertificateNotAfter(e.record["cert_path"].get<std::string>());
    if (expiry) {
      e.record["not_after"] = tls::formatExpiry(*expiry);
      e.daysLeft = tls::daysLeft(*expiry, now);
    } else if (issuedYet) {
      warnings.push_back(name + "：" + expiry.error().message());
    }
    e.record["days_left"] = e.daysLeft;
    std::optional<base::Json> acme = acmeView_ ? acmeView_(name) : std::nullopt;
    if (acme) {
      for (auto& [k, v] : acme->items()) {
        e.record[k] = v;
      }
    } else {
      e.record["source"] = "upload";
    }
    e.order = entries.size();
    entries.push_back(std::move(e));
  }
  // Most urgent first; equal days keep name order. (Not std::stable_sort:
  // libstdc++ 12 builds it on the deprecated get_temporary_buffer, which clang
  // reports in the thread-safety check.)
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.daysLeft, a.order) < std::tie(b.daysLeft, b.order);
  });

  base::Json list = base::Json::array();
  for (auto& e : entries) {
    list.push_back(std::move(e.record));
  }
  base::Json reply = base::Json::object();
  reply["certs"] = std::move(list);
  reply["checked_at"] = checked;
  reply["dir"] = dir;
  reply["warnings"] = std::move(warnings);
  return api::writeJSON(200, reply);
}

}  // namespace certs

}  // namespace agent
