#include "agent/certs/acme_manager.h"

#include <algorithm>

#include "base/text.h"

namespace agent::certs {

namespace {

Seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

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
    : settings_(std::move(settings)),
      store_(stateDir),
      installer_(nginx, certsDir, std::move(servedByRoute)),
      order_(nginx, settings_, stateDir, certsDir, installer_, std::move(hasRoute),
             [this] {
               base::MutexLock lock(mu_);
               return stopping_;
             }),
      orders_(settings_.ordersPerHour) {}

AcmeManager::~AcmeManager() { stop(); }

void AcmeManager::start() {
  {
    base::MutexLock lock(mu_);
    const Seconds now = nowSeconds();
    for (AcmeRecord& rec : store_.load()) {
      // A certificate belongs to the directory that issued it: another
      // directory configured now means a new certificate from that one.
      if (rec.directory != settings_.directoryUrl) {
        advance(rec, acme_event::Asked{settings_.directoryUrl}, now);
      }
      records_[rec.domain] = rec;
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
    const bool scheduled = due->state() == AcmeState::kValid;
    advance(*due, acme_event::Started{}, now);
    store_.save(*due);
    orders_.spend(now);
    busy_ = due->domain;
    AcmeRecord copy = *due;
    const int failuresBefore = copy.failures;
    const Seconds notAfterBefore = copy.notAfter;
    mu_.unlock();
    AcmeRecord after = order_.run(std::move(copy), scheduled);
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
    if (scheduled && after.state() == AcmeState::kValid && after.notAfter == it->second.notAfter) {
      orders_.refund();
    }
    if (base::startsWith(after.lastError, kValidationFailed) &&
        after.state() != AcmeState::kValid) {
      for (const std::string& n : after.names()) {
        failedValidations_.try_emplace(n, settings_.failedValidationsPerHour)
            .first->second.spend(nowSeconds());
      }
    }
    it->second = after;
    store_.save(after);
  }
  mu_.unlock();
}

AcmeManager::Answer AcmeManager::want(const Wish& wish) {
  Answer answer;
  {
    base::MutexLock lock(mu_);
    const Seconds now = nowSeconds();
    AcmeRecord& rec = records_[wish.domain];
    AcmeRecord wanted = rec;
    wanted.domain = wish.domain;
    wanted.altNames = wish.altNames;
    wanted.keyType = wish.keyType;
    const bool same = !rec.domain.empty() && sameNames(rec, wanted.names()) &&
                      rec.keyType == wish.keyType && rec.directory == settings_.directoryUrl;
    if (same && rec.state() == AcmeState::kValid && rec.notAfter > now) {
      answer.status = 200;
    } else if (!(same && busy_ == wish.domain)) {
      advance(wanted, acme_event::Asked{settings_.directoryUrl}, now);
      rec = wanted;
      store_.save(rec);
    }
    answer.view = recordView(rec);
  }
  wake_.notify_all();
  return answer;
}

bool AcmeManager::forget(const std::string& domain) {
  base::MutexLock lock(mu_);
  if (records_.erase(domain) == 0) {
    return false;
  }
  renewals_.erase(domain);
  store_.erase(domain);
  return true;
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
