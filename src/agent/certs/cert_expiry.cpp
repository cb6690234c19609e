// The expiries of the stored certificates, as the metrics read them.
#include <set>

#include "agent/certs/certs.h"
#include "base/file.h"
#include "base/text.h"
#include "tls/certificate.h"

namespace agent::certs {

namespace {

// How long expiries() may return its cached list while the directory stamp and the upload count
// stay unchanged.
constexpr auto kListTTL = std::chrono::minutes(1);

}  // namespace

std::vector<Certs::Expiry> Certs::expiries() const {
  std::vector<Expiry> out;
  const std::string dir(base::trimSpace(certsDir_));
  // A domain added or removed changes the directory; an upload is counted.
  nginx::Stamp dirStamp = nginx::stampAll({dir}).front();
  const uint64_t uploads = uploads_;
  const auto now = std::chrono::steady_clock::now();
  base::MutexLock lock(expiryMu_);
  if (kept_ && kept_->dir == dirStamp && kept_->uploads == uploads && now - kept_->at < kListTTL) {
    return kept_->list;
  }
  // Dropped before the scan, so a listDir failure leaves no cached list and the next call scans
  // again.
  kept_.reset();
  auto entries = base::listDir(dir);
  if (!entries) {
    return out;
  }
  std::map<std::string, std::pair<nginx::PathState, std::optional<std::chrono::sys_seconds>>> seen;
  std::set<std::string> acme;
  if (acmeDomains_) {
    for (std::string& d : acmeDomains_()) {
      acme.insert(std::move(d));
    }
  }
  for (const base::DirEntry& e : *entries) {
    if (!e.isDir) {
      continue;
    }
    const std::string chain = base::pathJoin(base::pathJoin(dir, e.name), "fullchain.pem");
    const nginx::PathState stamp = nginx::stateOf(chain);
    auto kept = expiries_.find(chain);
    std::optional<std::chrono::sys_seconds> notAfter;
    // A chain whose path state is unchanged reuses the stored expiry, so the certificate is parsed
    // again only after the file changes.
    if (kept != expiries_.end() && kept->second.first == stamp) {
      notAfter = kept->second.second;
    } else if (auto read = tls::readCertificateNotAfter(chain)) {
      notAfter = *read;
    }
    if (notAfter) {
      out.push_back({e.name, acme.contains(e.name) ? "acme" : "upload", *notAfter});
    }
    // Kept even when no expiry could be read, so an unparsable chain is not read again until it
    // changes, though it stays out of the list.
    seen.emplace(chain, std::pair(stamp, notAfter));
  }
  // Domains removed since are forgotten.
  expiries_ = std::move(seen);
  kept_ = KeptList{std::move(dirStamp), uploads, now, out};
  return out;
}

}  // namespace agent::certs
