/*
 * Answers Server's put, get and delete HTTPS proxy requests with a 501 reply, and
 * readHTTPSProxyState returns a zero port with false for any data directory.
 */
#include "agent/server.h"

namespace agent {

http::Reply Server::putHTTPSProxy(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::getHTTPSProxy(const http::Request&) { return http::errorReply(501, "not implemented"); }

http::Reply Server::deleteHTTPSProxy(const http::Request&) { return http::errorReply(501, "not implemented"); }

}  // namespace agent

#include "agent/https_front.h"

namespace agent {

std::pair<HTTPSProxyState, bool> readHTTPSProxyState(const std::string&) { return {{}, false}; }

}  // namespace agent
