/*
 * Gives Server's nginx directory resolution and the confdir.h helpers bodies that detect nothing:
 * resolution yields an empty string, detection fails, and the rest return their input or false.
 */
#include "agent/server.h"

namespace agent {

base::Result<std::string> Server::resolveNginxConfDir() { return std::string(); }
void Server::preloadNginxConfDir() {}
void Server::waitPreload() {
  // Joining a thread that is not joinable throws std::system_error.
  if (preloadThread_.joinable()) {
    preloadThread_.join();
  }
}

}  // namespace agent

#include "agent/confdir.h"

namespace agent {

base::Result<std::string> detectNginxConfDir(const std::string&, const HostPaths&) {
  return base::fail(base::Error::internal("not implemented"));
}
std::string tailText(std::string_view text, size_t) { return std::string(text); }
bool dirHasVhostConf(const std::string&) { return false; }
void cleanupLegacyZentropConf(std::string_view) {}
void migrateLegacyVersionDirs(const std::string&) {}
bool migrateVersionDirsFromNginxOutput(std::string_view) { return false; }

}  // namespace agent
