/*
 * Server's route endpoints and helpers do no work as defined here: each of the four request
 * handlers answers 501 "not implemented" whatever the request, routePath returns the domain
 * unchanged, the apply, validate and reload steps report success without acting, and routeNames
 * returns no list.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::routes(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::putRoute(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::routeConf(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::deleteRoute(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent

namespace agent {

std::string Server::routePath(const std::string& domain) const { return domain; }
base::Result<void> Server::applyRouteContent(const std::string&, const std::string&) { return {}; }
base::Result<void> Server::validateRouteConfig() { return {}; }
base::Result<void> Server::reloadRouteConfig() { return {}; }
std::optional<std::vector<std::string>> Server::routeNames() const { return std::nullopt; }

}  // namespace agent
