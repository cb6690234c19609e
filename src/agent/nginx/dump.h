#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One parsed view of nginx's whole configuration as `nginx -T` prints it, and
// the file-system fingerprint that says whether it still holds.
namespace agent::nginx {

// What the configuration says, read from one `nginx -T` output.
struct DumpInfo {
  std::string text;                     // the whole output, as printed
  std::vector<std::string> files;       // "# configuration file" paths, in order, distinct
  std::vector<std::string> includes;    // include patterns, made absolute
  std::string user;                     // main-level `user` arguments, joined by a space
  std::string pid;                      // main-level `pid`, as written
  std::string errorLog;                 // first main-level `error_log` path, as written
  std::vector<std::string> accessLogs;  // every `access_log` path but "off", in order, distinct
  std::vector<std::string> serverNames;
  // Other files nginx reads while loading the configuration (certificates,
  // keys, parameters), as written.
  std::vector<std::string> loadedFiles;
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

// The stamps of paths as they are now (stat, no read).
std::vector<Stamp> stampAll(const std::vector<std::string>& paths);
// True when every path still has the recorded stamp.
bool unchanged(const std::vector<Stamp>& stamps);

// The message part of the first [emerg] or [alert] line that process pid
// wrote in nginx error-log text ("bind() to 0.0.0.0:443 failed (98: ...)"),
// or "" when there is none. Pure.
std::string masterComplaint(std::string_view logText, pid_t pid);

// The parent and start time (clock ticks since boot) from the text of
// /proc/PID/stat; false when the text is not of that form. Pure.
bool parseProcStat(std::string_view text, pid_t* ppid, unsigned long long* startTicks);

}  // namespace agent::nginx
