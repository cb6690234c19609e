#include "agent/nginx/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::nginx {

namespace {

// A journal record: one header line, then the path and the content as raw
// bytes of the lengths the header gives, then a line feed that closes it.
//   F <mode> <uid> <gid> <path bytes> <content bytes>\n<path><content>\n
//   D <mode> <uid> <gid> <path bytes>\n<path>\n
//   A <path bytes>\n<path>\n
//   R\n
// Numbers are decimal, the mode octal.
constexpr char kFile = 'F';
constexpr char kDir = 'D';
constexpr char kAbsent = 'A';
constexpr char kReload = 'R';

bool parseNumber(std::string_view s, unsigned long long* out, int base = 10) {
  if (s.empty()) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Result<FileState> captureState(const std::string& path) {
  FileState s{.path = path};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::fail(base::errnoError("stat", path, errno));
    }
    return s;
  }
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  if (S_ISDIR(st.st_mode)) {
    s.kind = FileState::Kind::kDir;
    return s;
  }
  auto content = base::readFile(path);
  if (!content) {
    return base::fail(content.error());
  }
  s.kind = FileState::Kind::kFile;
  s.content = std::move(*content);
  return s;
}

base::Result<void> restoreState(const FileState& s) {
  switch (s.kind) {
    case FileState::Kind::kFile:
      return fsutil::atomicWrite(s.path, s.content, s.mode, {s.uid, s.gid});
    case FileState::Kind::kDir: {
      if (auto r = fsutil::MkdirAll(s.path, s.mode); !r) {
        return r;
      }
      if (::chown(s.path.c_str(), s.uid, s.gid) != 0) {
        return base::fail(base::errnoError("chown", s.path, errno));
      }
      if (::chmod(s.path.c_str(), s.mode) != 0) {
        return base::fail(base::errnoError("chmod", s.path, errno));
      }
      return {};
    }
    case FileState::Kind::kAbsent:
      break;
  }
  struct stat st;
  if (::lstat(s.path.c_str(), &st) != 0) {
    return {};
  }
  // A directory the change made stays when something else is in it now.
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(s.path.c_str()) : ::unlink(s.path.c_str());
  if (rc != 0 && errno != ENOENT && errno != ENOTEMPTY) {
    return base::fail(base::errnoError("remove", s.path, errno));
  }
  return {};
}

base::Result<std::vector<FileState>> captureTree(const std::string& dir) {
  std::vector<FileState> out;
  auto top = captureState(dir);
  if (!top) {
    return base::fail(top.error());
  }
  const bool isDir = top->kind == FileState::Kind::kDir;
  out.push_back(std::move(*top));
  if (!isDir) {
    return out;
  }
  auto entries = base::listDir(dir);
  if (!entries) {
    return base::fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    auto sub = captureTree(base::pathJoin(dir, e.name));
    if (!sub) {
      return base::fail(sub.error());
    }
    std::move(sub->begin(), sub->end(), std::back_inserter(out));
  }
  return out;
}

std::string encodeState(const FileState& s) {
  std::string out;
  auto ids = [&] {
    char mode[16];
    auto [end, ec] = std::to_chars(mode, mode + sizeof mode, static_cast<unsigned>(s.mode), 8);
    out.append(" ").append(mode, end);
    out.append(" ").append(std::to_string(s.uid)).append(" ").append(std::to_string(s.gid));
  };
  switch (s.kind) {
    case FileState::Kind::kFile:
      out.push_back(kFile);
      ids();
      out.append(" ").append(std::to_string(s.path.size()));
      out.append(" ").append(std::to_string(s.content.size())).append("\n");
      out.append(s.path).append(s.content);
      break;
    case FileState::Kind::kDir:
      out.push_back(kDir);
      ids();
      out.append(" ").append(std::to_string(s.path.size())).append("\n").append(s.path);
      break;
    case FileState::Kind::kAbsent:
      out.push_back(kAbsent);
      out.append(" ").append(std::to_string(s.path.size())).append("\n").append(s.path);
      break;
  }
  out.push_back('\n');
  return out;
}

std::string encodeReloadMark() { return std::string(1, kReload) + "\n"; }

JournalText decodeJournal(std::string_view text) {
  JournalText out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      break;
    }
    std::vector<std::string_view> f = base::fields(text.substr(pos, eol - pos));
    size_t next = eol + 1;
    if (f.size() == 1 && f[0].size() == 1 && f[0][0] == kReload) {
      out.reloadSignalled = true;
      pos = next;
      continue;
    }
    if (f.empty() || f[0].size() != 1) {
      break;
    }
    FileState s;
    unsigned long long mode = 0, uid = 0, gid = 0, pathLen = 0, contentLen = 0;
    const char kind = f[0][0];
    bool ok = false;
    if (kind == kFile && f.size() == 6) {
      s.kind = FileState::Kind::kFile;
      ok = parseNumber(f[1], &mode, 8) && parseNumber(f[2], &uid) && parseNumber(f[3], &gid) &&
           parseNumber(f[4], &pathLen) && parseNumber(f[5], &contentLen);
    } else if (kind == kDir && f.size() == 5) {
      s.kind = FileState::Kind::kDir;
      ok = parseNumber(f[1], &mode, 8) && parseNumber(f[2], &uid) && parseNumber(f[3], &gid) &&
           parseNumber(f[4], &pathLen);
    } else if (kind == kAbsent && f.size() == 2) {
      ok = parseNumber(f[1], &pathLen);
    }
    // The body and its closing line feed must be there in full.
    if (!ok || pathLen == 0 || next + pathLen + contentLen + 1 > text.size() ||
        next + pathLen + contentLen < next || text[next + pathLen + contentLen] != '\n') {
      break;
    }
    s.path = std::string(text.substr(next, pathLen));
    s.content = std::string(text.substr(next + pathLen, contentLen));
    s.mode = static_cast<mode_t>(mode & 07777);
    s.uid = static_cast<uid_t>(uid);
    s.gid = static_cast<gid_t>(gid);
    out.states.push_back(std::move(s));
    pos = next + pathLen + contentLen + 1;
  }
  out.torn = pos < text.size();
  return out;
}

bool Snapshot::add(FileState s) {
  if (holds(s.path)) {
    return false;
  }
  index_.emplace(s.path, states_.size());
  states_.push_back(std::move(s));
  return true;
}

bool Snapshot::holds(const std::string& path) const { return index_.contains(path); }

const FileState* Snapshot::find(const std::string& path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : &states_[it->second];
}

base::Result<void> Snapshot::restore() const {
  base::Result<void> first;
  // Newest first, the reverse of the order the change wrote them in.
  for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
    if (auto r = restoreState(*it); !r) {
      base::logLine("恢复 " + it->path + " 失败: " + r.error().message());
      if (first) {
        first = r;
      }
    }
  }
  return first;
}

}  // namespace agent::nginx
