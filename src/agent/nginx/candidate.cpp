#include "agent/nginx/candidate.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/private_mounts.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"

namespace agent::nginx {

namespace {

namespace fs = std::filesystem;

base::Result<void> copyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) {
    return base::fail(base::errnoError("stat", from, errno));
  }
  if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
    return base::fail(base::errnoError("mkdir", to, errno));
  }
  auto entries = base::listDir(from);
  if (!entries) {
    return base::fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    const std::string src = base::pathJoin(from, e.name);
    const std::string dst = base::pathJoin(to, e.name);
    struct stat es;
    if (::lstat(src.c_str(), &es) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return base::fail(base::errnoError("lstat", src, errno));
    }
    if (S_ISDIR(es.st_mode)) {
      if (base::endsWith(e.name, ".versions")) {
        continue;
      }
      if (auto r = copyTree(src, dst); !r) {
        return r;
      }
    } else if (S_ISLNK(es.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(src, ec);
      if (!ec) {
        fs::create_symlink(target, dst, ec);
      }
      if (ec) {
        return base::fail(base::Error::internal("copy link " + src + ": " + ec.message()));
      }
    } else if (S_ISREG(es.st_mode)) {
      auto content = base::readFile(src);
      if (!content) {
        return base::fail(content.error());
      }
      if (auto w = fsutil::atomicWrite(dst, *content, es.st_mode & 07777); !w) {
        return w;
      }
    }
  }
  return {};
}

}  // namespace

base::Result<Candidate> Candidate::copyOf(const std::string& confDir) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "zentrop-candidate-XXXXXX").string();
  if (ec) {
    tmpl = "/tmp/zentrop-candidate-XXXXXX";
  }
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::fail(base::errnoError("mkdtemp", tmpl, errno));
  }
  Candidate c(tmpl, confDir);
  if (auto r = copyTree(confDir, c.copyDir()); !r) {
    return base::fail(r.error());
  }
  if (auto w = fsutil::atomicWrite(base::pathJoin(c.root_, "empty"), "", 0644); !w) {
    return base::fail(w.error());
  }
  return c;
}

Candidate::Candidate(Candidate&& other) noexcept
    : root_(std::exchange(other.root_, "")),
      confDir_(std::move(other.confDir_)),
      hidden_(std::move(other.hidden_)) {}

Candidate::~Candidate() {
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string Candidate::copyDir() const { return base::pathJoin(root_, "copy"); }

base::Result<void> Candidate::set(const std::string& name,
                                  const std::optional<std::string>& content) {
  const std::string path = base::pathJoin(copyDir(), name);
  if (content) {
    return fsutil::atomicWrite(path, *content, 0640);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::errnoError("remove", path, errno));
  }
  return {};
}

void Candidate::hide(const std::string& path) { hidden_.push_back(path); }

base::RunResult Candidate::test(const std::string& nginxExe) const {
  std::vector<base::BindMount> mounts{{copyDir(), confDir_}};
  for (const std::string& p : hidden_) {
    mounts.push_back({base::pathJoin(root_, "empty"), p});
  }
  // Not through base::Runner: the child unshares its mount namespace and
  // mounts the copy between fork and exec, with system calls only, which a
  // Runner (an argument vector in, a result out) cannot express.
  return base::runWithBindMounts({nginxExe, "-t"}, mounts);
}

}  // namespace agent::nginx
