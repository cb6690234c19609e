/*
 * Drives an ACME issuance over HTTP. Every request goes through send, which applies the configured
 * CA file, timeout and user agent, and keeps any valid Replay-Nonce in nonce_ for the next signed
 * POST. post signs each payload with that nonce, asks newNonce for one when none is held, and
 * retries badNonce refusals. failure records the CA's problem and Retry-After in problem_ and
 * retryAfter_. loadDirectory must succeed before the endpoint URLs are used: account and
 * renewalInfo call it, newOrder and order reach it through account, and the account URL in kid_
 * then goes into every later signature.
 */
#include "acme/client.h"

#include <time.h>

#include <algorithm>
#include <thread>

#include "base/text.h"

namespace acme {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns a parse exception into an external error prefixed by what; parseProblem passes an empty
// what because it only checks whether parsing succeeded.
base::Result<base::SortedJson> parseJson(std::string_view body, std::string_view what) {
  try {
    return base::SortedJson::parse(body);
  } catch (const std::exception& e) {
    return base::fail(
        base::Error::external(std::string(what) + ": reply is not JSON: " + e.what()));
  }
}

// Returns "" for a non-object, an absent key or a non-string value, so callers cannot tell an
// empty string from a missing field.
std::string stringAt(const base::SortedJson& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) {
    return j[key].get<std::string>();
  }
  return "";
}

// Accepts 1 to 512 characters, each from the base64url alphabet; '=' padding is not in the set, so
// a padded value is refused.
bool validNonce(std::string_view n) {
  return !n.empty() && n.size() <= 512 &&
         n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// Overwrites type and detail, with "" when they are absent, but leaves status alone unless the
// JSON has an integer status; callers reset out first so that a stale status cannot survive.
void problemFrom(const base::SortedJson& j, Problem* out) {
  out->type = stringAt(j, "type");
  out->detail = stringAt(j, "detail");
  if (j.contains("status") && j["status"].is_number_integer()) {
    out->status = j["status"].get<long>();
  }
}

}  // namespace

// For example, type "x" and detail "y" give "x: y"; when both are empty the result is "".
std::string problemText(const Problem& p) {
  if (p.type.empty()) {
    return p.detail;
  }
  if (p.detail.empty()) {
    return p.type;
  }
  return p.type + ": " + p.detail;
}

// A JSON object with neither type nor detail, such as {"status":"valid"}, is not a problem. On
// false, out is untouched; on true, it is reset before it is filled.
bool parseProblem(std::string_view body, Problem* out) {
  auto j = parseJson(body, "");
  if (!j || !j->is_object() || (!j->contains("type") && !j->contains("detail"))) {
    return false;
  }
  *out = Problem{};
  problemFrom(*j, out);
  return true;
}

std::optional<seconds> parseRetryAfter(std::string_view value, std::chrono::sys_seconds now) {
  value = base::trimSpace(value);
  if (value.empty()) {
    return std::nullopt;
  }
  // delta-seconds: digits only; a number too long for any clock saturates.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Accumulation stops once n exceeds kRetryAfterMax, which is checked before each multiply. n
    // therefore stays below ten times the cap plus 9, and even a 23-digit value cannot overflow
    // int64.
    int64_t n = 0;
    for (char c : value) {
      if (n > kRetryAfterMax.count()) {
        break;
      }
      n = n * 10 + (c - '0');
    }
    // For example, "120" gives 120 s, and "9223372036854775807" breaks out early and clamps to
    // kRetryAfterMax.
    return std::min(seconds(n), kRetryAfterMax);
  }
  // HTTP-date in its three forms (RFC 9110 5.6.7): IMF-fixdate, then the
  // obsolete RFC 850 and asctime forms a recipient must still accept.
  const std::string text(value);
  // A format must consume the whole string, so trailing text after an otherwise valid date rejects
  // that format and the next one is tried.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') {
      continue;
    }
    // timegm reads tm as UTC, matching the GMT in the date; the zero-initialised tm leaves every
    // field strptime did not set at zero.
    const std::chrono::sys_seconds at{seconds(::timegm(&tm))};
    // A date at or before now means the wait is already over, so the result is zero rather than a
    // negative duration.
    if (at <= now) {
      return seconds(0);
    }
    // For example, 07:30:00 against a now of 07:28:00 gives 120 s, and a date in the year 9999
    // clamps to kRetryAfterMax.
    return std::min(at - now, kRetryAfterMax);
  }
  // Negative numbers, words and dates in none of the three forms end here.
  return std::nullopt;
}

