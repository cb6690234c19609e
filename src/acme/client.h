#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/ari.h"
#include "acme/csr.h"
#include "acme/jws.h"
#include "base/error.h"
#include "base/json.h"
#include "fetch/fetch.h"

// An ACME (RFC 8555) client for HTTP-01 issuance: directory, nonces with the
// badNonce retry (a Replay-Nonce that is not base64url is ignored), account (with external account
// binding), order, authorisations, finalize and the certificate chain. One Client talks to one
// directory with one account key; it is not thread-safe.
namespace acme {

// An RFC 7807 problem document from the CA.
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:unauthorized"
  std::string detail;
  long status = 0;
};

// "type: detail", or the one that is set.
std::string problemText(const Problem& p);
// false when body is not a JSON object with a "type" or "detail".
bool parseProblem(std::string_view body, Problem* out);
// The longest wait parseRetryAfter gives: about ten years, so that adding it
// to any time of the clock stays in range.
inline constexpr std::chrono::seconds kRetryAfterMax{10LL * 366 * 86400};
// A Retry-After value, delta-seconds or an HTTP-date (any of its three
// forms), as the wait from now, at most kRetryAfterMax; nothing when it is
// neither (a date in the past is a wait of zero).
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::sys_seconds now);

using Transport = std::function<base::Result<fetch::Response>(const fetch::Request&)>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct ClientOptions {
  std::string directoryUrl;
  std::string caFile;    // extra trust anchors (PEM); "" for the system's only
  std::string contact;   // e-mail address; "" for none
  std::string eabKeyId;  // external account binding, both or neither
  std::string eabHmacKey;
  std::string profile;  // "" for the CA's default; else one the directory lists
  std::string userAgent = "zentrop-agent";
  std::chrono::milliseconds timeout{30000};  // one exchange
  std::chrono::seconds pollLimit{300};       // waiting for one authorisation or order
  Transport transport;                       // null: fetch::request
  Sleep sleep;                               // null: std::this_thread::sleep_for
  // Asked before every request: true ends the issuance with an error (the
  // agent stopping).
  std::function<bool()> cancelled;
};

// What an HTTP-01 issuance needs from whoever serves the challenge files:
// publish them all before the CA is told to look, withdraw them afterwards.
class ChallengeSink {
 public:
  virtual ~ChallengeSink() = default;
  // token → key authorisation, served at /.well-known/acme-challenge/<token>.
  virtual base::Result<void> publish(
      const std::vector<std::pair<std::string, std::string>>& files) = 0;
  virtual void withdraw(const std::vector<std::string>& tokens) = 0;
};

// A renewalInfo reply: the CA's window and when to ask again.
struct RenewalInfo {
  RenewalWindow window;
  std::optional<std::chrono::seconds> retryAfter;
};

// An order as the CA last showed it (RFC 8555 7.1.3).
struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  Problem error;  // the order's error member, when it has one
};

// The steps of an issuance, each one exchange or a few:
//
//   newOrder → authorize → await {pending} → finalize → await {processing}
//            → certificate
//
// order() takes an order up again by its URL at whatever step it stands.
// Every request asks cancelled() first; every wait goes through sleep.
class Client {
 public:
  Client(ClientOptions options, AccountKey key);

  // Reads the directory (once). Errors: transport failures, a reply that is
  // not a directory.
  base::Result<void> loadDirectory();
  // True once loaded and the directory offers renewalInfo.
  const std::string& renewalInfoUrl() const { return renewalInfo_; }

  // The CA's renewal window for the certificate with the ARI identifier
  // certId (renewalCertId). Errors: no renewalInfo in the directory, a
  // failed exchange, a reply without a window.
  base::Result<RenewalInfo> renewalInfo(std::string_view certId);

  // Uses the account at url, registered before: no new-account request is
  // sent (a CA may hand out a binding key that works once).
  void useAccount(std::string url);
  // The account's URL: the one in use, else registered (with the external
  // account binding when configured; the CA answers 200 for a known key).
  base::Result<std::string> account();
  // Sets the account's contact to the configured e-mail ("" removes it).
  base::Result<void> updateContact();

  // Places an order for names (DNS identifiers, the first the subject).
  // replaces: the ARI identifier of the certificate it renews ("" for
  // none). Errors: the configured profile not offered, the CA's refusal.
  base::Result<Order> newOrder(const std::vector<std::string>& names,
                               std::string_view replaces = "");
  // The order at url as it stands now.
  base::Result<Order> order(const std::string& url);
  // Answers the HTTP-01 challenge of each pending authorisation of order:
  // publishes every file through sink, tells the CA to look at those not
  // answered before, waits for its verdict on each, then withdraws the
  // files. Errors: an authorisation neither pending nor valid, no http-01
  // challenge, "ACME validation of NAME failed: " and the CA's problem.
  base::Result<void> authorize(const Order& order, ChallengeSink& sink);
  // order as it is once its status is none of waiting (asked again while it
  // is, up to pollLimit). Errors: still waiting after pollLimit.
  base::Result<Order> await(const Order& order, const std::vector<std::string>& waiting);
  // Asks a ready order for its certificate with csrDer (PKCS#10, DER);
  // returns the order as the CA answered.
  base::Result<Order> finalize(const Order& order, std::string_view csrDer);
  // The certificate chain (PEM) of a valid order. Errors: the order is not
  // valid (its problem in the text), the download failed.
  base::Result<std::string> certificate(const Order& order);
  // Deactivates each authorisation of order still pending (RFC 8555
  // 7.5.2), so an order given up holds none open at the CA; returns how
  // many. The first failure ends it.
  base::Result<int> deactivatePending(const Order& order);

  // The last problem document the CA answered (type empty when the last
  // failure was not one) and the wait it asked for.
  const Problem& lastProblem() const { return problem_; }
  std::optional<std::chrono::seconds> lastRetryAfter() const { return retryAfter_; }

  // The key authorisation for a token: token "." thumbprint.
  std::string keyAuthorization(std::string_view token) const;

 private:
  struct Reply {
    long status = 0;
    base::SortedJson json;
    std::string body;
    std::string location;
  };

  base::Result<fetch::Response> send(fetch::Request req);
  base::Result<std::string> nonce();
  // A signed POST; payload "" is a POST-as-GET. badNonce is retried with the
  // nonce its reply carries.
  base::Result<Reply> post(const std::string& url, const std::string& payload,
                           std::string_view accept = "");
  base::Result<base::SortedJson> pollUntil(const std::string& url,
                                           const std::vector<std::string>& waiting);
  base::Error failure(const fetch::Response& res, std::string_view what);
  void wait(std::optional<std::chrono::seconds> asked);

  ClientOptions opt_;
  AccountKey key_;
  std::string newNonce_, newAccount_, newOrder_, renewalInfo_;
  // meta.profiles: name → the CA's description of it.
  std::vector<std::pair<std::string, std::string>> profiles_;
  std::string kid_;
  std::string nonce_;
  // The last Replay-Nonce seen since the nonce was asked for was refused.
  bool refusedNonce_ = false;
  Problem problem_;
  std::optional<std::chrono::seconds> retryAfter_;
};

}  // namespace acme
