#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/client.h"

namespace agent {

namespace nginx {
class Change;
class Nginx;
struct DumpInfo;
}  // namespace nginx

namespace certs {

// What the challenge sink asks of the routes.
struct ChallengeRoutes {
  // Whether domain has a route file in the managed directory.
  std::function<bool(const std::string& domain)> hasRoute;
  // Inside change, gives the route files of domains that an earlier release
  // wrote without the challenge location that location (each kept as a
  // version); returns how many it rewrote. Unset: none is rewritten.
  std::function<base::Result<size_t>(nginx::Change& change,
                                     const std::vector<std::string>& domains)>
      addChallengeLocations;
};

// The names of an order that its challenge-only server answers, in order:
// those without a route (hasRoute) that no server of nginx's configuration
// in a file other than own takes on port 80 (servesOnPort80). Such a server
// keeps the name: of two servers of one name on a port nginx keeps the
// first and ignores the other, so a second one could only take the name
// from it. view: nullptr when nginx's configuration cannot be read; then
// only the routes count.
std::vector<std::string> challengeServerNames(
    const std::vector<std::string>& names,
    const std::function<bool(const std::string& domain)>& hasRoute, const nginx::DumpInfo* view,
    std::string_view own);

// Whether a server block of the configuration text body lists name in its
// server_name (without regard to case) and listens on port 80, as a listen
// directive says or, without one, by default. Pure.
bool servesOnPort80(std::string_view body, std::string_view name);

// Serves HTTP-01 challenge files through nginx, from the challenge directory
// under the state directory that every route's challenge location aliases.
// Each publication and withdrawal is one nginx::Change. Every name of the
// order is answered on port 80 while the order runs: a routed name by its
// route (a route file of an earlier release gets the challenge location
// first, for good), the others by one challenge-only server (port 80, the
// challenge location only) that lists them all, written beside the routes
// for the length of the order. Tokens outside the base64url alphabet are
// refused, so no CA can name a file outside the directory.
class NginxChallenges : public acme::ChallengeSink {
 public:
  // names: every name of the order, the certificate's domain first (it names
  // the challenge-only server's file).
  NginxChallenges(nginx::Nginx& nginx, std::string stateDir, std::vector<std::string> names,
                  const ChallengeRoutes& routes);

  base::Result<void> publish(
      const std::vector<std::pair<std::string, std::string>>& files) override;
  void withdraw(const std::vector<std::string>& tokens) override;

 private:
  // publish's writes in one change; inForce: the change failed only in
  // telling nginx, its files stay.
  base::Result<void> place(const std::vector<std::pair<std::string, std::string>>& files,
                           bool* inForce);

  nginx::Nginx& nginx_;
  const std::string stateDir_;
  const std::string dir_;
  const std::vector<std::string> names_;
  const ChallengeRoutes& routes_;
  std::string group_;
  // The challenge-only server written by publish; "" when none was.
  std::string serverFile_;
};

// The file name of the challenge-only server of an order for domain:
// "zentropagent-acme-" + domain + ".conf", outside the routes' "zentrop-"
// prefix so no listing takes it for a route.
std::string challengeServerFileName(std::string_view domain);

// Takes back what orders cut short by a stop or a kill left published, in
// one change: every file of the challenge directory under stateDir and
// every challenge-only server (challengeServerFileName) in nginx's
// directory, nginx reloaded when a server went. Only while no order runs.
// Failures are logged.
void removeChallengeLeftovers(nginx::Nginx& nginx, const std::string& stateDir);

}  // namespace certs

}  // namespace agent
