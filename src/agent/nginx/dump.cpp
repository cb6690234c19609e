/*
 * Splits `nginx -T` output into per-file sections, reads a few directives from each file's tokens,
 * and merges them into one DumpInfo view. It also holds small helpers for nginx's test output,
 * error-log lines, /proc stat text and file stamps. parseDump and assembleDump both fill
 * DumpInfo::text and parts completely before calling mergeFacts. mergeFacts lists views of strings
 * owned by parts and loweredNames, and it sorts serverFiles, which filesNaming's binary search
 * needs.
 */
#include "agent/nginx/dump.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "agent/nginx/conf_tokens.h"
#include "base/text.h"

namespace agent::nginx {

namespace {

// The header nginx prints before each file; assembleDump writes the same header, so both kinds of
// view parse alike.
constexpr std::string_view kConfigFileLine = "# configuration file ";

// Appends value unless an equal string is already present, keeping first-seen order; the search is
// linear on each call.
void addDistinct(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(std::move(value));
  }
}

}  // namespace

// Walks the text line by line. A header opens a section, and each later line widens the current
// body to end where that line ends, so a body runs from its first line to the end of its last
// line, without that line's newline.
std::vector<DumpSection> dumpSections(std::string_view text) {
  std::vector<DumpSection> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(pos, end - pos);
    if (base::startsWith(line, kConfigFileLine)) {
      // The path is what follows the header, trimmed, with a closing ':' removed when there is
      // one.
      std::string_view p = base::trimSpace(line.substr(kConfigFileLine.size()));
      if (base::endsWith(p, ":")) {
        p.remove_suffix(1);
      }
      // An empty body still lies in the text: right after this line.
      out.push_back({p, text.substr(std::min(end + 1, text.size()), 0)});
    } else if (!out.empty()) {
      // Lines before any header (nginx's own messages) join no section. Example: after a header,
      // the lines "types { text/html html; }" and "" make the body first that line, then that line
      // plus its newline, since the empty line starts just past it.
      const char* first = out.back().body.empty() ? line.data() : out.back().body.data();
      out.back().body = std::string_view(first, line.data() + line.size() - first);
    }
    // Goes past the text's end when the last line has no newline, which ends the loop.
    pos = end + 1;
  }
  return out;
}

// ends_ holds the running end of each of the first three lists in items_; the fourth list ends at
// items_.size(). Example: 2 includes, 1 access log, 0 loaded files and 3 names give ends_ {2, 3,
// 3} and six items.
FileFacts::FileFacts(std::vector<std::string> includes, std::vector<std::string> accessLogs,
                     std::vector<std::string> loadedFiles, std::vector<std::string> serverNames) {
  items_.reserve(includes.size() + accessLogs.size() + loadedFiles.size() + serverNames.size());
  size_t i = 0;
  for (std::vector<std::string>* list : {&includes, &accessLogs, &loadedFiles, &serverNames}) {
    std::move(list->begin(), list->end(), std::back_inserter(items_));
    if (i < 3) {
      ends_[i++] = static_cast<uint32_t>(items_.size());
    }
  }
}