// A missing transport or sleep is filled with the network call or a thread sleep, so the rest of
// the class calls both without checking; tests inject their own.
Client::Client(ClientOptions options, AccountKey key)
    : opt_(std::move(options)), key_(std::move(key)) {
  if (!opt_.transport) {
    opt_.transport = [](const fetch::Request& r) { return fetch::request(r); };
  }
  if (!opt_.sleep) {
    opt_.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

// authorize publishes this text as the content of each challenge file.
std::string Client::keyAuthorization(std::string_view token) const {
  return std::string(token) + "." + key_.thumbprint();
}

base::Result<fetch::Response> Client::send(fetch::Request req) {
  // The check runs before every request, so a cancellation ends any retry or poll loop at its next
  // exchange.
  if (opt_.cancelled && opt_.cancelled()) {
    return base::fail(base::Error::internal("ACME: stopped"));
  }
  // The caller supplies method, URL, body and headers; these four fields are overwritten from the
  // options on every request.
  req.caFile = opt_.caFile;
  req.timeout = opt_.timeout;
  req.userAgent = opt_.userAgent;
  req.protocols = "https";
  auto res = opt_.transport(req);
  // Any reply that arrives, whatever its status, can carry the next nonce, so a badNonce refusal
  // refills nonce_ here.
  if (res) {
    // RFC 8555 6.5.1: a value that is not base64url is ignored, so a broken
    // CA or proxy cannot put other bytes into a signed header.
    if (std::string n = res->header("replay-nonce"); validNonce(n)) {
      nonce_ = n;
    } else if (!n.empty()) {
      // An invalid value only sets the flag that nonce() checks; nonce_ keeps whatever it held.
      refusedNonce_ = true;
    }
  }
  return res;
}

base::Error Client::failure(const fetch::Response& res, std::string_view what) {
  // Both fields are reset first, so lastProblem and lastRetryAfter always describe the same reply.
  problem_ = Problem{};
  retryAfter_ = parseRetryAfter(res.header("retry-after"),
                                std::chrono::floor<seconds>(std::chrono::system_clock::now()));
  if (parseProblem(res.body, &problem_)) {
    // The problem document's own status takes precedence; the HTTP status is used only when the
    // document has none.
    problem_.status = problem_.status != 0 ? problem_.status : res.status;
    return base::Error::external(std::string(what) + ": " + problemText(problem_));
  }
  // When the body is not a problem document, for example a proxy's HTML page, the error carries
  // the HTTP status and base::tailText of the body.
  problem_.status = res.status;
  return base::Error::external(std::string(what) + ": HTTP " + std::to_string(res.status) + " " +
                               base::tailText(res.body, 200));
}

base::Result<void> Client::loadDirectory() {
  // newOrder_ doubles as the loaded flag. It is set only together with the other endpoints and
  // cleared when any required one is missing, so a failed load is retried on the next call.
  if (!newOrder_.empty()) {
    return {};
  }
  fetch::Request req;
  req.url = opt_.directoryUrl;
  auto res = send(req);
  if (!res) {
    return base::fail(res.error().wrap("ACME directory"));
  }
  if (res->status != 200) {
    return base::fail(failure(*res, "ACME directory " + opt_.directoryUrl));
  }
  auto j = parseJson(res->body, "ACME directory");
  if (!j) {
    return base::fail(j.error());
  }
  newNonce_ = stringAt(*j, "newNonce");
  newAccount_ = stringAt(*j, "newAccount");
  newOrder_ = stringAt(*j, "newOrder");
  renewalInfo_ = stringAt(*j, "renewalInfo");
  // Each meta.profiles entry becomes a pair; a description that is not a string becomes "".
  profiles_.clear();
  if (j->contains("meta") && (*j)["meta"].is_object() && (*j)["meta"].contains("profiles") &&
      (*j)["meta"]["profiles"].is_object()) {
    for (const auto& [name, about] : (*j)["meta"]["profiles"].items()) {
      profiles_.emplace_back(name, about.is_string() ? about.get<std::string>() : "");
    }
  }
  if (newNonce_.empty() || newAccount_.empty() || newOrder_.empty()) {
    newOrder_.clear();
    return base::fail(base::Error::external("ACME directory " + opt_.directoryUrl +
                                            ": newNonce, newAccount or newOrder missing"));
  }
  return {};
}

base::Result<RenewalInfo> Client::renewalInfo(std::string_view certId) {
  if (auto d = loadDirectory(); !d) {
    return base::fail(d.error());
  }
  if (renewalInfo_.empty()) {
    return base::fail(base::Error::external("ACME directory offers no renewalInfo"));
  }
  fetch::Request req;
  // Exactly one slash separates the base and the id: "…/renewal-info" plus "abc" gives
  // "…/renewal-info/abc", and a base that already ends in '/' gets none added.
  req.url = renewalInfo_ + (renewalInfo_.ends_with('/') ? "" : "/") + std::string(certId);
  auto res = send(req);
  if (!res) {
    return base::fail(res.error().wrap("ACME renewalInfo"));
  }
  if (res->status != 200) {
    return base::fail(failure(*res, "ACME renewalInfo " + req.url));
  }
  auto w = parseRenewalInfo(res->body);
  if (!w) {
    return base::fail(w.error());
  }
  // The Retry-After of this successful reply tells when to ask again; it is returned to the caller
  // rather than stored in retryAfter_.
  return RenewalInfo{
      *w, parseRetryAfter(res->header("retry-after"),
                          std::chrono::floor<seconds>(std::chrono::system_clock::now()))};
}

base::Result<std::string> Client::nonce() {
  if (!nonce_.empty()) {
    // A held nonce is used only once: exchange empties nonce_, so the same value is never signed
    // twice.
    return std::exchange(nonce_, "");
  }
  // A refused value is asked for again, a few times.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    // The flag is cleared before each HEAD so that only this reply decides whether to ask again.
    refusedNonce_ = false;
    fetch::Request req;
    req.method = "HEAD";
    req.url = newNonce_;
    auto res = send(req);
    if (!res) {
      return base::fail(res.error().wrap("ACME newNonce"));
    }
    if (!nonce_.empty()) {
      return std::exchange(nonce_, "");
    }
    // A reply with no Replay-Nonce at all fails at once; an invalid one is asked for again, up to
    // three HEAD requests in total.
    if (!refusedNonce_) {
      return base::fail(failure(*res, "ACME newNonce: no Replay-Nonce"));
    }
    if (attempt >= kTries) {
      return base::fail(failure(*res, "ACME newNonce: Replay-Nonce is not base64url"));
    }
  }
}

base::Result<Client::Reply> Client::post(const std::string& url, const std::string& payload,
                                         std::string_view accept) {
  // Each badNonce reply carries a fresh nonce; a CA that keeps refusing them
  // gets a few tries, not an endless loop.
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    auto n = nonce();
    if (!n) {
      return base::fail(n.error());
    }
    // kid_ stays "" until account or useAccount sets it.
    auto body = signRequest(key_, kid_, *n, url, payload);
    if (!body) {
      return base::fail(body.error());
    }
    fetch::Request req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(*body);
    req.headers.push_back("Content-Type: application/jose+json");
    if (!accept.empty()) {
      req.headers.push_back("Accept: " + std::string(accept));
    }
    auto res = send(req);
    if (!res) {
      return base::fail(res.error());
    }
    // Any status of 400 or more goes through failure. On badNonce the loop repeats, and nonce()
    // then returns the nonce that send took from the refusal, so no extra HEAD is made.
    if (res->status >= 400) {
      base::Error err = failure(*res, "POST " + url);
      if (problem_.type == "urn:ietf:params:acme:error:badNonce" && attempt < kTries) {
        continue;
      }
      return base::fail(err);
    }
    // A success clears the previous problem but records its own Retry-After, which pollUntil
    // passes to wait.
    problem_ = Problem{};
    retryAfter_ = parseRetryAfter(res->header("retry-after"),
                                  std::chrono::floor<seconds>(std::chrono::system_clock::now()));
    Reply r;
    r.status = res->status;
    r.location = res->header("location");
    r.body = std::move(res->body);
    // With an Accept type the body stays raw, for example a PEM chain, and json stays empty; an
    // empty body also leaves json empty.
    if (accept.empty() && !r.body.empty()) {
      auto j = parseJson(r.body, "POST " + url);
      if (!j) {
        return base::fail(j.error());
      }
      r.json = std::move(*j);
    }
    return r;
  }
}

