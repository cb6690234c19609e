#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One parsed view of nginx's whole configuration as `nginx -T` prints it, and
// the file-system fingerprint that says whether it still holds.
namespace agent::nginx {

// What one file of the configuration says, read from its text alone: the
// arguments of a few directives, as written. At 10,000 routes a view holds
// 10,000 of these, so the four lists share one vector.
class FileFacts {
 public:
  FileFacts() = default;
  FileFacts(std::vector<std::string> includes, std::vector<std::string> accessLogs,
            std::vector<std::string> loadedFiles, std::vector<std::string> serverNames);

  // include patterns
  std::span<const std::string> includes() const { return part(0); }
  // access_log paths but "off"
  std::span<const std::string> accessLogs() const { return part(1); }
  // certificates, keys, parameters
  std::span<const std::string> loadedFiles() const { return part(2); }
  // server_name arguments, distinct
  std::span<const std::string> serverNames() const { return part(3); }

  bool operator==(const FileFacts&) const = default;

 private:
  std::span<const std::string> part(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    const size_t end = i == 3 ? items_.size() : ends_[i];
    return std::span<const std::string>(items_).subspan(begin, end - begin);
  }
  std::vector<std::string> items_;  // the four lists, one after the other
  uint32_t ends_[3] = {};           // where each of the first three ends
};
// What nginx reads from the main context: the top-level user (arguments
// joined by a space) and pid, and the first top-level error_log. Only the
// main file has a main context, so only it is read for these.
struct MainFacts {
  std::string user;
  std::string pid;
  std::string errorLog;
  std::vector<std::string> includes;  // main-level include patterns, as written
};
// Reads the facts of one file's text, and its main-context facts into main
// when given. Pure.
FileFacts parseFileFacts(std::string_view body, MainFacts* main = nullptr);

// One file of the view: its path, where its text lies in DumpInfo::text, and
// what it says.
struct DumpFile {
  std::string path;
  size_t begin = 0;
  size_t size = 0;
  FileFacts facts;
};

// A server name, lower-cased, and the index into DumpInfo::parts of a file
// whose server_name directives name it.
struct NamedFile {
  std::string_view name;
  size_t part = 0;
  bool operator==(const NamedFile&) const = default;
  auto operator<=>(const NamedFile&) const = default;
};

// What the configuration says, read from one `nginx -T` output.
//
// At 10,000 routes a view holds tens of thousands of strings, so each is
// held once: the lists below view the paths and facts of parts rather than
// copy them. A view is therefore moved, never copied.
struct DumpInfo {
  DumpInfo() = default;
  DumpInfo(const DumpInfo&) = delete;
  DumpInfo& operator=(const DumpInfo&) = delete;
  DumpInfo(DumpInfo&&) = default;
  DumpInfo& operator=(DumpInfo&&) = default;

  std::string text;                     // the whole output, as printed
  std::vector<std::string_view> files;  // "# configuration file" paths, in order, distinct
  std::vector<std::string> includes;    // include patterns, made absolute
  std::string user;                     // main-level `user` arguments, joined by a space
  std::string pid;                      // main-level `pid`, as written
  std::string errorLog;                 // first main-level `error_log` path, as written
  // False when a file included at the main level includes others there, so
  // a main-level directive (error_log) may lie where the view does not
  // follow. Files the main file includes at its main level are followed.
  bool errorLogKnown = true;
  // Every `access_log` path but "off", in order, distinct.
  std::vector<std::string_view> accessLogs;
  std::vector<std::string_view> serverNames;
  // Other files nginx reads while loading the configuration (certificates,
  // keys, parameters), as written.
  std::vector<std::string_view> loadedFiles;
  // Every file of the output in output order, with what it says.
  std::vector<DumpFile> parts;
  // Each server name with each file that names it, sorted by name and then
  // by the file's place in the output; see filesNaming().
  std::vector<NamedFile> serverFiles;
  // Lower-cased copies of the server names written with capitals, which
  // serverFiles views (a deque: its strings never move).
  std::deque<std::string> loweredNames;
  // The view came from the agent's own reading of the files (assembleDump),
  // not from nginx: it holds no nginx messages such as warnings.
  bool assembled = false;

  std::string_view body(const DumpFile& f) const {
    return std::string_view(text).substr(f.begin, f.size);
  }
  // The indices into parts of the files whose server_name directives name
  // name (matched without regard to case), in output order.
  std::vector<size_t> filesNaming(std::string_view name) const;
};

// One file of `nginx -T` output: the path of its "# configuration file
// PATH:" line and the text after it, up to the next such line.
struct DumpSection {
  std::string_view path;
  std::string_view body;
};
// The files of `nginx -T` output, in output order. Pure.
std::vector<DumpSection> dumpSections(std::string_view text);

// Parses `nginx -T` output. Relative include patterns are taken against the
// directory of the first file (the main configuration). Pure.
DumpInfo parseDump(std::string text);

// A file of the configuration as the agent read it: facts, when given, are
// what parseFileFacts says of body (kept from an earlier view).
struct DumpPart {
  std::string path;
  std::string_view body;
  const FileFacts* facts = nullptr;
};
// The view of files read in nginx's order, as parseDump would read the
// `nginx -T` output of those files (one "# configuration file PATH:" section
// each, without nginx's own lines); assembled is set. Pure.
DumpInfo assembleDump(const std::vector<DumpPart>& parts);

// The main configuration file that the closing line of a `nginx -t` or
// `nginx -T` run names ("configuration file PATH test is successful" or
// "... test failed"), or "" when there is none. Pure.
std::string testedMainFile(std::string_view output);

// The directories whose listing decides what the include patterns match:
// the directory of each pattern that holds a wildcard. Pure.
std::vector<std::string> includeDirs(const std::vector<std::string>& includes);

// Identity and state of one path: device, inode, size and modification time;
// all zero when the path does not exist.
struct Stamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

// What a Stamp records of a path, without the path, for lists of paths kept
// elsewhere: all zero when the path does not exist.
struct PathState {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const PathState&) const = default;
};
// The state of path as it is now (stat, no read).
PathState stateOf(const std::string& path);

// The stamps of paths as they are now (stat, no read).
std::vector<Stamp> stampAll(const std::vector<std::string>& paths);
// True when every path still has the recorded stamp.
bool unchanged(const std::vector<Stamp>& stamps);

// The message part of the first [emerg] or [alert] line that process pid
// wrote in nginx error-log text ("bind() to 0.0.0.0:443 failed (98: ...)"),
// or "" when there is none; level, when given, receives its level ("emerg"
// or "alert"). Pure.
std::string masterComplaint(std::string_view logText, pid_t pid, std::string* level = nullptr);

// The parent and start time (clock ticks since boot) from the text of
// /proc/PID/stat; false when the text is not of that form. Pure.
bool parseProcStat(std::string_view text, pid_t* ppid, unsigned long long* startTicks);

}  // namespace agent::nginx
