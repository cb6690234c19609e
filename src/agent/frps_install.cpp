/*
 * The frps installation endpoint answers every request with 501 "not implemented".
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::installFRPS(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent
