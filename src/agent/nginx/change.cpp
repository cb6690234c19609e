#include "agent/nginx/change.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/nginx/nginx.h"
#include "base/file.h"
#include "base/log.h"
#include "fsutil/atomic_write.h"

namespace agent::nginx {

base::Result<void> Snapshot::add(const std::string& path) {
  if (holds(path)) {
    return {};
  }
  File f{path, std::nullopt, 0};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::fail(base::errnoError("stat", path, errno));
    }
    files_.push_back(std::move(f));
    return {};
  }
  auto content = base::readFile(path);
  if (!content) {
    return base::fail(content.error());
  }
  f.content = std::move(*content);
  f.mode = st.st_mode & 07777;
  files_.push_back(std::move(f));
  return {};
}

bool Snapshot::holds(const std::string& path) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.path == path; });
}

base::Result<void> Snapshot::restore() const {
  base::Result<void> first;
  // Newest first, the reverse of the order the change wrote them in.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    base::Result<void> r;
    if (it->content) {
      r = fsutil::atomicWrite(it->path, *it->content, it->mode);
    } else if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) {
      r = base::fail(base::errnoError("remove", it->path, errno));
    }
    if (!r) {
      base::logLine("恢复 " + it->path + " 失败: " + r.error().message());
      if (first) {
        first = r;
      }
    }
  }
  return first;
}

Change::Change(Nginx& nginx) : nginx_(nginx), lock_(nginx.changeMu_) {}

Change::~Change() {
  if (!done_) {
    restore();
  }
}

base::Result<void> Change::track(const std::string& path) { return snapshot_.add(path); }

base::Result<void> Change::test() { return nginx_.test(); }

base::Result<void> Change::reload() {
  reloaded_ = true;
  ReloadResult r = nginx_.reload();
  if (r.end == ReloadEnd::kRefused) {
    refused_ = true;
    base::logLine("nginx 拒绝了新配置，恢复原文件: " + r.error.message());
    restore();
  }
  return r.result();
}

void Change::restore() {
  done_ = true;
  if (snapshot_.empty()) {
    return;
  }
  (void)snapshot_.restore();
  snapshot_ = Snapshot();
  if (reloaded_) {
    if (ReloadResult r = nginx_.reload(); !r.ok()) {
      base::logLine("恢复后重载 nginx 失败: " + r.error.message());
    }
  }
}

Snapshot Change::commit() {
  done_ = true;
  return std::exchange(snapshot_, Snapshot());
}

}  // namespace agent::nginx
