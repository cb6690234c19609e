#pragma once

#include <functional>
#include <string>
#include <vector>

// Which stored certificate files nginx's configuration loads, so that a
// change of them reaches nginx at once.
namespace agent {

namespace nginx {
class Nginx;
struct DumpInfo;
}  // namespace nginx

namespace certs {

// Whether the configuration of view loads any of paths (absolute): one of
// the files nginx reads while loading it (ssl_certificate,
// ssl_certificate_key and the like, in any file, see DumpInfo::loadedFiles)
// is one of them, written alike once cleaned (a relative name taken from the
// main file's directory, as nginx takes it), or is the same file (device and
// inode: a link to it, another path to it).
bool loadsAnyOf(const nginx::DumpInfo& view, const std::vector<std::string>& paths);

// Whether the pair in dir (fullchain.pem, privkey.pem) is in use, so that a
// change of it needs nginx's test and a reload: loadsAnyOf nginx's current
// view; where there is no view (no nginx, a configuration nginx cannot
// read), whether servedByRoute(dir).
bool pairInUse(nginx::Nginx& nginx, const std::string& dir,
               const std::function<bool(const std::string& dir)>& servedByRoute);

}  // namespace certs

}  // namespace agent
