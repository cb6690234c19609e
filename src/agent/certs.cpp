/*
 * Answers both of Server's certificate endpoints with a 501 "not implemented" reply.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::putCertificate(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::certs(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent
