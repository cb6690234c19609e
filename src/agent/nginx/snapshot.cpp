/*
 * Records what paths held before a change, puts them back, and writes and reads the change
 * journal. captureState and captureTree read paths through ChangeFs as lstat sees them.
 * restoreState puts a recorded state back: files and links by renaming a temporary entry over the
 * path, directories in place, and absent paths by removal. The encode functions build journal
 * records that decodeJournal parses back, stopping at the first record that is incomplete or
 * malformed. Snapshot keeps each path's first state and restores all of them in restoreOrder's
 * sequence, skipping paths that already match.
 */
#include "agent/nginx/snapshot.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace agent::nginx {

namespace {

// Records: one header line, then the path and the content as raw bytes of
// the lengths the header gives, then a line feed that closes the record.
//   F <mode> <uid> <gid> <mtime ns> <path bytes> <content bytes>\n<path><content>\n
//   L <uid> <gid> <mtime ns> <path bytes> <target bytes>\n<path><target>\n
//   D <mode> <uid> <gid> <path bytes>\n<path>\n
//   A <path bytes>\n<path>\n
//   O <path bytes>\n<path>\n
//   W <digest> <path bytes>\n<path>\n
//   R\n
//   C\n
// Numbers are decimal, the mode octal.
constexpr char kFile = 'F';
constexpr char kLink = 'L';
constexpr char kDir = 'D';
constexpr char kAbsent = 'A';
constexpr char kOther = 'O';
constexpr char kIntent = 'W';
constexpr char kReload = 'R';
constexpr char kCommit = 'C';

// How many times a temporary name is drawn when the last one was taken.
constexpr int kTempAttempts = 100;

// The whole of s must be a number in base: "12x" fails because the parse stops before the end, an
// empty string is refused, and a value too large for unsigned long long fails. For example, "755"
// in base 8 gives 493.
bool parseNumber(std::string_view s, unsigned long long* out, int base = 10) {
  if (s.empty()) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// For example, {2 s, 5 ns} gives 2000000005.
int64_t toNs(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// The inverse of toNs for non-negative values: 2000000005 gives {2, 5}.
timespec fromNs(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// A short hidden name beside path: the target's own name may already be as
// long as a name can be, and no include pattern ("*.conf") matches it.
std::string tempName(const std::string& path) {
  // Four random bytes read as one 32-bit number give ".tmp-" plus at most ten digits.
  std::string b = base::randomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return base::pathJoin(base::pathDir(path), ".tmp-" + std::to_string(v));
}

// Runs make(temp) on fresh temporary names until one is free.
template <class F>
base::Result<std::string> makeTemp(const std::string& path, F make) {
  // Only EEXIST (the name is taken) draws another name; after kTempAttempts collisions the last
  // EEXIST is returned.
  base::Error last;
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string temp = tempName(path);
    auto r = make(temp);
    if (r) {
      return temp;
    }
    if (r.error().errnum() != EEXIST) {
      return base::fail(r.error());
    }
    last = r.error();
  }
  return base::fail(last);
}

// Renames temp over path and flushes the directory; on a failed rename the
// temporary entry goes.
base::Result<void> commitTemp(ChangeFs& fs, const std::string& temp, const std::string& path) {
  // The temporary entry is unlinked so a failed rename leaves nothing behind; the directory sync
  // makes the rename durable, and if it fails the rename has still happened.
  if (auto r = fs.rename(temp, path); !r) {
    (void)fs.unlink(temp);
    return r;
  }
  return fs.syncDir(base::pathDir(path));
}

}  // namespace

base::Result<FileState> captureState(ChangeFs& fs, const std::string& path) {
  FileState s{.path = path};
  auto st = fs.lstat(path);
  if (!st) {
    return base::fail(st.error());
  }
  s.mode = st->mode;
  s.uid = st->uid;
  s.gid = st->gid;
  switch (st->kind) {
    // Only the path is kept, with zero mode and owner, so this equals an absent state decoded from
    // the journal and Snapshot::restore can skip it.
    case FsStat::Kind::kAbsent:
      return FileState{.path = path};
    case FsStat::Kind::kDir:
      s.kind = FileState::Kind::kDir;
      return s;
    case FsStat::Kind::kOther:
      // Mode and owner are dropped because encodeState writes only the path for kOther, so a
      // capture compares equal to its journal copy.
      return FileState{.path = path, .kind = FileState::Kind::kOther};
    case FsStat::Kind::kLink: {
      auto target = fs.readLink(path);
      if (!target) {
        return base::fail(target.error());
      }
      s.kind = FileState::Kind::kLink;
      s.content = std::move(*target);
      // Links carry no mode in the journal, so decoding gives 0; zeroing it here keeps a fresh
      // capture equal to a decoded one.
      s.mode = 0;
      s.mtimeNs = toNs(st->mtime);
      return s;
    }
    case FsStat::Kind::kFile:
      break;
  }
  auto content = fs.read(path);
  if (!content) {
    return base::fail(content.error());
  }
  s.kind = FileState::Kind::kFile;
  s.content = std::move(*content);
  s.mtimeNs = toNs(st->mtime);
  return s;
}

// Depth-first and parents first: each directory is pushed before its subtree is appended. A link
// captures as kLink, so isDir is false and it is not descended into. Any error aborts the whole
// capture.
base::Result<std::vector<FileState>> captureTree(ChangeFs& fs, const std::string& dir) {
  std::vector<FileState> out;
  auto top = captureState(fs, dir);
  if (!top) {
    return base::fail(top.error());
  }
  const bool isDir = top->kind == FileState::Kind::kDir;
  out.push_back(std::move(*top));
  if (!isDir) {
    return out;
  }
  auto names = fs.list(dir);
  if (!names) {
    return base::fail(names.error());
  }
  for (const std::string& name : *names) {
    auto sub = captureTree(fs, base::pathJoin(dir, name));
    if (!sub) {
      return base::fail(sub.error());
    }
    std::move(sub->begin(), sub->end(), std::back_inserter(out));
  }
  return out;
}

base::Result<void> writeAtomic(ChangeFs& fs, const std::string& path, std::string_view bytes,
                               mode_t mode, Owner owner, std::optional<int64_t> mtimeNs) {
  // fs.create must fail with EEXIST on a taken name, since only that error makes makeTemp try
  // another name.
  auto temp = makeTemp(path, [&](const std::string& t) { return fs.create(t, bytes); });
  if (!temp) {
    return base::fail(temp.error());
  }
  // Every step works on the temporary file; if any step fails, it is unlinked below and path is
  // left as it was.
  auto finish = [&]() -> base::Result<void> {
    if (auto r = fs.chmod(*temp, mode); !r) {
      return r;
    }
    // With both fields -1, chown is skipped and the file keeps the creator's owner.
    if (owner.uid != static_cast<uid_t>(-1) || owner.gid != static_cast<gid_t>(-1)) {
      if (auto r = fs.chown(*temp, owner.uid, owner.gid); !r) {
        return r;
      }
      // A change of owner clears the set-id bits; only they need the mode
      // again (and only they would need CAP_FOWNER for it).
      if ((mode & 06000) != 0) {
        if (auto r = fs.chmod(*temp, mode); !r) {
          return r;
        }
      }
    }
    // Without mtimeNs, the file keeps the time it was written.
    if (mtimeNs) {
      if (auto r = fs.setMtime(*temp, fromNs(*mtimeNs)); !r) {
        return r;
      }
    }
    // The bytes are flushed before the rename, so the name never points at unflushed content.
    return fs.syncFile(*temp);
  };
  if (auto r = finish(); !r) {
    (void)fs.unlink(*temp);
    return r;
  }
  return commitTemp(fs, *temp, path);
}

base::Result<void> restoreState(ChangeFs& fs, const FileState& s) {
  switch (s.kind) {
    case FileState::Kind::kOther:
      return {};
    case FileState::Kind::kFile:
      return writeAtomic(fs, s.path, s.content, s.mode, {s.uid, s.gid}, s.mtimeNs);
    case FileState::Kind::kLink: {
      // A link is made at a temporary name and renamed over path, replacing whatever file or link
      // is there in one step.
      auto temp = makeTemp(s.path, [&](const std::string& t) { return fs.symlink(s.content, t); });
      if (!temp) {
        return base::fail(temp.error());
      }
      auto finish = [&]() -> base::Result<void> {
        // A link gets no chmod, since its recorded mode is 0.
        if (auto r = fs.chown(*temp, s.uid, s.gid); !r) {
          return r;
        }
        return fs.setMtime(*temp, fromNs(s.mtimeNs));
      };
      if (auto r = finish(); !r) {
        (void)fs.unlink(*temp);
        return r;
      }
      return commitTemp(fs, *temp, s.path);
    }
    case FileState::Kind::kDir: {
      auto now = fs.lstat(s.path);
      if (!now) {
        return base::fail(now.error());
      }
      // A missing directory is made again, given its owner, and its entry is flushed in the
      // parent.
      if (now->kind == FsStat::Kind::kAbsent) {
        if (auto r = fs.mkdir(s.path, s.mode); !r) {
          return r;
        }
        if (auto r = fs.chown(s.path, s.uid, s.gid); !r) {
          return r;
        }
        return fs.syncDir(base::pathDir(s.path));
      }
      // A file or link now standing where the directory was is reported as an error and is not
      // removed.
      if (now->kind != FsStat::Kind::kDir) {
        return base::fail(base::Error::internal("restore " + s.path + ": not a directory now"));
      }
      // An existing directory gets its mode and owner back; its contents are not touched here.
      if (auto r = fs.chmod(s.path, s.mode); !r) {
        return r;
      }
      if (auto r = fs.chown(s.path, s.uid, s.gid); !r) {
        return r;
      }
      return fs.syncDir(s.path);
    }
    case FileState::Kind::kAbsent:
      break;
  }
  // The kAbsent case: whatever stands at the path now is removed.
  auto now = fs.lstat(s.path);
  if (!now) {
    return base::fail(now.error());
  }
  base::Result<void> removed;
  switch (now->kind) {
    case FsStat::Kind::kAbsent:
      return {};
    case FsStat::Kind::kDir:
      // POSIX allows rmdir on a non-empty directory to fail with either ENOTEMPTY or EEXIST, so
      // both mean "keep it".
      removed = fs.rmdir(s.path);
      // A directory the change made stays when something else is in it now.
      if (!removed &&
          (removed.error().errnum() == ENOTEMPTY || removed.error().errnum() == EEXIST)) {
        return {};
      }
      break;
    default:
      // Files, links and other kinds are all unlinked.
      removed = fs.unlink(s.path);
      break;
  }
  if (!removed) {
    return removed;
  }
  return fs.syncDir(base::pathDir(s.path));
}

std::string stateDigest(const FileState& s) {
  switch (s.kind) {
    case FileState::Kind::kFile:
      // The kind letter comes before the bytes, so a file holding "x" ("Fx") and a link to "x"
      // ("Lx") digest differently.
      return base::hexLower(base::sha256(std::string(1, kFile) + s.content));
    case FileState::Kind::kLink:
      return base::hexLower(base::sha256(std::string(1, kLink) + s.content));
    case FileState::Kind::kDir:
      return base::hexLower(base::sha256(std::string(1, kDir)));
    case FileState::Kind::kOther:
      return base::hexLower(base::sha256(std::string(1, kOther)));
    case FileState::Kind::kAbsent:
      break;
  }
  // Every absent state digests the same single letter.
  return base::hexLower(base::sha256(std::string(1, kAbsent)));
}

const std::string_view kJournalHeader = "zentrop-agent nginx change journal 2\n";

std::string encodeState(const FileState& s) {
  std::string out;
  // Each number gets a leading space. 32 bytes hold any 64-bit value, even in octal (22 digits).
  // Mode 0644 is written as " 644".
  auto num = [&](unsigned long long v, int base = 10) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
    out.append(" ").append(buf, end);
  };
  switch (s.kind) {
    case FileState::Kind::kFile:
      out.push_back(kFile);
      num(s.mode, 8);
      num(s.uid);
      num(s.gid);
      num(static_cast<unsigned long long>(s.mtimeNs));
      num(s.path.size());
      num(s.content.size());
      // The path and content go in raw with no escaping, since the header lengths mark where each
      // ends. For example, /a with mode 0644, owner 0:0, mtime 5 and content "hi" gives "F 644 0 0
      // 5 2 2\n/ahi\n".
      out.append("\n").append(s.path).append(s.content);
      break;
    case FileState::Kind::kLink:
      out.push_back(kLink);
      num(s.uid);
      num(s.gid);
      num(static_cast<unsigned long long>(s.mtimeNs));
      num(s.path.size());
      num(s.content.size());
      out.append("\n").append(s.path).append(s.content);
      break;
    case FileState::Kind::kDir:
      out.push_back(kDir);
      num(s.mode, 8);
      num(s.uid);
      num(s.gid);
      num(s.path.size());
      out.append("\n").append(s.path);
      break;
    case FileState::Kind::kAbsent:
    case FileState::Kind::kOther:
      // Absent and other states share one layout and differ only in the letter.
      out.push_back(s.kind == FileState::Kind::kAbsent ? kAbsent : kOther);
      num(s.path.size());
      out.append("\n").append(s.path);
      break;
  }
  out.push_back('\n');
  return out;
}

// decodeJournal accepts only a 64-character digest field.
std::string encodeIntent(const std::string& path, const std::string& digest) {
  return std::string(1, kIntent) + " " + digest + " " + std::to_string(path.size()) + "\n" + path +
         "\n";
}

std::string encodeReloadMark() { return std::string(1, kReload) + "\n"; }

std::string encodeCommitMark() { return std::string(1, kCommit) + "\n"; }

JournalText decodeJournal(std::string_view text) {
  JournalText out;
  // Empty text keeps the default format kEmpty, with no records.
  if (text.empty()) {
    return out;
  }
  if (!text.starts_with(kJournalHeader)) {
    // Text that is only a prefix of the header is kTorn; anything else is kForeign. Either way no
    // record is parsed.
    out.format = kJournalHeader.starts_with(text) ? JournalText::Format::kTorn
                                                  : JournalText::Format::kForeign;
    return out;
  }
  out.format = JournalText::Format::kOk;
  size_t pos = kJournalHeader.size();
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      break;
    }
    std::vector<std::string_view> f = base::fields(text.substr(pos, eol - pos));
    const size_t next = eol + 1;
    // Reload and commit marks have no body and may appear any number of times.
    if (f.size() == 1 && f[0].size() == 1 && (f[0][0] == kReload || f[0][0] == kCommit)) {
      (f[0][0] == kReload ? out.reloadSignalled : out.committed) = true;
      pos = next;
      continue;
    }
    if (f.empty() || f[0].size() != 1) {
      break;
    }
    FileState s;
    std::string digest;
    // contentLen stays 0 for kinds that have no content, so the body check below covers just the
    // path and its line feed.
    unsigned long long mode = 0, uid = 0, gid = 0, mtime = 0, pathLen = 0, contentLen = 0;
    const char kind = f[0][0];
    bool ok = false;
    if (kind == kFile && f.size() == 7) {
      s.kind = FileState::Kind::kFile;
      ok = parseNumber(f[1], &mode, 8) && parseNumber(f[2], &uid) && parseNumber(f[3], &gid) &&
           parseNumber(f[4], &mtime) && parseNumber(f[5], &pathLen) &&
           parseNumber(f[6], &contentLen);
    } else if (kind == kLink && f.size() == 6) {
      s.kind = FileState::Kind::kLink;
      ok = parseNumber(f[1], &uid) && parseNumber(f[2], &gid) && parseNumber(f[3], &mtime) &&
           parseNumber(f[4], &pathLen) && parseNumber(f[5], &contentLen);
    } else if (kind == kDir && f.size() == 5) {
      s.kind = FileState::Kind::kDir;
      ok = parseNumber(f[1], &mode, 8) && parseNumber(f[2], &uid) && parseNumber(f[3], &gid) &&
           parseNumber(f[4], &pathLen);
    } else if ((kind == kAbsent || kind == kOther) && f.size() == 2) {
      s.kind = kind == kAbsent ? FileState::Kind::kAbsent : FileState::Kind::kOther;
      ok = parseNumber(f[1], &pathLen);
    } else if (kind == kIntent && f.size() == 3 && f[1].size() == 64) {
      digest = std::string(f[1]);
      ok = parseNumber(f[2], &pathLen);
    }
    // The body and its closing line feed must be there in full.
    if (!ok || pathLen == 0 || pathLen > text.size() || contentLen > text.size() ||
        next + pathLen + contentLen + 1 > text.size() ||
        text[next + pathLen + contentLen] != '\n') {
      break;
    }
    std::string path(text.substr(next, pathLen));
    pos = next + pathLen + contentLen + 1;
    if (kind == kIntent) {
      // Intents for one path accumulate in the order they were appended.
      out.intents[path].push_back(std::move(digest));
      continue;
    }
    s.path = std::move(path);
    s.content = std::string(text.substr(next + pathLen, contentLen));
    // Only the permission, set-id and sticky bits are kept.
    s.mode = static_cast<mode_t>(mode & 07777);
    s.uid = static_cast<uid_t>(uid);
    s.gid = static_cast<gid_t>(gid);
    s.mtimeNs = static_cast<int64_t>(mtime);
    out.states.push_back(std::move(s));
  }
  // This is true whenever parsing stopped early, whether at a torn tail or at a malformed record
  // with more bytes after it.
  out.torn = pos < text.size();
  return out;
}

