#include "agent/certs/acme_order.h"

#include <cstring>
#include <optional>

#include "acme/client.h"
#include "agent/certs/acme_account.h"
#include "agent/certs/acme_challenges.h"
#include "agent/certs/acme_install.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "tls/certificate.h"

namespace agent::certs {

namespace {

Seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

}  // namespace

double jitter() {
  const std::string b = base::randomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return static_cast<double>(v) / 4294967296.0;
}

AcmeOrder::AcmeOrder(nginx::Nginx& nginx, const AcmeSettings& settings, std::string stateDir,
                     std::string certsDir, AcmeInstaller& installer, HasRoute hasRoute,
                     std::function<bool()> cancelled)
    : nginx_(nginx),
      settings_(settings),
      stateDir_(std::move(stateDir)),
      certsDir_(std::move(certsDir)),
      installer_(installer),
      hasRoute_(std::move(hasRoute)),
      cancelled_(std::move(cancelled)) {}

// The renewal time by the CA's window for the certificate in place, when its
// directory offers renewalInfo: the time already chosen while it still lies
// inside the window, else a new one drawn inside it. The next attempt comes
// then, or when the CA asks to be asked again (Retry-After, six hours without
// one) if that is sooner. Without an answer the renewal time already set
// stands (two thirds of the lifetime, or the last window's), asked about again
// within the hour.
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
      certId = *id;
      if (info) {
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
                             std::optional<std::chrono::seconds> retryAfter) {
  const Seconds now = nowSeconds();
  advance(rec,
          acme_event::Failed{err.message(), now + backoff(rec.failures + 1, jitter(), retryAfter)},
          now);
  base::logLine("ACME 签发 " + rec.domain + " 失败（第 " + std::to_string(rec.failures) +
                " 次），" + base::rfc3339(rec.nextAttempt) + " 重试: " + rec.lastError);
  if (auto w = expiryWarning(rec, now)) {
    base::logLine("警告: " + *w);
  }
  return rec;
}

AcmeRecord AcmeOrder::run(AcmeRecord rec, bool scheduled) {
  const Seconds started = nowSeconds();
  auto fail = [&](const base::Error& err, std::optional<std::chrono::seconds> retryAfter) {
    return failed(rec, err, retryAfter);
  };
  auto key = loadAccountKey(stateDir_, settings_.directoryUrl);
  if (!key) {
    return fail(key.error().wrap("ACME account key"), std::nullopt);
  }
  acme::KeyType type = acme::KeyType::kEc256;
  acme::parseKeyType(rec.keyType, &type);
  acme::ClientOptions opts;
  opts.directoryUrl = settings_.directoryUrl;
  opts.caFile = settings_.caFile;
  opts.contact = settings_.contact;
  opts.eabKeyId = settings_.eabKeyId;
  opts.eabHmacKey = settings_.eabHmacKey;
  opts.profile = settings_.profile;
  opts.cancelled = cancelled_;
  acme::Client client(std::move(opts), std::move(*key));
  if (scheduled) {
    if (auto at = renewalWindow(client, &rec, started); at > started) {
      advance(rec, acme_event::PutOff{}, started);
      return rec;
    }
  }
  NginxChallenges sink(nginx_, stateDir_, rec.domain, !hasRoute_(rec.domain));
  auto issued = client.issue(rec.names(), type, sink, rec.replaces());
  if (!issued) {
    return fail(issued.error(), client.lastRetryAfter());
  }
  auto notAfter = tls::certificateNotAfter(issued->fullchainPem);
  if (!notAfter) {
    return fail(notAfter.error().wrap("ACME certificate"), std::nullopt);
  }
  if (auto r = installer_.install(rec.domain, issued->fullchainPem, issued->keyPem); !r) {
    return fail(r.error().wrap("installing the certificate"), std::nullopt);
  }
  const Seconds done = nowSeconds();
  advance(rec, acme_event::Issued{*notAfter, renewalTime(done, *notAfter), settings_.directoryUrl},
          done);
  // The CA's window for the new certificate, where it offers one, from the
  // start: its Retry-After (or six hours) sets when to look at it again.
  renewalWindow(client, &rec, done);
  base::logLine("ACME 证书已签发: " + rec.domain + "，有效期至 " + base::rfc3339(*notAfter));
  return rec;
}

}  // namespace agent::certs
