#include "agent/nginx/candidate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_set>
#include <utility>

#include "agent/nginx/conf_tokens.h"
#include "base/file.h"
#include "base/unique_fd.h"

namespace agent::nginx {

namespace {

namespace fs = std::filesystem;

// A double-quoted nginx word that reads back as s.
std::string nginxQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// The directory the tree goes under: one whose name holds no glob(3)
// wildcard, as every include of the tree names it.
std::string tempBase() {
  std::error_code ec;
  std::string dir = fs::temp_directory_path(ec).string();
  if (ec || dir.empty() || dir.find_first_of("*?[") != std::string::npos) {
    return "/tmp";
  }
  return dir;
}

// Creates, below root, every directory that the absolute path rel passes
// through, as written: nginx opens the path unnormalised, so "a/../b" needs
// "a" too. made holds the directories made so far (as rel spells them), so
// that thousands of files in one directory cost one mkdir, not one each.
base::Result<void> makeParents(const std::string& root, std::string_view rel,
                               std::unordered_set<std::string>& made) {
  for (size_t slash = rel.find('/', 1); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string_view dir = rel.substr(0, slash);
    const std::string_view last = dir.substr(dir.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") {
      continue;
    }
    if (!made.emplace(dir).second) {
      continue;
    }
    const std::string path = root + std::string(dir);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::errnoError("mkdir", path, errno));
    }
  }
  return {};
}