// Once url is set, account() returns it after loading the directory, without sending newAccount.
void Client::useAccount(std::string url) { kid_ = std::move(url); }

base::Result<std::string> Client::account() {
  // The directory is loaded even when kid_ is already known, because newOrder relies on this call
  // having filled newOrder_ and profiles_.
  if (auto d = loadDirectory(); !d) {
    return base::fail(d.error());
  }
  if (!kid_.empty()) {
    return kid_;
  }
  // Agreement to the terms is always sent; a configured contact becomes a single mailto: entry.
  base::SortedJson payload{{"termsOfServiceAgreed", true}};
  if (!opt_.contact.empty()) {
    payload["contact"] = base::SortedJson::array({"mailto:" + opt_.contact});
  }
  if (!opt_.eabKeyId.empty()) {
    auto eab = externalAccountBinding(key_, opt_.eabKeyId, opt_.eabHmacKey, newAccount_);
    if (!eab) {
      return base::fail(eab.error());
    }
    payload["externalAccountBinding"] = std::move(*eab);
  }
  auto r = post(newAccount_, base::encodeJSON(payload));
  if (!r) {
    return base::fail(r.error().wrap("ACME account"));
  }
  if (r->location.empty()) {
    return base::fail(base::Error::external("ACME account: no Location in the reply"));
  }
  // The Location header is the account URL, and it becomes kid_ for every later signature.
  kid_ = r->location;
  return kid_;
}

