// frps's state for the metrics, asked of the host sparingly.
#include "agent/frps/frps.h"
#include "base/text.h"

namespace agent::frps {

namespace {

constexpr auto kActiveTTL = std::chrono::seconds(10);

}  // namespace

Frps::Observed Frps::observed() {
  Observed o;
  nginx::Stamp stamp = nginx::stampAll({binary_}).front();
  o.installed = stamp.ino != 0;
  base::MutexLock lock(observedMu_);
  if (!o.installed) {
    version_.reset();
  } else if (!version_ || version_->first != stamp) {
    base::RunResult r = runner_.run({binary_, "--version"});
    version_.emplace(stamp, r.ok() ? std::string(base::trimSpace(r.output)) : std::string());
  }
  if (version_) {
    o.version = version_->second;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!activeAt_ || now - *activeAt_ >= kActiveTTL) {
    active_ = runner_.run({"systemctl", "is-active", "--quiet", "frps"}).ok();
    activeAt_ = now;
  }
  o.active = active_;
  return o;
}

}  // namespace agent::frps
