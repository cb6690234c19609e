// Whether nginx's master runs, answered without running nginx.
#include <sys/types.h>

#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/text.h"

namespace agent::nginx {

namespace {

bool isNginxPid(long long pid, const std::string& procDir) {
  if (pid <= 0) {
    return false;
  }
  auto comm = base::readFile(procDir + "/" + std::to_string(pid) + "/comm");
  return comm && base::trimSpace(*comm) == "nginx";
}

}  // namespace

std::optional<bool> Nginx::masterRunning() {
  // The view is only looked at, never refreshed, and not waited for while
  // a refresh runs nginx: then the other answers serve.
  std::shared_ptr<const DumpInfo> v;
  std::optional<BuildPaths> build;
  if (auto seen = views_.peek()) {
    v = std::move(seen->first);
    build = std::move(seen->second);
  }
  std::string pidFile = v && !v->pid.empty() ? v->pid : build ? build->pid : "";
  if (!pidFile.empty() && pidFile[0] != '/' && build && !build->prefix.empty()) {
    pidFile = base::pathJoin(build->prefix, pidFile);
  }
  if (!pidFile.empty() && pidFile[0] == '/') {
    // nginx removes its pid file when the master exits.
    auto text = base::readFile(pidFile);
    long long pid = 0;
    return text && base::parseInt64(base::trimSpace(*text), &pid) &&
           isNginxPid(pid, paths_.ProcDir);
  }
  if (const pid_t master = lastMaster_; master > 0) {
    return isNginxPid(master, paths_.ProcDir);
  }
  if (const int running = probeRunning_; running >= 0) {
    return running == 1;
  }
  return std::nullopt;
}

}  // namespace agent::nginx
