// The counts of managed routes that the metrics report.
#include "agent/routes/routes.h"
#include "base/file.h"
#include "base/text.h"

namespace agent::routes {

namespace {

// A route serves TLS when its file names a certificate: the rendered file
// carries ssl_certificate exactly when the route has TLS.
bool namesCertificate(std::string_view text) {
  for (std::string_view line : base::split(text, '\n')) {
    if (base::startsWith(base::trimSpace(line), "ssl_certificate ")) {
      return true;
    }
  }
  return false;
}

}  // namespace

Routes::Summary Routes::summary() const {
  const std::string dir = nginx_.confDir().current();
  if (base::trimSpace(dir).empty()) {
    return {};
  }
  // Every route file is replaced by a rename into the directory, which
  // changes the directory's modification time.
  std::vector<nginx::Stamp> stamps = nginx::stampAll({dir, limitsStatePath(stateDir_)});
  base::MutexLock lock(summaryMu_);
  if (summary_ && summary_->first == stamps) {
    return summary_->second;
  }
  Summary s;
  auto domains = routeFileDomains(dir);
  if (domains) {
    auto limits = readLimitState(stateDir_);
    s.routes = domains->size();
    for (const std::string& d : *domains) {
      auto text = base::readFile(base::pathJoin(dir, routeFileName(d)));
      if (text && namesCertificate(*text)) {
        ++s.tls;
      }
      if (limits && limits->contains(d)) {
        ++s.limited;
      }
    }
  }
  summary_ = {std::move(stamps), s};
  return s;
}

}  // namespace agent::routes