// For example, states [D /a, A /a/x, F /b] give D /a, then F /b, then A /a/x.
std::vector<const FileState*> restoreOrder(const std::vector<FileState>& states) {
  std::vector<const FileState*> out;
  out.reserve(states.size());
  for (const FileState& s : states) {
    if (s.kind == FileState::Kind::kDir) {
      out.push_back(&s);
    }
  }
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    if (it->kind != FileState::Kind::kDir) {
      out.push_back(&*it);
    }
  }
  return out;
}

// index_ maps each path to its position in states_, so a later state for the same path is refused
// and the first one counts.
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
  // The pointer refers into states_ and may dangle after a later add reallocates the vector.
  return it == index_.end() ? nullptr : &states_[it->second];
}

base::Result<void> Snapshot::restore(ChangeFs& fs) const {
  // first starts as success; only the first failure replaces it, because after that it tests
  // false.
  base::Result<void> first;
  for (const FileState* s : restoreOrder(states_)) {
    // What is as it was needs nothing: a write that never began, or a
    // directory that was there all along (a full disk then costs no undo).
    if (auto now = captureState(fs, s->path); now && *now == *s) {
      continue;
    }
    if (auto r = restoreState(fs, *s); !r) {
      // The log line names the path and the error message, so failures after the first are still
      // recorded.
      base::logLine("恢复 " + s->path + " 失败: " + r.error().message());
      if (first) {
        first = r;
      }
    }
  }
  return first;
}

}  // namespace agent::nginx
