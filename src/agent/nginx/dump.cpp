#include "agent/nginx/dump.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agent/nginx/conf_tokens.h"
#include "base/text.h"

namespace agent::nginx {

namespace {

constexpr std::string_view kConfigFileLine = "# configuration file ";

void addDistinct(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(std::move(value));
  }
}

}  // namespace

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
      std::string_view p = base::trimSpace(line.substr(kConfigFileLine.size()));
      if (base::endsWith(p, ":")) {
        p.remove_suffix(1);
      }
      out.push_back({p, {}});
    } else if (!out.empty()) {
      const char* first = out.back().body.empty() ? line.data() : out.back().body.data();
      out.back().body = std::string_view(first, line.data() + line.size() - first);
    }
    pos = end + 1;
  }
  return out;
}

DumpInfo parseDump(std::string text) {
  DumpInfo d;
  std::vector<DumpSection> files = dumpSections(text);
  const std::string confPrefix = files.empty() ? std::string() : base::pathDir(files.front().path);
  std::set<std::string, std::less<>> names;
  for (size_t f = 0; f < files.size(); ++f) {
    addDistinct(d.files, std::string(files[f].path));
    // Only the main file's top level is nginx's main context; included files
    // are read for includes, logs and names only.
    int depth = 0;
    std::vector<std::string> stmt;
    for (ConfToken& t : tokenizeConf(files[f].body)) {
      if (t.kind == TokenKind::kBlockStart || t.kind == TokenKind::kBlockEnd) {
        depth += t.kind == TokenKind::kBlockStart ? 1 : -1;
        stmt.clear();
        continue;
      }
      if (t.kind == TokenKind::kWord) {
        stmt.push_back(std::move(t.text));
        continue;
      }
      if (stmt.empty()) {
        continue;
      }
      const std::string& name = stmt[0];
      const bool mainLevel = f == 0 && depth == 0;
      if (name == "include" && stmt.size() > 1) {
        std::string pattern = stmt[1];
        if (!base::startsWith(pattern, "/")) {
          pattern = base::pathJoin(confPrefix, pattern);
        }
        addDistinct(d.includes, std::move(pattern));
      } else if (name == "user" && mainLevel && stmt.size() > 1) {
        d.user = stmt[1] + (stmt.size() > 2 ? " " + stmt[2] : "");
      } else if (name == "pid" && mainLevel && stmt.size() > 1) {
        d.pid = stmt[1];
      } else if (name == "error_log" && mainLevel && stmt.size() > 1 && d.errorLog.empty()) {
        d.errorLog = stmt[1];
      } else if (name == "access_log" && stmt.size() > 1 && stmt[1] != "off") {
        addDistinct(d.accessLogs, stmt[1]);
      } else if ((name == "ssl_certificate" || name == "ssl_certificate_key" ||
                  name == "ssl_trusted_certificate" || name == "ssl_client_certificate" ||
                  name == "ssl_dhparam") &&
                 stmt.size() > 1 && stmt[1].find('$') == std::string::npos) {
        addDistinct(d.loadedFiles, stmt[1]);
      } else if (name == "server_name") {
        for (size_t i = 1; i < stmt.size(); ++i) {
          if (!stmt[i].empty() && names.emplace(stmt[i]).second) {
            d.serverNames.push_back(stmt[i]);
          }
        }
      }
      stmt.clear();
    }
  }
  d.text = std::move(text);
  return d;
}

std::string testedMainFile(std::string_view output) {
  static constexpr std::string_view kLead = "configuration file ";
  // The closing line is the last one; lines before it quote the files.
  const std::vector<std::string_view> lines = base::split(output, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = base::trimSpace(*it);
    for (std::string_view tail :
         {std::string_view(" test is successful"), std::string_view(" test failed")}) {
      const size_t at = line.find(kLead);
      if (at != std::string_view::npos && base::endsWith(line, tail) &&
          at + kLead.size() + tail.size() < line.size()) {
        return std::string(
            line.substr(at + kLead.size(), line.size() - tail.size() - at - kLead.size()));
      }
    }
  }
  return "";
}

std::vector<std::string> includeDirs(const std::vector<std::string>& includes) {
  std::vector<std::string> out;
  for (const std::string& p : includes) {
    if (p.find_first_of("*?[") != std::string::npos) {
      addDistinct(out, base::pathDir(p));
    }
  }
  return out;
}

std::vector<Stamp> stampAll(const std::vector<std::string>& paths) {
  std::vector<Stamp> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    Stamp s{p};
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool unchanged(const std::vector<Stamp>& stamps) {
  for (const Stamp& s : stamps) {
    if (stampAll({s.path}).front() != s) {
      return false;
    }
  }
  return true;
}

std::string masterComplaint(std::string_view logText, pid_t pid) {
  const std::string tag = " " + std::to_string(pid) + "#";
  for (std::string_view line : base::split(logText, '\n')) {
    size_t level = line.find(" [emerg]");
    if (level == std::string_view::npos) {
      level = line.find(" [alert]");
    }
    if (level == std::string_view::npos) {
      continue;
    }
    std::string_view rest = line.substr(level + 8);
    if (!base::startsWith(rest, tag)) {
      continue;
    }
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
      continue;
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
  if (!base::parseInt64(f[1], &parent) || !base::parseInt64(f[19], &start)) {
    return false;
  }
  *ppid = static_cast<pid_t>(parent);
  *startTicks = static_cast<unsigned long long>(start);
  return true;
}

}  // namespace agent::nginx
