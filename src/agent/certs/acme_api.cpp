/*
 * Handles the two HTTP routes of ACME management, both through one AcmeManager. POST decodes the
 * JSON body, normalizes and checks the domain and its alt names, and defaults and checks the key
 * type. It then hands the wish to AcmeManager::want and returns that manager's status and record
 * view with the domain added. DELETE asks AcmeManager::forget to drop the domain and answers 404
 * when it was not managed. The handlers hold the manager by reference, so it must outlive the
 * route table.
 */
#include "agent/certs/acme_api.h"

#include <algorithm>

#include "acme/csr.h"
#include "agent/certs/acme_manager.h"
#include "base/domain.h"
#include "base/json.h"

namespace agent::certs {

namespace {

// A name a DNS identifier cannot be: an IPv4 address, or any name whose last
// label is all digits (no top-level domain is, and resolvers read such names
// as addresses: "10.1", "127.1").
bool ipLiteral(std::string_view name) {
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is the last label:
  // "10" counts as digits. "a.example" gives "example" (false), and a trailing dot gives an empty
  // label (false).
  const std::string_view last = name.substr(name.rfind('.') + 1);
  return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

api::Reply post(AcmeManager& manager, const api::Request& req) {
  std::string domain, keyType;
  std::vector<std::string> altNames;
  if (req.bodyFailed ||
      !base::decodeObject(
          req.body, {{"domain", &domain}, {"alt_names", &altNames}, {"key_type", &keyType}})) {
    return api::errorReply(400, "invalid JSON");
  }
  const std::string d = base::normalizeDomain(domain);
  if (!base::validDomain(d)) {
    return api::errorReply(400, "invalid domain");
  }
  if (ipLiteral(d)) {
    return api::errorReply(400, "invalid domain: an IP address");
  }
  std::vector<std::string> alts;
  for (const std::string& a : altNames) {
    const std::string n = base::normalizeDomain(a);
    if (!base::validDomain(n)) {
      return api::errorReply(400, "invalid alt_names: " + a);
    }
    if (ipLiteral(n)) {
      return api::errorReply(400, "invalid alt_names: " + a + " is an IP address");
    }
    if (n != d && std::find(alts.begin(), alts.end(), n) == alts.end()) {
      alts.push_back(n);
    }
  }
  // Counted after the duplicates go, so at most 100 names in all with the domain.
  if (alts.size() > 99) {
    return api::errorReply(400, "invalid alt_names: at most 99");
  }
  if (keyType.empty()) {
    keyType = "ec256";
  }
  // The parsed type is only a check: the string itself, possibly the "ec256" default, is what goes
  // to the manager.
  if (acme::KeyType t; !acme::parseKeyType(keyType, &t)) {
    return api::errorReply(400, "invalid key_type: ec256 or rsa2048");
  }
  AcmeManager::Answer answer = manager.want({d, alts, keyType});
  answer.view["domain"] = d;
  // A map reply: keys in byte order.
  return api::writeJSON(answer.status, base::SortedJson::parse(base::encodeJSON(answer.view)));
}

api::Reply remove(AcmeManager& manager, const api::Request& req) {
  // The normalized domain from the path is also what the 404 message shows.
  const std::string d = base::normalizeDomain(std::string(req.param("domain")));
  if (!manager.forget(d)) {
    return api::errorReply(404, "not managed by ACME: " + d);
  }
  base::Json reply = base::Json::object();
  reply["domain"] = d;
  reply["ok"] = true;
  return api::writeJSON(200, reply);
}

}  // namespace

// Both handlers capture manager by reference and call it on each request.
api::RouteTable acmeRoutes(AcmeManager& manager) {
  return {
      {"POST", "/api/v1/certs/acme", 65536, [&manager](const auto& r) { return post(manager, r); }},
      {"DELETE", "/api/v1/certs/{domain}/acme", 0,
       [&manager](const auto& r) { return remove(manager, r); }},
  };
}

}  // namespace agent::certs