base::Result<void> Client::updateContact() {
  auto url = account();
  if (!url) {
    return base::fail(url.error());
  }
  // With no contact configured, an empty array is sent rather than leaving the member out.
  base::SortedJson contact = base::SortedJson::array();
  if (!opt_.contact.empty()) {
    contact.push_back("mailto:" + opt_.contact);
  }
  if (auto r = post(*url, base::encodeJSON(base::SortedJson{{"contact", contact}})); !r) {
    return base::fail(r.error().wrap("ACME account update"));
  }
  return {};
}

void Client::wait(std::optional<seconds> asked) {
  // The CA's Retry-After wins, within reason; otherwise a short pause.
  milliseconds d = asked ? std::chrono::duration_cast<milliseconds>(*asked) : milliseconds(500);
  opt_.sleep(std::clamp(d, milliseconds(100), milliseconds(60000)));
}

base::Result<base::SortedJson> Client::pollUntil(const std::string& url,
                                                 const std::vector<std::string>& waiting) {
  // steady_clock keeps wall-clock changes from stretching or cutting the limit. The deadline is
  // checked only after a reply, so a final request can start just before it.
  const auto deadline = std::chrono::steady_clock::now() + opt_.pollLimit;
  for (;;) {
    auto r = post(url, "");
    if (!r) {
      return base::fail(r.error());
    }
    const std::string status = stringAt(r->json, "status");
    // Any status outside waiting ends the poll, including "" when the reply has none.
    if (std::find(waiting.begin(), waiting.end(), status) == waiting.end()) {
      return r->json;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(base::Error::external(url + ": still " + status + " after " +
                                              std::to_string(opt_.pollLimit.count()) + " s"));
    }
    wait(retryAfter_);
  }
}

namespace {

// Missing fields become "" and authorisation entries that are not strings are dropped, so a
// partial reply still yields an Order.
Order orderFrom(const base::SortedJson& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = stringAt(j, "status");
  o.finalize = stringAt(j, "finalize");
  o.certificate = stringAt(j, "certificate");
  if (j.is_object() && j.contains("authorizations") && j["authorizations"].is_array()) {
    for (const auto& a : j["authorizations"]) {
      if (a.is_string()) {
        o.authorizations.push_back(a.get<std::string>());
      }
    }
  }
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    problemFrom(j["error"], &o.error);
  }
  return o;
}

}  // namespace

base::Result<Order> Client::newOrder(const std::vector<std::string>& names,
                                     std::string_view replaces) {
  if (auto a = account(); !a) {
    return base::fail(a.error());
  }
  base::SortedJson ids = base::SortedJson::array();
  for (const std::string& n : names) {
    // Each name becomes one dns identifier, in the order given.
    ids.push_back({{"type", "dns"}, {"value", n}});
  }
  base::SortedJson payload{{"identifiers", ids}};
  if (!opt_.profile.empty()) {
    // The profile is checked against profiles_ before any order is sent. For example, a directory
    // listing only classic with "90 days" yields "(it offers classic: 90 days)".
    if (std::find_if(profiles_.begin(), profiles_.end(),
                     [&](const auto& p) { return p.first == opt_.profile; }) == profiles_.end()) {
      std::string offered;
      for (const auto& [name, about] : profiles_) {
        offered += (offered.empty() ? "" : "; ") + name + (about.empty() ? "" : ": " + about);
      }
      return base::fail(base::Error::external(
          "ACME directory " + opt_.directoryUrl + " does not offer the profile \"" + opt_.profile +
          "\"" +
          (profiles_.empty() ? " (it offers no profiles)" : " (it offers " + offered + ")")));
    }
    payload["profile"] = opt_.profile;
  }
  if (!replaces.empty()) {
    payload["replaces"] = replaces;
  }
  auto r = post(newOrder_, base::encodeJSON(payload));
  if (!r) {
    return base::fail(r.error().wrap("ACME new order"));
  }
  // The Location header is the order's URL, which order, await and finalize use afterwards.
  if (r->location.empty()) {
    return base::fail(base::Error::external("ACME new order: no Location in the reply"));
  }
  return orderFrom(r->json, r->location);
}

base::Result<Order> Client::order(const std::string& url) {
  if (auto a = account(); !a) {
    return base::fail(a.error());
  }
  auto r = post(url, "");
  if (!r) {
    return base::fail(r.error().wrap("ACME order"));
  }
  return orderFrom(r->json, url);
}

base::Result<void> Client::authorize(const Order& order, ChallengeSink& sink) {
  // Every open authorisation's challenge file first, in one publication,
  // then the CA is told to look at those not yet answered.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> toAnswer, authzUrls, tokens;
  for (const std::string& authzUrl : order.authorizations) {
    auto authz = post(authzUrl, "");
    if (!authz) {
      return base::fail(authz.error().wrap("ACME authorization"));
    }
    const std::string status = stringAt(authz->json, "status");
    if (status == "valid") {
      continue;
    }
    if (status != "pending") {
      return base::fail(base::Error::external("ACME authorization " + authzUrl + " is " + status));
    }
    // Only the first http-01 challenge of each authorisation is used. files, tokens and authzUrls
    // gain one entry per non-valid authorisation; toAnswer can hold fewer.
    bool found = false;
    if (authz->json.contains("challenges") && authz->json["challenges"].is_array()) {
      for (const auto& ch : authz->json["challenges"]) {
        if (stringAt(ch, "type") == "http-01") {
          const std::string token = stringAt(ch, "token");
          files.emplace_back(token, keyAuthorization(token));
          tokens.push_back(token);
          // One answered before (an order taken up again after a restart)
          // is being validated already: its file is served, not answered
          // twice.
          if (stringAt(ch, "status") == "pending") {
            toAnswer.push_back(stringAt(ch, "url"));
          }
          authzUrls.push_back(authzUrl);
          found = true;
          break;
        }
      }
    }
    if (!found) {
      return base::fail(base::Error::external("ACME authorization " + authzUrl +
                                              ": the CA offers no http-01 challenge"));
    }
  }
  // When every authorisation is already valid, nothing is published, answered or withdrawn.
  if (files.empty()) {
    return {};
  }
  if (auto p = sink.publish(files); !p) {
    return base::fail(p.error().wrap("publishing the HTTP-01 challenge"));
  }
  // The destructor withdraws the tokens on every return after a successful publish, whether it is
  // an error or success; nothing is withdrawn if publish itself fails.
  struct Withdraw {
    ChallengeSink& sink;
    const std::vector<std::string>& tokens;
    ~Withdraw() { sink.withdraw(tokens); }
  } withdraw{sink, tokens};

  for (const std::string& url : toAnswer) {
    if (auto r = post(url, "{}"); !r) {
      return base::fail(r.error().wrap("ACME challenge"));
    }
  }
  for (const std::string& url : authzUrls) {
    // The authorisation is polled while it is pending; valid moves on, and any other final status
    // falls through to the error below.
    auto authz = pollUntil(url, {"pending"});
    if (!authz) {
      return base::fail(authz.error().wrap("ACME authorization"));
    }
    if (stringAt(*authz, "status") == "valid") {
      continue;
    }
    // The reason sits in the failed challenge's error member.
    problem_ = Problem{};
    // The first challenge that carries an error supplies the reason; when none does, the message
    // uses the authorisation's status instead.
    if (authz->contains("challenges") && (*authz)["challenges"].is_array()) {
      for (const auto& ch : (*authz)["challenges"]) {
        if (ch.contains("error") && ch["error"].is_object()) {
          problemFrom(ch["error"], &problem_);
          break;
        }
      }
    }
    std::string name =
        authz->contains("identifier") ? stringAt((*authz)["identifier"], "value") : std::string();
    return base::fail(base::Error::external("ACME validation of " + name + " failed: " +
                                            (problem_.type.empty() && problem_.detail.empty()
                                                 ? stringAt(*authz, "status")
                                                 : problemText(problem_))));
  }
  return {};
}

base::Result<Order> Client::await(const Order& order, const std::vector<std::string>& waiting) {
  // An order already past the waiting states is returned as given, without a request.
  if (std::find(waiting.begin(), waiting.end(), order.status) == waiting.end()) {
    return order;
  }
  auto j = pollUntil(order.url, waiting);
  if (!j) {
    return base::fail(j.error().wrap("ACME order"));
  }
  return orderFrom(*j, order.url);
}

base::Result<Order> Client::finalize(const Order& order, std::string_view csrDer) {
  // The DER CSR is sent base64url-encoded, and the reply is read as the order at order.url.
  auto r = post(order.finalize, base::encodeJSON(base::SortedJson{{"csr", base64url(csrDer)}}));
  if (!r) {
    return base::fail(r.error().wrap("ACME finalize"));
  }
  return orderFrom(r->json, order.url);
}

base::Result<std::string> Client::certificate(const Order& order) {
  // An order that is not valid fails here with its status and its error, if it has one, instead of
  // attempting a download.
  if (order.status != "valid" || order.certificate.empty()) {
    return base::fail(base::Error::external("ACME order " + order.url + " is " + order.status +
                                            (order.error.type.empty() && order.error.detail.empty()
                                                 ? ""
                                                 : ": " + problemText(order.error))));
  }
  // The Accept type makes post keep the raw body, which is returned as the chain.
  auto cert = post(order.certificate, "", "application/pem-certificate-chain");
  if (!cert) {
    return base::fail(cert.error().wrap("ACME certificate download"));
  }
  return std::move(cert->body);
}

base::Result<int> Client::deactivatePending(const Order& order) {
  int n = 0;
  // Each authorisation is fetched first and only pending ones are deactivated; on a failure, the
  // count of those already deactivated is not returned.
  for (const std::string& url : order.authorizations) {
    auto authz = post(url, "");
    if (!authz) {
      return base::fail(authz.error().wrap("ACME authorization"));
    }
    if (stringAt(authz->json, "status") != "pending") {
      continue;
    }
    if (auto r = post(url, R"({"status":"deactivated"})"); !r) {
      return base::fail(r.error().wrap("ACME deactivation"));
    }
    ++n;
  }
  return n;
}

}  // namespace acme
