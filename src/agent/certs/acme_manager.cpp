#include "agent/certs/acme_manager.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "acme/client.h"
#include "agent/config.h"
#include "agent/nginx/actor.h"
#include "agent/nginx/change.h"
#include "agent/nginx/nginx.h"
#include "agent/routes/basic_auth.h"
#include "agent/routes/route_render.h"
#include "base/crypto.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "fetch/helper.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"
#include "tls/certificate.h"

namespace agent::certs {

namespace {

constexpr std::string_view kValidationFailed = "ACME validation of ";

Seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

double jitter() {
  const std::string b = base::randomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return static_cast<double>(v) / 4294967296.0;
}

// Tokens come from the CA and become file names: only the base64url
// alphabet, so none can climb out of the challenge directory.
bool validToken(std::string_view token) {
  return !token.empty() && token.size() <= 128 &&
         token.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// The challenge-only server of a domain without a route; its file name is
// outside the routes' "zentrop-" prefix, so no listing takes it for a route.
std::string challengeServer(std::string_view domain, std::string_view challengeDir) {
  std::string out(kManagedMarker);
  out.append("server {\n    listen 80;\n    server_name ").append(domain).append(";\n");
  out.append("    location ^~ /.well-known/acme-challenge/ {\n        alias ");
  out.append(challengeDir).append("/;\n        default_type text/plain;\n    }\n");
  out.append("    location / {\n        return 404;\n    }\n}\n");
  return out;
}

// Serves challenge files through nginx: each publication and withdrawal is
// one change; a domain without a route gets a server of its own for the
// length of the order.
class NginxChallenges : public acme::ChallengeSink {
 public:
  NginxChallenges(nginx::Nginx& nginx, std::string stateDir, std::string domain, bool ownServer)
      : nginx_(nginx),
        stateDir_(std::move(stateDir)),
        dir_(acmeChallengeDir(stateDir_)),
        domain_(std::move(domain)),
        ownServer_(ownServer) {}

  base::Result<void> publish(
      const std::vector<std::pair<std::string, std::string>>& files) override {
    auto dump = nginx_.dump();
    group_ = dump ? nginxWorkerGroup(*dump) : "";
    if (auto r = fsutil::MkdirAll(dir_, 0750); !r) {
      return r;
    }
    for (const std::string& p : {stateDir_, dir_}) {
      if (auto r = shareWithGroup(p, group_); !r) {
        return r;
      }
    }
    if (ownServer_) {
      auto conf = nginx_.confDir().resolve();
      if (!conf) {
        return base::fail(conf.error());
      }
      serverFile_ = base::pathJoin(*conf, "zentropagent-acme-" + domain_ + ".conf");
    }
    nginx::Change change(nginx_);
    for (const auto& [token, keyAuth] : files) {
      if (!validToken(token)) {
        return base::fail(base::Error::external("ACME challenge token " + token + " refused"));
      }
      if (auto r = change.write(base::pathJoin(dir_, token), keyAuth, 0640, group_); !r) {
        return r;
      }
    }
    if (serverFile_.empty()) {
      change.commit();
      return {};
    }
    if (auto r = change.write(serverFile_, challengeServer(domain_, dir_), 0644); !r) {
      return r;
    }
    return change.apply();
  }

  void withdraw(const std::vector<std::string>& tokens) override {
    nginx::Change change(nginx_);
    for (const std::string& token : tokens) {
      if (validToken(token)) {
        if (auto r = change.remove(base::pathJoin(dir_, token)); !r) {
          base::logLine("删除 ACME 验证文件失败: " + r.error().message());
        }
      }
    }
    if (serverFile_.empty()) {
      change.commit();
      return;
    }
    if (auto r = change.remove(serverFile_); !r) {
      base::logLine("删除 ACME 验证站点失败: " + r.error().message());
    }
    if (auto r = change.apply(); !r) {
      base::logLine("删除 ACME 验证站点失败: " + r.error().message());
    }
  }

 private:
  nginx::Nginx& nginx_;
  const std::string stateDir_;
  const std::string dir_;
  const std::string domain_;
  const bool ownServer_;
  std::string group_;
  std::string serverFile_;
};

// The account key of a directory, made on first use (P-256, 0600).
base::Result<acme::AccountKey> accountKey(const std::string& stateDir, const std::string& url) {
  const std::string path = base::pathJoin(
      stateDir, "acme/accounts/" + base::hexLower(base::sha256(url)).substr(0, 32) + ".pem");
  auto text = base::readFileIfExists(path);
  if (!text) {
    return base::fail(text.error());
  }
  if (*text) {
    return acme::AccountKey::fromPem(**text);
  }
  auto key = acme::AccountKey::generate();
  if (!key) {
    return key;
  }
  auto pem = key->pem();
  if (!pem) {
    return base::fail(pem.error());
  }
  if (auto r = fsutil::MkdirAll(base::pathDir(path), 0700); !r) {
    return base::fail(r.error());
  }
  if (auto r = fsutil::atomicWrite(path, *pem, 0600); !r) {
    return base::fail(r.error());
  }
  return key;
}

bool sameNames(const AcmeRecord& r, const std::vector<std::string>& names) {
  auto a = r.names();
  auto b = names;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

AcmeManager::AcmeManager(nginx::Nginx& nginx, AcmeSettings settings, std::string stateDir,
                         std::string certsDir, ServedByRoute servedByRoute, HasRoute hasRoute)
    : nginx_(nginx),
      settings_(std::move(settings)),
      stateDir_(std::move(stateDir)),
      certsDir_(std::move(certsDir)),
      servedByRoute_(std::move(servedByRoute)),
      hasRoute_(std::move(hasRoute)),
      orders_(settings_.ordersPerHour) {}

AcmeManager::~AcmeManager() { stop(); }

std::string AcmeManager::recordPath(const std::string& domain) const {
  return base::pathJoin(stateDir_, "acme/certs/" + domain + ".json");
}

void AcmeManager::save(const AcmeRecord& rec) {
  const std::string path = recordPath(rec.domain);
  auto r = fsutil::MkdirAll(base::pathDir(path), 0700);
  if (r) {
    r = fsutil::atomicWrite(path, recordToJson(rec).dump() + "\n", 0600);
  }
  if (!r) {
    base::logLine("保存 ACME 证书状态失败: " + r.error().message());
  }
}

void AcmeManager::start() {
  const std::string dir = base::pathJoin(stateDir_, "acme/certs");
  {
    base::MutexLock lock(mu_);
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    const Seconds now = nowSeconds();
    while (d) {
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        break;
      }
      std::string_view name = e->d_name;
      if (!name.ends_with(".json")) {
        continue;
      }
      auto text = base::readFile(base::pathJoin(dir, std::string(name)));
      auto rec = text ? recordFromJson(*text) : base::Result<AcmeRecord>(base::fail(text.error()));
      if (!rec) {
        base::logLine("读取 ACME 证书状态失败: " + rec.error().message());
        continue;
      }
      // A certificate belongs to the directory that issued it: another
      // directory configured now means a new certificate from that one.
      if (rec->directory != settings_.directoryUrl) {
        rec->directory = settings_.directoryUrl;
        rec->state = rec->state == "valid" ? "renewing" : rec->state;
        rec->nextAttempt = now;
        rec->failures = 0;
        rec->replaces.clear();
      }
      records_[rec->domain] = *rec;
    }
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void AcmeManager::stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void AcmeManager::run() {
  // mu_ itself is the lock the condition variable releases while it waits,
  // so the analysis sees it held throughout except around the order.
  mu_.lock();
  while (!stopping_) {
    const Seconds now = nowSeconds();
    Seconds earliest = now + std::chrono::hours(1);
    AcmeRecord* due = nullptr;
    for (auto& [domain, rec] : records_) {
      // The CA's limits, kept before it has to enforce them.
      for (const std::string& n : rec.names()) {
        auto it = failedValidations_.try_emplace(n, settings_.failedValidationsPerHour).first;
        rec.nextAttempt = std::max(rec.nextAttempt, it->second.nextAllowed(now));
      }
      if (rec.nextAttempt <= now && (due == nullptr || rec.nextAttempt < due->nextAttempt)) {
        due = &rec;
      }
      earliest = std::min(earliest, rec.nextAttempt);
    }
    if (due != nullptr) {
      const Seconds allowed = orders_.nextAllowed(now);
      if (allowed > now) {
        earliest = allowed;
        due = nullptr;
      }
    }
    if (due == nullptr) {
      wake_.wait_until(mu_, std::max(earliest, now + std::chrono::seconds(1)));
      continue;
    }
    const bool scheduled = due->state == "valid";
    if (scheduled) {
      due->state = "renewing";
    }
    due->lastAttempt = now;
    save(*due);
    orders_.spend(now);
    busy_ = due->domain;
    AcmeRecord copy = *due;
    const int failuresBefore = copy.failures;
    const Seconds notAfterBefore = copy.notAfter;
    mu_.unlock();
    AcmeRecord after = attempt(std::move(copy), scheduled);
    // The order's garbage (replies, JSON, keys) lies freed in this thread's
    // arena: its pages go back to the system now.
    ::malloc_trim(0);
    mu_.lock();
    busy_.clear();
    // An order cut short by the stop is not a failure: the record stays as
    // saved before it, and the next start takes it up again.
    if (stopping_) {
      break;
    }
    auto it = records_.find(after.domain);
    if (it != records_.end()) {
      auto& [renewed, failed] = renewals_[after.domain];
      if (after.failures > failuresBefore) {
        ++failed;
      } else if (after.failures == 0 && after.notAfter != notAfterBefore) {
        ++renewed;
      }
    }
    // Removed, or asked for other names, while the order ran: the newer
    // wish stands.
    if (it == records_.end() || !sameNames(it->second, after.names()) ||
        it->second.keyType != after.keyType) {
      continue;
    }
    // A look at the CA's renewal window that put the order off ordered
    // nothing.
    if (scheduled && after.state == "valid" && after.notAfter == it->second.notAfter) {
      orders_.refund();
    }
    if (base::startsWith(after.lastError, kValidationFailed) && after.state != "valid") {
      for (const std::string& n : after.names()) {
        failedValidations_.try_emplace(n, settings_.failedValidationsPerHour)
            .first->second.spend(nowSeconds());
      }
    }
    it->second = after;
    save(after);
  }
  mu_.unlock();
}

// The renewal time by the CA's window for the certificate in place, when its
// directory offers renewalInfo: the time already chosen while it still lies
// inside the window, else a new one drawn inside it. The next attempt comes
// then, or when the CA asks to be asked again (Retry-After, six hours without
// one) if that is sooner. Without an answer the renewal time already set
// stands (two thirds of the lifetime, or the last window's), asked about again
// within the hour. Also sets rec->replaces when the CA knows renewals.
Seconds AcmeManager::renewalWindow(acme::Client& client, AcmeRecord* rec, Seconds now) {
  Seconds at = rec->renewAfter;
  std::optional<std::chrono::seconds> askAgain;
  auto chain = base::readFileIfExists(base::pathJoin(certsDir_, rec->domain + "/fullchain.pem"));
  auto id = chain && *chain ? acme::renewalCertId(**chain)
                            : base::Result<std::string>(base::fail(base::Error::invalid("")));
  if (id) {
    auto info = client.renewalInfo(*id);
    if (!client.renewalInfoUrl().empty()) {
      rec->replaces = *id;
      if (info) {
        const acme::RenewalWindow& w = info->window;
        if (at < w.start || at > w.end) {
          at = acme::renewalPick(w, now, jitter());
        }
        askAgain = info->retryAfter.value_or(std::chrono::hours(6));
      } else {
        base::logLine("ACME 续期窗口查询失败 " + rec->domain + ": " + info.error().message());
        askAgain = std::chrono::hours(1);
      }
    }
  }
  rec->renewAfter = at;
  rec->nextAttempt = at <= now ? now : askAgain ? std::min(at, now + *askAgain) : at;
  return at;
}

AcmeRecord AcmeManager::attempt(AcmeRecord rec, bool scheduled) {
  const nginx::ChangeActor actor("acme", rec.domain);
  const Seconds started = nowSeconds();
  auto fail = [&](const base::Error& err, std::optional<std::chrono::seconds> retryAfter) {
    rec.failures++;
    rec.lastError = err.message();
    const bool stillValid = rec.notAfter > started;
    rec.state = stillValid ? "renewing" : "failed";
    rec.nextAttempt = started + backoff(rec.failures, jitter(), retryAfter);
    base::logLine("ACME 签发 " + rec.domain + " 失败（第 " + std::to_string(rec.failures) +
                  " 次），" + base::rfc3339(rec.nextAttempt) + " 重试: " + rec.lastError);
    if (auto w = expiryWarning(rec, started)) {
      base::logLine("警告: " + *w);
    }
    return rec;
  };
  auto key = accountKey(stateDir_, settings_.directoryUrl);
  if (!key) {
    return fail(key.error().wrap("ACME account key"), std::nullopt);
  }
  acme::KeyType type = acme::KeyType::kEc256;
  acme::parseKeyType(rec.keyType, &type);
  // The exchanges with the CA run in a helper process that ends with this
  // attempt, so libcurl and its TLS state never stay in the agent.
  fetch::Helper helper;
  acme::ClientOptions opts;
  opts.transport = [&helper](const fetch::Request& r) { return helper.request(r); };
  opts.directoryUrl = settings_.directoryUrl;
  opts.caFile = settings_.caFile;
  opts.contact = settings_.contact;
  opts.eabKeyId = settings_.eabKeyId;
  opts.eabHmacKey = settings_.eabHmacKey;
  opts.profile = settings_.profile;
  opts.cancelled = [this] {
    base::MutexLock lock(mu_);
    return stopping_;
  };
  acme::Client client(std::move(opts), std::move(*key));
  if (scheduled) {
    rec.replaces.clear();
    if (auto at = renewalWindow(client, &rec, started); at > started) {
      rec.state = "valid";
      return rec;
    }
  }
  NginxChallenges sink(nginx_, stateDir_, rec.domain, !hasRoute_(rec.domain));
  auto issued = client.issue(rec.names(), type, sink, rec.replaces);
  if (!issued) {
    return fail(issued.error(), client.lastRetryAfter());
  }
  auto notAfter = tls::certificateNotAfter(issued->fullchainPem);
  if (!notAfter) {
    return fail(notAfter.error().wrap("ACME certificate"), std::nullopt);
  }
  if (auto r = install(rec.domain, issued->fullchainPem, issued->keyPem); !r) {
    return fail(r.error().wrap("installing the certificate"), std::nullopt);
  }
  const Seconds done = nowSeconds();
  rec.state = "valid";
  rec.failures = 0;
  rec.lastError.clear();
  rec.replaces.clear();
  rec.notAfter = *notAfter;
  rec.renewAfter = renewalTime(done, *notAfter);
  rec.nextAttempt = rec.renewAfter;
  rec.directory = settings_.directoryUrl;
  // The CA's window for the new certificate, where it offers one, from the
  // start: its Retry-After (or six hours) sets when to look at it again.
  renewalWindow(client, &rec, done);
  rec.replaces.clear();
  base::logLine("ACME 证书已签发: " + rec.domain + "，有效期至 " + base::rfc3339(*notAfter));
  return rec;
}

// As an upload: a directory a route serves changes through nginx (tested,
// served at once, put back when refused); any other is written and kept
// without nginx, through a change all the same so that its commit tells the
// audit trail.
base::Result<void> AcmeManager::install(const std::string& domain, const std::string& chain,
                                        const std::string& key) {
  const std::string dir = base::pathJoin(certsDir_, domain);
  if (auto r = fsutil::MkdirAll(dir, 0700); !r) {
    return r;
  }
  const std::string chainPath = base::pathJoin(dir, "fullchain.pem");
  const std::string keyPath = base::pathJoin(dir, "privkey.pem");
  nginx::Change change(nginx_);
  if (servedByRoute_(dir)) {
    for (auto r : {change.write(keyPath, key, 0600), change.write(chainPath, chain, 0600)}) {
      if (!r) {
        return r;
      }
    }
    return change.apply();
  }
  for (auto r : {change.write(keyPath, key, 0600), change.write(chainPath, chain, 0600)}) {
    if (!r) {
      return r;
    }
  }
  change.commit();
  return {};
}

api::RouteTable AcmeManager::routes() {
  return {
      {"POST", "/api/v1/certs/acme", 65536, [this](const auto& r) { return post(r); }},
      {"DELETE", "/api/v1/certs/{domain}/acme", 0, [this](const auto& r) { return remove(r); }},
  };
}

api::Reply AcmeManager::post(const api::Request& req) {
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
  std::vector<std::string> alts;
  for (const std::string& a : altNames) {
    const std::string n = base::normalizeDomain(a);
    if (!base::validDomain(n)) {
      return api::errorReply(400, "invalid alt_names: " + a);
    }
    if (n != d && std::find(alts.begin(), alts.end(), n) == alts.end()) {
      alts.push_back(n);
    }
  }
  if (alts.size() > 99) {
    return api::errorReply(400, "invalid alt_names: at most 99");
  }
  if (keyType.empty()) {
    keyType = "ec256";
  }
  if (acme::KeyType t; !acme::parseKeyType(keyType, &t)) {
    return api::errorReply(400, "invalid key_type: ec256 or rsa2048");
  }

  base::Json reply;
  int status = 202;
  {
    base::MutexLock lock(mu_);
    const Seconds now = nowSeconds();
    AcmeRecord& rec = records_[d];
    AcmeRecord wanted = rec;
    wanted.domain = d;
    wanted.altNames = alts;
    wanted.keyType = keyType;
    const bool same = !rec.domain.empty() && sameNames(rec, wanted.names()) &&
                      rec.keyType == keyType && rec.directory == settings_.directoryUrl;
    if (same && rec.state == "valid" && rec.notAfter > now) {
      status = 200;
    } else if (!(same && busy_ == d)) {
      wanted.directory = settings_.directoryUrl;
      wanted.state = wanted.notAfter > now ? "renewing" : "pending";
      wanted.nextAttempt = now;
      wanted.failures = 0;
      wanted.replaces.clear();
      rec = wanted;
      save(rec);
    }
    reply = recordView(rec);
  }
  wake_.notify_all();
  reply["domain"] = d;
  // A map reply: keys in byte order.
  return api::writeJSON(status, base::SortedJson::parse(reply.dump()));
}

api::Reply AcmeManager::remove(const api::Request& req) {
  const std::string d = base::normalizeDomain(std::string(req.param("domain")));
  {
    base::MutexLock lock(mu_);
    if (records_.erase(d) == 0) {
      return api::errorReply(404, "not managed by ACME: " + d);
    }
    renewals_.erase(d);
    if (::unlink(recordPath(d).c_str()) != 0 && errno != ENOENT) {
      base::logLine("删除 ACME 证书状态失败: " +
                    base::errnoError("unlink", recordPath(d), errno).message());
    }
  }
  base::Json reply = base::Json::object();
  reply["domain"] = d;
  reply["ok"] = true;
  return api::writeJSON(200, reply);
}

std::optional<base::Json> AcmeManager::view(const std::string& domain) {
  base::MutexLock lock(mu_);
  auto it = records_.find(domain);
  if (it == records_.end()) {
    return std::nullopt;
  }
  return recordView(it->second);
}

std::vector<std::string> AcmeManager::warnings() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  const Seconds now = nowSeconds();
  for (const auto& [d, rec] : records_) {
    if (auto w = expiryWarning(rec, now)) {
      out.push_back(std::move(*w));
    }
  }
  return out;
}

std::vector<AcmeManager::Renewals> AcmeManager::renewals() {
  base::MutexLock lock(mu_);
  std::vector<Renewals> out;
  out.reserve(records_.size());
  for (const auto& [d, rec] : records_) {
    auto it = renewals_.find(d);
    out.push_back({d, it == renewals_.end() ? 0 : it->second.first,
                   it == renewals_.end() ? 0 : it->second.second});
  }
  return out;
}

std::vector<std::string> AcmeManager::domains() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [d, rec] : records_) {
    out.push_back(d);
  }
  return out;
}

}  // namespace agent::certs