// Gathers words into stmt until a token that is neither a word nor a brace ends the statement.
// Braces change depth and drop the pending words, so block heads such as `server` are never read
// as directives. Statements with fewer than two words are ignored.
FileFacts parseFileFacts(std::string_view body, MainFacts* main) {
  struct {
    std::vector<std::string> includes, accessLogs, loadedFiles, serverNames;
  } f;
  bool haveErrorLog = false;
  int depth = 0;
  std::vector<std::string> stmt;
  for (ConfToken& t : tokenizeConf(body)) {
    if (t.kind == TokenKind::kBlockStart || t.kind == TokenKind::kBlockEnd) {
      depth += t.kind == TokenKind::kBlockStart ? 1 : -1;
      stmt.clear();
      continue;
    }
    if (t.kind == TokenKind::kWord) {
      stmt.push_back(std::move(t.text));
      continue;
    }
    if (stmt.size() < 2) {
      stmt.clear();
      continue;
    }
    const std::string& name = stmt[0];
    // include goes into the file's facts at any depth, and also into the main-level patterns at
    // depth 0.
    if (name == "include") {
      if (depth == 0 && main != nullptr) {
        main->includes.push_back(stmt[1]);
      }
      f.includes.push_back(stmt[1]);
    } else if (depth == 0 && main != nullptr &&
               (name == "user" || name == "pid" || name == "error_log")) {
      if (name == "user") {
        // Only the first two arguments are joined: `user www-data adm;` gives "www-data adm". A
        // later top-level user or pid replaces an earlier one, while error_log keeps the first.
        main->user = stmt[1] + (stmt.size() > 2 ? " " + stmt[2] : "");
      } else if (name == "pid") {
        main->pid = stmt[1];
      } else if (name == "error_log" && !haveErrorLog) {
        main->errorLog = stmt[1];
        haveErrorLog = true;
      }
    } else if (name == "access_log" && stmt[1] != "off") {
      // The argument "off" names no file, so it is left out.
      f.accessLogs.push_back(stmt[1]);
    } else if ((name == "ssl_certificate" || name == "ssl_certificate_key" ||
                name == "ssl_trusted_certificate" || name == "ssl_client_certificate" ||
                name == "ssl_dhparam") &&
               stmt[1].find('$') == std::string::npos) {
      // Reached only when the argument holds no '$'.
      f.loadedFiles.push_back(stmt[1]);
    } else if (name == "server_name") {
      // Every argument after the directive name is a server name. Empty ones are dropped and
      // repeats within the file are kept once; each is moved out of stmt because stmt is cleared
      // next.
      for (size_t i = 1; i < stmt.size(); ++i) {
        if (!stmt[i].empty()) {
          addDistinct(f.serverNames, std::move(stmt[i]));
        }
      }
    }
    stmt.clear();
  }
  return FileFacts(std::move(f.includes), std::move(f.accessLogs), std::move(f.loadedFiles),
                   std::move(f.serverNames));
}

// Lowers name, then binary-searches serverFiles (sorted by name, then part) from {name, 0}, the
// least entry with that name, and collects the run of equal names, so parts come out ascending.
// Example: "A.EXAMPLE" looks up "a.example".
std::vector<size_t> DumpInfo::filesNaming(std::string_view name) const {
  const std::string lower = base::toLower(name);
  std::vector<size_t> out;
  auto it = std::lower_bound(serverFiles.begin(), serverFiles.end(), NamedFile{lower, 0});
  for (; it != serverFiles.end() && it->name == lower; ++it) {
    out.push_back(it->part);
  }
  return out;
}

