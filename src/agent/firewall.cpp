/*
 * Both firewall handlers answer every request with a 501 "not implemented" error reply.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::firewallStatus(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::firewallAllow(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent
