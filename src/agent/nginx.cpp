/*
 * Server's nginx reload and install requests answer with a 501 reply; its nginx path, probe,
 * validation and reload members return empty or default results, and the free helpers report no
 * binary path, no running process and no version.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::nginxReload(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::installNginx(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent

namespace agent {

std::string Server::nginxPath() const { return ""; }
NginxProbe Server::probeNginx() { return {}; }
void Server::invalidateNginxProbe() {}
base::Result<void> Server::validateNginx() { return {}; }
base::Result<void> Server::reloadNginx() { return {}; }

}  // namespace agent

#include "agent/nginx.h"

namespace agent {

std::string nginxBinaryPath(const std::string&, const std::string&) { return ""; }
bool nginxRunning(const std::string&) { return false; }
std::string nginxVersion(const std::string&) { return ""; }

}  // namespace agent