namespace {

// Gathers the view's lists from its parts' facts, viewing their strings:
// linear in their number but for the sort of the server names.
void mergeFacts(DumpInfo& d) {
  // Relative include patterns are joined to the main file's directory; the test expects mime.types
  // to become /etc/nginx/mime.types.
  const std::string confPrefix =
      d.parts.empty() ? std::string() : base::pathDir(d.parts.front().path);
  // Only the main file has a main context; its facts, which may be kept from
  // an earlier view, do not hold it, so it is read here.
  if (!d.parts.empty()) {
    MainFacts main;
    parseFileFacts(d.body(d.parts.front()), &main);
    // What the main file includes at its main level is main level too (on
    // Debian, modules-enabled/*.conf): read the same way, one level deep.
    for (std::string& pattern : main.includes) {
      if (!base::startsWith(pattern, "/")) {
        pattern = base::pathJoin(confPrefix, pattern);
      }
    }
    for (size_t i = 1; i < d.parts.size() && !main.includes.empty(); ++i) {
      const std::string& path = d.parts[i].path;
      if (std::none_of(main.includes.begin(), main.includes.end(), [&](const std::string& p) {
            return ::fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME) == 0;
          })) {
        continue;
      }
      MainFacts sub;
      parseFileFacts(d.body(d.parts[i]), &sub);
      for (auto [mine, theirs] : {std::pair{&main.user, &sub.user}, std::pair{&main.pid, &sub.pid},
                                  std::pair{&main.errorLog, &sub.errorLog}}) {
        // A field is filled only while it is still empty, so the main file wins, then the earliest
        // matching part.
        if (mine->empty()) {
          *mine = std::move(*theirs);
        }
      }
      // The includes of such a part are not followed, so a main-level error_log could lie in a
      // file that is not read.
      if (!sub.includes.empty()) {
        d.errorLogKnown = false;
      }
    }
    d.user = std::move(main.user);
    d.pid = std::move(main.pid);
    d.errorLog = std::move(main.errorLog);
  }
  // Each set remembers the strings already listed, which keeps each list distinct in first-seen
  // order in one pass.
  std::unordered_set<std::string_view> files, includes, accessLogs, loadedFiles, names;
  auto add = [](std::vector<std::string_view>& list, std::unordered_set<std::string_view>& seen,
                std::string_view value) {
    if (seen.insert(value).second) {
      list.push_back(value);
    }
  };
  for (size_t i = 0; i < d.parts.size(); ++i) {
    const DumpFile& file = d.parts[i];
    const FileFacts& f = file.facts;
    add(d.files, files, file.path);
    for (const std::string& p : f.includes()) {
      std::string absolute = base::startsWith(p, "/") ? p : base::pathJoin(confPrefix, p);
      // includes owns its strings, because joined paths are new strings, so it is kept distinct by
      // a linear search rather than by a set of views.
      if (std::find(d.includes.begin(), d.includes.end(), absolute) == d.includes.end()) {
        d.includes.push_back(std::move(absolute));
      }
    }
    for (const std::string& p : f.accessLogs()) {
      add(d.accessLogs, accessLogs, p);
    }
    for (const std::string& p : f.loadedFiles()) {
      add(d.loadedFiles, loadedFiles, p);
    }
    for (const std::string& n : f.serverNames()) {
      add(d.serverNames, names, n);
      std::string_view key = n;
      if (std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        // A name with capitals gets a lowered copy in the deque, whose elements stay in place as
        // it grows, so the key stays valid; names that are already lower case are viewed directly.
        key = d.loweredNames.emplace_back(base::toLower(n));
      }
      d.serverFiles.push_back({key, i});
    }
  }
  // A file may write one name in two cases.
  std::sort(d.serverFiles.begin(), d.serverFiles.end());
  // filesNaming's binary search needs this sort by name, then part; unique then drops repeats, so
  // two {"a.example", 3} entries become one.
  d.serverFiles.erase(std::unique(d.serverFiles.begin(), d.serverFiles.end()), d.serverFiles.end());
}

}  // namespace

// The text is moved into d before splitting, so section views point into d.text and each body's
// offset is its distance from d.text.data().
DumpInfo parseDump(std::string text) {
  DumpInfo d;
  d.text = std::move(text);
  const std::vector<DumpSection> sections = dumpSections(d.text);
  d.parts.reserve(sections.size());
  for (const DumpSection& s : sections) {
    d.parts.push_back({std::string(s.path), static_cast<size_t>(s.body.data() - d.text.data()),
                       s.body.size(), parseFileFacts(s.body)});
  }
  mergeFacts(d);
  return d;
}

// Each part becomes a header, its body and a blank closing line. Facts are copied when given and
// otherwise parsed from the body; mergeFacts rereads the main context either way.
DumpInfo assembleDump(const std::vector<DumpPart>& parts) {
  DumpInfo d;
  d.assembled = true;
  size_t total = 0;
  for (const DumpPart& p : parts) {
    // The 4 bytes cover ":\n" after the path and at most "\n\n" after the body.
    total += kConfigFileLine.size() + p.path.size() + p.body.size() + 4;
  }
  d.text.reserve(total);
  d.parts.reserve(parts.size());
  for (const DumpPart& p : parts) {
    d.text.append(kConfigFileLine).append(p.path).append(":\n");
    // begin and size cover only the body, not the newlines added after it.
    const size_t begin = d.text.size();
    d.text.append(p.body);
    d.parts.push_back(
        {p.path, begin, p.body.size(), p.facts != nullptr ? *p.facts : parseFileFacts(p.body)});
    // Each section ends in an empty line, as nginx prints them.
    d.text.append(!p.body.empty() && p.body.back() != '\n' ? "\n\n" : "\n");
  }
  mergeFacts(d);
  return d;
}

