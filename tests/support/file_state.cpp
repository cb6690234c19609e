/*
 * A path is rendered as one text: its kind, permission bits, owner and group names, and its bytes
 * or link target. pathStates collects these texts for whole trees, and sameStates compares two
 * such snapshots over the union of their keys, counting a missing key as "absent".
 */
#include "support/file_state.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_dir.h"

namespace support {

namespace {

std::string userName(uid_t uid) {
  // An owner unknown to the host is shown by number, so the states still compare.
  const passwd* p = ::getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

// Long contents (a China list) are cut in failure messages; the comparison
// itself always sees every byte.
std::string shown(const std::string& state) {
  // Example: a 1000-byte state shows its first 600 bytes and then "... (1000 bytes)".
  constexpr size_t kShown = 600;
  return state.size() <= kShown
             ? state
             : state.substr(0, kShown) + "... (" + std::to_string(state.size()) + " bytes)";
}

}  // namespace

std::string describePath(const std::string& path) {
  struct stat st;
  // Any failure of lstat, not only a missing entry, reads as "absent".
  if (::lstat(path.c_str(), &st) != 0) {
    return "absent";
  }
  const char* kind = S_ISREG(st.st_mode)   ? "file"
                     : S_ISDIR(st.st_mode) ? "dir"
                     : S_ISLNK(st.st_mode) ? "link"
                                           : "other";
  char head[32];
  // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky.
  std::snprintf(head, sizeof head, "%s %04o ", kind, st.st_mode & 07777);
  std::string out = head;
  out.append(userName(st.st_uid)).append(":").append(groupName(st.st_gid));
  if (S_ISREG(st.st_mode)) {
    out.append("\n").append(readFile(path));
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // An error reading the link is ignored, leaving an empty target after the arrow.
    out.append(" -> ").append(std::filesystem::read_symlink(path, ec).string());
  }
  return out;
}

PathStates pathStates(const std::vector<std::string>& paths) {
  PathStates out;
  for (const std::string& p : paths) {
    out[p] = describePath(p);
    std::error_code ec;
    // symlink_status keeps a link to a directory from being walked into.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
      continue;
    }
    // The iterator does not follow directory links, and an error ends the walk without a report.
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
      out[e.path()] = describePath(e.path());
    }
  }
  return out;
}

::testing::AssertionResult sameStates(const PathStates& before, const PathStates& after) {
  std::string diff;
  auto state = [](const PathStates& m, const std::string& p) {
    auto it = m.find(p);
    return it == m.end() ? std::string("absent") : it->second;
  };
  PathStates all = before;
  // insert keeps before's value for keys in both maps; only the set of keys is used from all.
  all.insert(after.begin(), after.end());
  // A new directory with nothing below it.
  auto newEmptyDir = [&](const std::string& p, const std::string& was, const std::string& now) {
    if (was != "absent" || !now.starts_with("dir ")) {
      return false;
    }
    // upper_bound gives the first key after p in sorted order; if it starts with p followed by a
    // slash, something lies below the new directory.
    auto next = after.upper_bound(p);
    return next == after.end() || !next->first.starts_with(p + "/");
  };
  for (const auto& [path, unused] : all) {
    const std::string was = state(before, path), now = state(after, path);
    if (was != now && !newEmptyDir(path, was, now)) {
      diff += "\n" + path + "\n  before: " + shown(was) + "\n  after:  " + shown(now);
    }
  }
  if (diff.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "files changed:" << diff;
}

}  // namespace support
