#include "agent/certs/cert_use.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "agent/nginx/dump.h"
#include "agent/nginx/nginx.h"
#include "base/text.h"

namespace agent::certs {

bool loadsAnyOf(const nginx::DumpInfo& view, const std::vector<std::string>& paths) {
  // nginx takes a relative name from its configuration prefix, the
  // directory of the main file.
  const std::string prefix = view.files.empty() ? "" : base::pathDir(view.files.front());
  auto absolute = [&](std::string_view p) {
    return p.starts_with('/') || prefix.empty() ? base::pathClean(p) : base::pathJoin(prefix, p);
  };
  std::vector<std::string> wanted;
  for (const std::string& p : paths) {
    wanted.push_back(base::pathClean(p));
  }
  for (std::string_view loaded : view.loadedFiles) {
    if (std::find(wanted.begin(), wanted.end(), absolute(loaded)) != wanted.end()) {
      return true;
    }
  }
  // Another name of the same file: asked of the file system only when no
  // name matched, and only for files that exist.
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const std::string& p : wanted) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      ids.emplace_back(st.st_dev, st.st_ino);
    }
  }
  if (ids.empty()) {
    return false;
  }
  for (std::string_view loaded : view.loadedFiles) {
    struct stat st;
    if (::stat(absolute(loaded).c_str(), &st) == 0 &&
        std::find(ids.begin(), ids.end(), std::pair(st.st_dev, st.st_ino)) != ids.end()) {
      return true;
    }
  }
  return false;
}

bool pairInUse(nginx::Nginx& nginx, const std::string& dir,
               const std::function<bool(const std::string& dir)>& servedByRoute) {
  if (std::shared_ptr<const nginx::DumpInfo> view = nginx.view()) {
    return loadsAnyOf(*view,
                      {base::pathJoin(dir, "fullchain.pem"), base::pathJoin(dir, "privkey.pem")});
  }
  return servedByRoute && servedByRoute(dir);
}

}  // namespace agent::certs