// Scans the lines from the last one back and takes the first that holds the lead and ends in one
// of the tails. The path is everything between them, spaces included: "configuration file /opt/my
// nginx/main.conf test failed" gives "/opt/my nginx/main.conf".
std::string testedMainFile(std::string_view output) {
  static constexpr std::string_view kLead = "configuration file ";
  // The closing line is the last one; lines before it quote the files.
  const std::vector<std::string_view> lines = base::split(output, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = base::trimSpace(*it);
    for (std::string_view tail :
         {std::string_view(" test is successful"), std::string_view(" test failed")}) {
      const size_t at = line.find(kLead);
      // The strict < requires at least one character between lead and tail, so an empty path is
      // never returned.
      if (at != std::string_view::npos && base::endsWith(line, tail) &&
          at + kLead.size() + tail.size() < line.size()) {
        return std::string(
            line.substr(at + kLead.size(), line.size() - tail.size() - at - kLead.size()));
      }
    }
  }
  return "";
}

// Patterns without '*', '?' or '[' name a single file and add no directory; directories are kept
// once, in first-seen order.
std::vector<std::string> includeDirs(const std::vector<std::string>& includes) {
  std::vector<std::string> out;
  for (const std::string& p : includes) {
    if (p.find_first_of("*?[") != std::string::npos) {
      addDistinct(out, base::pathDir(p));
    }
  }
  return out;
}

PathState stateOf(const std::string& path) {
  PathState s;
  struct stat st;
  // When stat fails, s stays all zero, which is the same state a missing path records.
  if (::stat(path.c_str(), &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    // Example: 12 s and 5 ns give 12000000005.
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return s;
}

std::vector<Stamp> stampAll(const std::vector<std::string>& paths) {
  std::vector<Stamp> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    const PathState st = stateOf(p);
    out.push_back({p, st.dev, st.ino, st.size, st.mtimeNs});
  }
  return out;
}

// Returns false at the first difference: a change of device, inode, size or mtime, or a path that
// was missing when stamped (all zero) and exists now.
bool unchanged(const std::vector<Stamp>& stamps) {
  for (const Stamp& s : stamps) {
    if (stateOf(s.path) != PathState{s.dev, s.ino, s.size, s.mtimeNs}) {
      return false;
    }
  }
  return true;
}

// For pid 7 the tag " 7#" must follow the level at once, so lines from "77#77" or other processes
// are skipped. The message is the trimmed text after the first ": " in the rest of the line.
std::string masterComplaint(std::string_view logText, pid_t pid, std::string* level) {
  const std::string tag = " " + std::to_string(pid) + "#";
  for (std::string_view line : base::split(logText, '\n')) {
    size_t at = line.find(" [emerg]");
    if (at == std::string_view::npos) {
      at = line.find(" [alert]");
    }
    if (at == std::string_view::npos) {
      continue;
    }
    // 8 is the length of both " [emerg]" and " [alert]".
    std::string_view rest = line.substr(at + 8);
    if (!base::startsWith(rest, tag)) {
      continue;
    }
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
      continue;
    }
    // Both level names are five characters long and start two past the leading space and '['.
    if (level != nullptr) {
      *level = line.substr(at + 2, 5);
    }
    return std::string(base::trimSpace(rest.substr(colon + 2)));
  }
  return "";
}

bool parseProcStat(std::string_view text, pid_t* ppid, unsigned long long* startTicks) {
  // The command name is in parentheses and may itself hold spaces and ')'.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> f = base::fields(text.substr(close + 1));
  // After the name: state(3) ppid(4) ... starttime(22).
  if (f.size() < 20) {
    return false;
  }
  long long parent = 0, start = 0;
  // In "1234 (nginx: worker) S 1200 …", f[0] is S, f[1] is 1200 and f[19] is 98765.
  if (!base::parseInt64(f[1], &parent) || !base::parseInt64(f[19], &start)) {
    return false;
  }
  *ppid = static_cast<pid_t>(parent);
  *startTicks = static_cast<unsigned long long>(start);
  return true;
}

}  // namespace agent::nginx
