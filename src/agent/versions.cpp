/*
 * Three Server routes for versions and rollback, each ignoring its request and replying with
 * status 501.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::routeVersions(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::routeVersion(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::rollbackRoute(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent
