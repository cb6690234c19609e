#pragma once

#include <string>
#include <utility>
#include <vector>

#include "acme/client.h"

namespace agent {

namespace nginx {
class Nginx;
}

namespace certs {

// Serves HTTP-01 challenge files through nginx, from the challenge directory
// under the state directory that every route's challenge location aliases.
// Each publication and withdrawal is one nginx::Change; a domain without a
// route gets a server of its own (port 80, the challenge location only) for
// the length of the order. Tokens outside the base64url alphabet are refused,
// so no CA can name a file outside the directory.
class NginxChallenges : public acme::ChallengeSink {
 public:
  // ownServer: domain has no route, so a challenge-only server is written
  // beside the routes while files are published.
  NginxChallenges(nginx::Nginx& nginx, std::string stateDir, std::string domain, bool ownServer);

  base::Result<void> publish(
      const std::vector<std::pair<std::string, std::string>>& files) override;
  void withdraw(const std::vector<std::string>& tokens) override;

 private:
  nginx::Nginx& nginx_;
  const std::string stateDir_;
  const std::string dir_;
  const std::string domain_;
  const bool ownServer_;
  std::string group_;
  std::string serverFile_;
};

}  // namespace certs

}  // namespace agent