// Writes bytes to path as they are: the tree is scratch that nobody reads
// after the test, so it is neither flushed to disk nor put in place by a
// rename (at 10,000 files a flush each took over a minute). Two include
// paths may name one file ("a/../b.conf" and "b.conf"): the later write
// replaces the earlier, as the same bytes.
base::Result<void> writeScratch(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return base::fail(base::errnoError("create", path, errno));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::fail(base::errnoError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

RewrittenIncludes rewriteIncludes(std::string_view text, std::string_view confPrefix,
                                  std::string_view filesRoot) {
  RewrittenIncludes out;
  size_t copied = 0;
  std::vector<const ConfToken*> words;
  const std::vector<ConfToken> tokens = tokenizeConf(text);
  for (const ConfToken& t : tokens) {
    if (t.kind == TokenKind::kWord) {
      words.push_back(&t);
      continue;
    }
    if (t.kind == TokenKind::kSemicolon && words.size() == 2 && words[0]->text == "include") {
      const ConfToken& arg = *words[1];
      std::string pattern =
          arg.text.starts_with('/') ? arg.text : std::string(confPrefix) + arg.text;
      out.text.append(text.substr(copied, arg.begin - copied));
      out.text += nginxQuoted(std::string(filesRoot) + pattern);
      const std::string_view was = text.substr(arg.begin, arg.end - arg.begin);
      out.text.append(static_cast<size_t>(std::ranges::count(was, '\n')), '\n');
      copied = arg.end;
      out.patterns.push_back(std::move(pattern));
    }
    words.clear();
  }
  out.text.append(text.substr(copied));
  return out;
}

std::string restoreTreePaths(std::string_view output, std::string_view root,
                             std::string_view confPrefix) {
  const std::string files = std::string(root) + "/files/";
  const std::string conf = std::string(root) + "/conf/";
  std::string out;
  size_t from = 0;
  for (size_t at = output.find(root); at != std::string_view::npos; at = output.find(root, from)) {
    out.append(output.substr(from, at - from));
    const std::string_view rest = output.substr(at);
    if (rest.starts_with(files)) {
      out += '/';
      from = at + files.size();
    } else if (rest.starts_with(conf)) {
      out += confPrefix;
      from = at + conf.size();
    } else {
      out += root;
      from = at + root.size();
    }
  }
  out.append(output.substr(from));
  return out;
}

Candidate::Candidate(Candidate&& other) noexcept
    : mainConf_(std::move(other.mainConf_)),
      confDir_(std::move(other.confDir_)),
      entries_(std::move(other.entries_)),
      hidden_(std::move(other.hidden_)),
      root_(std::exchange(other.root_, "")),
      arena_(std::move(other.arena_)),
      tree_(std::move(other.tree_)),
      written_(std::exchange(other.written_, false)) {}

Candidate::~Candidate() {
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void Candidate::set(const std::string& name, std::optional<std::string> content) {
  entries_[name] = std::move(content);
}

void Candidate::hide(const std::string& path) { hidden_.push_back(path); }

base::Result<void> Candidate::read() {
  const size_t slash = mainConf_.rfind('/');
  if (!mainConf_.starts_with('/') || slash + 1 == mainConf_.size()) {
    return base::fail(base::Error::invalid(
        "nginx main configuration file is not an absolute path: " + mainConf_));
  }
  // nginx's configuration prefix is the main file's directory, up to its
  // last "/".
  const std::string confPrefix = mainConf_.substr(0, slash + 1);
  const std::string mainName = mainConf_.substr(slash + 1);
  auto view = ConfView::open(confDir_, entries_, hidden_);
  if (!view) {
    return base::fail(view.error());
  }

  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(std::exchange(root_, ""), ec);
  }
  arena_.clear();
  tree_.clear();
  written_ = false;
  std::string root = tempBase() + "/zentrop-candidate-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    return base::fail(base::errnoError("mkdtemp", root, errno));
  }
  root_ = root;
  const std::string files = root + "/files";
  auto keep = [&](std::string_view rel, std::string_view content, bool directory) {
    TreeEntry& e = tree_.emplace_back();
    e.path = arena_.size();
    e.pathSize = rel.size();
    arena_.append(rel);
    e.content = arena_.size();
    e.contentSize = content.size();
    arena_.append(content);
    e.directory = directory;
  };

  // Breadth first from the main file; each file reached once, however many
  // includes name it (a file that includes itself fails in nginx as it would).
  // Paths in todo are the real ones and where they go in the tree, below
  // root.
  std::deque<std::pair<std::string, std::string>> todo{{mainConf_, "/conf/" + mainName}};
  std::set<std::string> reached;
  while (!todo.empty()) {
    const auto [from, to] = std::move(todo.front());
    todo.pop_front();
    auto found = view->read(from);
    if (!found) {
      return base::fail(found.error());
    }
    if (found->kind == ConfView::Found::kAbsent) {
      continue;  // nginx names it in its own complaint
    }
    if (found->kind == ConfView::Found::kDirectory) {
      keep(to, "", true);
      continue;
    }
    // A file without the word holds no include to rewrite (the directive's
    // name cannot be spelled otherwise): most route files.
    if (found->content.find("include") == std::string::npos) {
      keep(to, found->content, false);
      continue;
    }
    RewrittenIncludes rewritten = rewriteIncludes(found->content, confPrefix, files);
    keep(to, rewritten.text, false);
    for (const std::string& pattern : rewritten.patterns) {
      auto paths = view->expand(pattern);
      if (!paths) {
        return base::fail(paths.error());
      }
      for (std::string& p : *paths) {
        if (reached.insert(p).second) {
          todo.emplace_back(p, "/files" + p);
        }
      }
    }
  }
  return {};
}

base::Result<void> Candidate::write() {
  if (root_.empty()) {
    return base::fail(base::Error::internal("the candidate configuration was not read"));
  }
  const size_t slash = mainConf_.rfind('/');
  const std::string confPrefix = mainConf_.substr(0, slash + 1);
  const std::string mainName = mainConf_.substr(slash + 1);
  std::unordered_set<std::string> made;
  for (const char* d : {"/conf", "/files"}) {
    const std::string path = root_ + d;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::errnoError("mkdir", path, errno));
    }
    made.emplace(d);
  }

  auto entries = base::listDir(confPrefix);
  if (!entries) {
    return base::fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.name == mainName) {
      continue;
    }
    const std::string link = root_ + "/conf/" + e.name;
    if (::symlink((confPrefix + e.name).c_str(), link.c_str()) != 0 && errno != EEXIST) {
      return base::fail(base::errnoError("symlink", link, errno));
    }
  }

  for (const TreeEntry& e : tree_) {
    const std::string_view rel = span(e.path, e.pathSize);
    if (auto r = makeParents(root_, rel, made); !r) {
      return r;
    }
    const std::string path = root_ + std::string(rel);
    if (e.directory) {
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(base::errnoError("mkdir", path, errno));
      }
      made.emplace(rel);
      continue;
    }
    if (auto w = writeScratch(path, span(e.content, e.contentSize)); !w) {
      return w;
    }
  }
  written_ = true;
  return {};
}

base::RunResult Candidate::test(base::Runner& runner, const std::string& nginxExe) const {
  if (!written_) {
    base::RunResult r;
    r.startError = "the candidate configuration was not written";
    return r;
  }
  const size_t slash = mainConf_.rfind('/');
  base::RunResult r =
      runner.run({nginxExe, "-t", "-c", root_ + "/conf/" + mainConf_.substr(slash + 1)});
  r.output = restoreTreePaths(r.output, root_, mainConf_.substr(0, slash + 1));
  return r;
}

}  // namespace agent::nginx
