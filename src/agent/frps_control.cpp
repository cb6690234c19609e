/*
 * Three frps endpoints (action, config read and config write) answer every request with 501 "not
 * implemented" and ignore the request.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::frpsAction(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::putFRPSConfig(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::frpsConfig(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent
