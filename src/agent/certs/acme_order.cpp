#include "agent/certs/acme_order.h"

#include <cstring>
#include <optional>

#include "acme/client.h"
#include "agent/certs/acme_account.h"
#include "agent/certs/acme_challenges.h"
#include "agent/certs/acme_install.h"
#include "agent/nginx/actor.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fetch/helper.h"
#include "tls/certificate.h"

namespace agent::certs {

namespace {

Seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

// Takes the order's helper back from stopExchanges' reach at the end of
// its scope, before the helper itself ends.
struct Lent {
  AcmeOrder& order;
  ~Lent() { order.lend(nullptr); }
};

bool sameOrder(const AcmeInFlight& kept, const AcmeRecord& rec, const std::string& directory) {
  auto a = kept.names;
  auto b = rec.names();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b && kept.keyType == rec.keyType && kept.directory == directory;
}

constexpr std::string_view kAccountGone = "urn:ietf:params:acme:error:accountDoesNotExist";

// The CA's refusal of the identifier in "replaces" (RFC 9773 5): it holds a
// replacement already (alreadyReplaced), or finds the identifier wrong
// (malformed, said of the request that carried it).
bool refusesReplaces(const acme::Problem& p) {
  return p.type == "urn:ietf:params:acme:error:alreadyReplaced" ||
         p.type == "urn:ietf:params:acme:error:malformed";
}

}  // namespace

double jitter() {
  const std::string b = base::randomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return static_cast<double>(v) / 4294967296.0;
}

AcmeOrder::AcmeOrder(nginx::Nginx& nginx, const AcmeSettings& settings, std::string stateDir,
                     std::string certsDir, AcmeStore& store, AcmeInstaller& installer,
                     ChallengeRoutes routes, std::function<bool()> cancelled)
    : nginx_(nginx),
      settings_(settings),
      stateDir_(std::move(stateDir)),
      certsDir_(std::move(certsDir)),
      store_(store),
      installer_(installer),
      routes_(std::move(routes)),
      cancelled_(std::move(cancelled)) {}

base::Result<acme::Client> AcmeOrder::client(fetch::Helper& helper) {
  auto key = loadAccountKey(stateDir_, settings_.directoryUrl);
  if (!key) {
    return base::fail(key.error().wrap("ACME account key"));
  }
  acme::ClientOptions opts;
  opts.transport = [&helper](const fetch::Request& r) { return helper.request(r); };
  opts.directoryUrl = settings_.directoryUrl;
  opts.caFile = settings_.caFile;
  opts.contact = settings_.contact;
  opts.eabKeyId = settings_.eabKeyId;
  opts.eabHmacKey = settings_.eabHmacKey;
  opts.profile = settings_.profile;
  opts.cancelled = cancelled_;
  return acme::Client(std::move(opts), std::move(*key));
}

// The account kept for the directory is used as it is (its contact updated
// when the configured one changed); only without one is new-account posted,
// with the binding when configured.
base::Result<void> AcmeOrder::ensureAccount(acme::Client& client) {
  std::optional<AcmeAccount> kept = loadAccount(stateDir_, settings_.directoryUrl);
  if (kept) {
    client.useAccount(kept->url);
    if (kept->contact == settings_.contact) {
      return {};
    }
    if (auto r = client.updateContact(); !r) {
      if (client.lastProblem().type == kAccountGone) {
        forgetAccount(stateDir_, settings_.directoryUrl);
      }
      return r;
    }
    saveAccount(stateDir_, settings_.directoryUrl, {kept->url, settings_.contact});
    base::logLine("ACME 账户联系邮箱已更新: " +
                  (settings_.contact.empty() ? std::string("(无)") : settings_.contact));
    return {};
  }
  auto url = client.account();
  if (!url) {
    return base::fail(url.error());
  }
  saveAccount(stateDir_, settings_.directoryUrl, {*url, settings_.contact});
  return {};
}

// The renewal time by the CA's window for the certificate in place, when its
// directory offers renewalInfo: the time already chosen while it still lies
// inside the window, else a new one drawn inside it. The next attempt comes
// then, or when the CA asks to be asked again (renewalInfoRecheck) if that is
// sooner. Without an answer the renewal time already set stands (two thirds
// of the lifetime, or the last window's), asked about again within the hour,
// and an order that follows names no certificate it replaces.
Seconds AcmeOrder::renewalWindow(acme::Client& client, AcmeRecord* rec, Seconds now) {
  Seconds at = rec->renewAfter;
  std::optional<std::chrono::seconds> askAgain;
  std::string certId;
  auto chain = base::readFileIfExists(base::pathJoin(certsDir_, rec->domain + "/fullchain.pem"));
  auto id = chain && *chain ? acme::renewalCertId(**chain)
                            : base::Result<std::string>(base::fail(base::Error::invalid("")));
  if (id) {
    auto info = client.renewalInfo(*id);
    if (!client.renewalInfoUrl().empty()) {
      if (info) {
        // Only a CA that answered for this certificate is told an order
        // replaces it.
        certId = *id;
        const acme::RenewalWindow& w = info->window;
        if (at < w.start || at > w.end) {
          at = acme::renewalPick(w, now, jitter());
        }
        askAgain = acme::renewalInfoRecheck(info->retryAfter);
      } else {
        base::logLine("ACME 续期窗口查询失败 " + rec->domain + ": " + info.error().message());
        askAgain = std::chrono::hours(1);
      }
    }
  }
  const Seconds next = at <= now ? now : askAgain ? std::min(at, now + *askAgain) : at;
  advance(*rec, acme_event::Window{at, next, certId}, now);
  return at;
}

AcmeRecord AcmeOrder::failed(AcmeRecord rec, const base::Error& err,
                             std::optional<std::chrono::seconds> retryAfter, bool dropReplaces) {
  const Seconds now = nowSeconds();
  advance(rec,
          acme_event::Failed{err.message(), now + backoff(rec.failures + 1, jitter(), retryAfter),
                             dropReplaces},
          now);
  base::logLine("ACME 签发 " + rec.domain + " 失败（第 " + std::to_string(rec.failures) +
                " 次），" + base::rfc3339(rec.nextAttempt) + " 重试: " + rec.lastError);
  if (auto w = expiryWarning(rec, now)) {
    base::logLine("警告: " + *w);
  }
  return rec;
}

// Each step stands where a restart may find the order: pending (challenges
// to answer), ready (to finalize), processing (the CA still signing), valid
// (the chain to download). An order that became invalid is given up.
base::Result<std::string> AcmeOrder::drive(acme::Client& client, acme::Order order,
                                           const AcmeRecord& rec, const std::string& csr) {
  for (int step = 0; step < 8; ++step) {
    if (order.status == "pending") {
      NginxChallenges sink(nginx_, stateDir_, rec.names(), routes_);
      if (auto r = client.authorize(order, sink); !r) {
        return base::fail(r.error());
      }
      // Finalize only once the CA says the order is ready: it may take a
      // moment after the last authorisation became valid.
      auto next = client.await(order, {"pending"});
      if (!next) {
        return base::fail(next.error());
      }
      order = std::move(*next);
    } else if (order.status == "ready") {
      auto next = client.finalize(order, csr);
      if (!next) {
        return base::fail(next.error());
      }
      order = std::move(*next);
    } else if (order.status == "processing") {
      auto next = client.await(order, {"processing"});
      if (!next) {
        return base::fail(next.error());
      }
      order = std::move(*next);
    } else {
      // valid gives the chain; anything else is the order's failure.
      return client.certificate(order);
    }
  }
  return base::fail(base::Error::external("ACME order " + order.url + " is still " + order.status));
}

void AcmeOrder::abandon(acme::Client& client, const AcmeInFlight& kept) {
  if (kept.directory == settings_.directoryUrl && kept.chainPem.empty()) {
    auto account = ensureAccount(client);
    auto order =
        account ? client.order(kept.url) : base::Result<acme::Order>(base::fail(account.error()));
    auto n =
        order ? client.deactivatePending(*order) : base::Result<int>(base::fail(order.error()));
    if (!n) {
      base::logLine("ACME 放弃订单 " + kept.url +
                    "，未能撤销其待验证的授权: " + n.error().message());
    } else if (*n > 0) {
      base::logLine("ACME 放弃订单 " + kept.url + "，已撤销 " + std::to_string(*n) +
                    " 个待验证的授权");
    }
  }
  store_.eraseOrder(kept.domain);
}

void AcmeOrder::lend(fetch::Helper* helper) {
  base::MutexLock lock(helperMu_);
  helper_ = helper;
  if (helper_ && stopExchanges_) {
    helper_->interrupt();
  }
}

void AcmeOrder::stopExchanges(bool stop) {
  base::MutexLock lock(helperMu_);
  stopExchanges_ = stop;
  if (helper_ && stop) {
    helper_->interrupt();
  }
}

void AcmeOrder::clearLeftovers() { removeChallengeLeftovers(nginx_, stateDir_); }

void AcmeOrder::abandon(const std::string& domain) {
  std::optional<AcmeInFlight> kept = store_.loadOrder(domain);
  if (!kept) {
    store_.eraseOrder(domain);
    return;
  }
  fetch::Helper helper;
  lend(&helper);
  const Lent lent{*this};
  auto c = client(helper);
  if (!c) {
    store_.eraseOrder(domain);
    return;
  }
  abandon(*c, *kept);
}

void AcmeOrder::finished(const std::string& domain) { store_.eraseOrder(domain); }

AcmeOrder::Outcome AcmeOrder::run(AcmeRecord rec, bool scheduled) {
  const nginx::ChangeActor actor("acme", rec.domain);
  const Seconds started = nowSeconds();
  Outcome out;
  // The exchanges with the CA run in a helper process that ends with this
  // attempt, so libcurl and its TLS state never stay in the agent.
  fetch::Helper helper;
  lend(&helper);
  const Lent lent{*this};
  auto c = client(helper);
  if (!c) {
    out.record = failed(rec, c.error(), std::nullopt);
    return out;
  }
  acme::Client& client = *c;
  // Set once the CA refused the certificate named in "replaces": no later
  // order sends it again.
  bool replacesRefused = false;
  auto fail = [&](const base::Error& err, std::optional<std::chrono::seconds> retryAfter) {
    // An account the CA no longer knows is registered again next time.
    if (client.lastProblem().type == kAccountGone) {
      forgetAccount(stateDir_, settings_.directoryUrl);
    }
    out.record = failed(rec, err, retryAfter, replacesRefused);
    return out;
  };
  if (scheduled) {
    if (auto at = renewalWindow(client, &rec, started); at > started) {
      advance(rec, acme_event::PutOff{}, started);
      out.record = rec;
      return out;
    }
  }

  // An order kept for other names, key type or directory is not wanted any
  // more.
  std::optional<AcmeInFlight> kept = store_.loadOrder(rec.domain);
  if (kept && !sameOrder(*kept, rec, settings_.directoryUrl)) {
    abandon(client, *kept);
    kept.reset();
  }
  if (!kept || kept->chainPem.empty()) {
    if (auto a = ensureAccount(client); !a) {
      return fail(a.error(), client.lastRetryAfter());
    }
  }
  std::optional<acme::Order> order;
  if (kept && kept->chainPem.empty()) {
    auto o = client.order(kept->url);
    if (o && o->status != "invalid") {
      order = std::move(*o);
    } else if (!o && ((client.lastProblem().type.empty() && client.lastProblem().status == 0) ||
                      client.lastProblem().type == kAccountGone)) {
      // Not answered (the network, the stop), or by an account to register
      // again: the order stays kept.
      return fail(o.error(), std::nullopt);
    } else {
      // The CA has given it up (expired, invalid, unknown): a new one.
      base::logLine("ACME 订单 " + kept->url +
                    " 无法继续，重新下单: " + (o ? std::string("invalid") : o.error().message()));
      abandon(client, *kept);
      kept.reset();
    }
  }
  if (!kept) {
    AcmeInFlight placing;
    placing.domain = rec.domain;
    placing.names = rec.names();
    placing.keyType = rec.keyType;
    placing.directory = settings_.directoryUrl;
    placing.placed = started;
    acme::KeyType type = acme::KeyType::kEc256;
    acme::parseKeyType(rec.keyType, &type);
    // The key and its request first: a name no certificate can carry fails
    // here, before the CA is asked for anything.
    auto keyPem = acme::generateKeyPem(type);
    if (!keyPem) {
      return fail(keyPem.error(), std::nullopt);
    }
    if (auto csr = acme::makeCsr(*keyPem, placing.names); !csr) {
      return fail(csr.error(), std::nullopt);
    }
    out.placed = true;
    auto o = client.newOrder(placing.names, rec.replaces());
    if (!o && !rec.replaces().empty() && refusesReplaces(client.lastProblem())) {
      // The CA holds a replacement of that certificate already, or does not
      // take it as one: the order goes again once without naming it, and
      // no later one names it (a renewal must not be locked out by it).
      base::logLine("ACME 续期 " + rec.domain +
                    " 的 replaces 被拒绝，改为不带 replaces 重新下单: " + o.error().message());
      replacesRefused = true;
      o = client.newOrder(placing.names);
    }
    if (!o) {
      return fail(o.error(), client.lastRetryAfter());
    }
    placing.url = o->url;
    placing.keyPem = std::move(*keyPem);
    store_.saveOrder(placing);
    kept = std::move(placing);
    order = std::move(*o);
  }
  if (kept->chainPem.empty()) {
    auto csr = acme::makeCsr(kept->keyPem, kept->names);
    if (!csr) {
      abandon(client, *kept);
      return fail(csr.error(), std::nullopt);
    }
    auto chain = drive(client, *order, rec, *csr);
    if (!chain) {
      // A validation that failed, or an order the CA gave up, ends it; any
      // other failure (the network, the stop, an order still processing)
      // leaves it to be taken up again.
      const std::optional<std::chrono::seconds> retryAfter = client.lastRetryAfter();
      const acme::Problem problem = client.lastProblem();
      bool over = base::startsWith(chain.error().message(), kValidationFailed);
      if (!over && problem.type != kAccountGone) {
        auto now = client.order(kept->url);
        over = now && now->status == "invalid";
      }
      if (over) {
        abandon(client, *kept);
      }
      if (problem.type == kAccountGone) {
        forgetAccount(stateDir_, settings_.directoryUrl);
      }
      return fail(chain.error(), retryAfter);
    }
    if (auto notAfter = tls::certificateNotAfter(*chain); !notAfter) {
      abandon(client, *kept);
      return fail(notAfter.error().wrap("ACME certificate"), std::nullopt);
    }
    // Kept before it is installed: an install that fails is tried again
    // with this certificate, not with a new order.
    kept->chainPem = std::move(*chain);
    store_.saveOrder(*kept);
  }
  auto notAfter = tls::certificateNotAfter(kept->chainPem);
  if (!notAfter) {
    store_.eraseOrder(rec.domain);
    return fail(notAfter.error().wrap("ACME certificate"), std::nullopt);
  }
  if (auto r = installer_.install(rec.domain, kept->chainPem, kept->keyPem); !r) {
    return fail(r.error().wrap("installing the certificate"), std::nullopt);
  }
  out.issued = true;
  const Seconds done = nowSeconds();
  advance(rec, acme_event::Issued{*notAfter, renewalTime(done, *notAfter), settings_.directoryUrl},
          done);
  // The CA's window for the new certificate, where it offers one, from the
  // start: its Retry-After (or six hours) sets when to look at it again.
  renewalWindow(client, &rec, done);
  base::logLine("ACME 证书已签发: " + rec.domain + "，有效期至 " + base::rfc3339(*notAfter));
  out.record = rec;
  return out;
}

}  // namespace agent::certs
