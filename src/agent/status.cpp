/*
 * Stubs the status handler: every request gets a 501 reply.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::status(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent
