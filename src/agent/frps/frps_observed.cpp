// frps's state for the metrics, asked of the host sparingly.
#include "agent/frps/frps.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace agent::frps {

namespace {

// The systemctl is-active answer is reused for this long, so frequent metric reads run systemctl
// at most once per 10 seconds.
constexpr auto kActiveTTL = std::chrono::seconds(10);
constexpr auto kDashboardDeadline = std::chrono::seconds(1);

}  // namespace

Frps::Observed Frps::observed() {
  Observed o;
  nginx::Stamp stamp = nginx::stampAll({binary_}).front();
  // A zero inode in the binary's stamp counts as not installed, and it also drops the cached
  // version.
  o.installed = stamp.ino != 0;
  std::optional<DashboardSettings> dashboard;
  if (auto text = base::readFile(configPath_)) {
    dashboard = dashboardSettings(*text);
  }
  {
    // The lock covers only the cached state. The dashboard fetch below runs after it is released,
    // so a slow dashboard does not hold up other callers.
    base::MutexLock lock(observedMu_);
    if (!o.installed) {
      version_.reset();
    } else if (!version_ || version_->first != stamp) {
      base::RunResult r = runner_.run({binary_, "--version"});
      // A failed --version run caches an empty string, which is kept until the binary's stamp
      // changes.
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
    if (dashboard && !dashboardOnLoopback(dashboard->addr)) {
      // The refused address is remembered, so the warning is logged once per address rather than
      // on every read.
      if (dashboardRefused_ != dashboard->addr) {
        dashboardRefused_ = dashboard->addr;
        base::logLine("frps 面板地址 " + dashboard->addr +
                      " 不是本机回环地址，指标不读取面板（面板密码不发往本机以外）");
      }
      dashboard.reset();
    }
  }
  if (dashboard) {
    auto info = fetchServerInfo(*dashboard, std::chrono::steady_clock::now() + kDashboardDeadline);
    ObservedDashboard d;
    if (info) {
      d.up = true;
      d.info = *info;
    }
    o.dashboard = d;
  }
  return o;
}

}  // namespace agent::frps
