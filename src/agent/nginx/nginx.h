#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace agent {

// The configured executable if usable, else the executable of a running nginx
// process found under procDir, else "". An empty configured value performs
// only the process lookup.
//
// Usable: the trimmed text is not empty and either is an absolute path that
// exists (any kind of file) or a name found on PATH. The trimmed text itself
// is returned, so a bare name stays a bare name. The process lookup walks
// procDir in name order and returns the exe link target of the first process
// whose comm is exactly "nginx" and whose target mentions nginx in any case.
std::string nginxBinaryPath(const std::string& configured, const std::string& procDir = "/proc");

// A process (numeric entry of procDir) whose comm is exactly "nginx" exists.
bool nginxRunning(const std::string& procDir = "/proc");

// What `path -v` reports after "nginx version: ", or its whole trimmed output
// (possibly empty) when the marker is missing. The exit status is ignored.
std::string nginxVersion(const std::string& path);

// Extracts the version from `nginx -v` output (see nginxVersion).
std::string parseNginxVersion(std::string_view output);

namespace detail {

using base::DirEntry;

// The entries of dir in ascending byte order of their names; nullopt when the
// directory cannot be listed.
std::optional<std::vector<DirEntry>> listSorted(const std::string& dir);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace detail

}  // namespace agent
