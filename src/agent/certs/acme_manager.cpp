#include "agent/certs/acme_manager.h"

#include <malloc.h>

#include <algorithm>

#include "base/log.h"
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
                         std::string certsDir, ServedByRoute servedByRoute, ChallengeRoutes routes)
    : settings_(std::move(settings)),
      store_(stateDir),
      installer_(nginx, certsDir, std::move(servedByRoute)),
      order_(nginx, settings_, stateDir, certsDir, store_, installer_, std::move(routes),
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
    const AcmeBudgets budgets = store_.loadBudgets();
    orders_.restore(budgets.orders);
    for (const auto& [name, events] : budgets.failedValidations) {
      failedValidations_.try_emplace(name, settings_.failedValidationsPerHour)
          .first->second.restore(events);
    }
    stopping_ = false;
  }
  order_.stopExchanges(false);
  thread_ = std::thread([this] { run(); });
}

void AcmeManager::stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // An exchange with the CA under way ends now, not at its timeout: the
  // order then withdraws what it published and stays kept for the next
  // start.
  order_.stopExchanges(true);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void AcmeManager::run() {
  // What an order cut short by the last stop or a kill left published goes
  // before any order runs.
  try {
    order_.clearLeftovers();
  } catch (const std::exception& e) {
    base::logLine(std::string("删除遗留的 ACME 验证文件出错: ") + e.what());
  }
  // Nothing thrown ends the scheduler: a turn that throws is logged, and the
  // next one comes after a pause.
  for (;;) {
    try {
      if (!turn()) {
        return;
      }
      continue;
    } catch (const std::exception& e) {
      base::logLine(std::string("ACME 调度出错，一分钟后继续: ") + e.what());
    } catch (...) {
      base::logLine("ACME 调度出错，一分钟后继续");
    }
    base::MutexLock lock(mu_);
    if (!stopping_) {
      wake_.wait_for(mu_, std::chrono::minutes(1));
    }
  }
}

std::optional<AcmeManager::Turn> AcmeManager::nextDue() {
  base::MutexLock lock(mu_);
  while (!stopping_ && orphansChecked_) {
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
      if (const Seconds allowed = orders_.nextAllowed(now); allowed > now) {
        // Held back by the orders budget: the listing shows when.
        for (auto& [domain, rec] : records_) {
          rec.nextAttempt = std::max(rec.nextAttempt, allowed);
        }
        earliest = allowed;
        due = nullptr;
      }
    }
    if (due == nullptr) {
      wake_.wait_until(mu_, std::max(earliest, now + std::chrono::seconds(1)));
      continue;
    }
    Turn turn{*due, due->state() == AcmeState::kValid};
    advance(turn.record, acme_event::Started{}, now);
    *due = turn.record;
    store_.save(*due);
    orders_.spend(now);
    saveBudgets(now);
    busy_ = due->domain;
    return turn;
  }
  return std::nullopt;
}

AcmeOrder::Outcome AcmeManager::runOrder(const Turn& turn) {
  try {
    return order_.run(turn.record, turn.scheduled);
  } catch (const std::exception& e) {
    return {
        order_.failed(turn.record, base::Error::internal(std::string("ACME order: ") + e.what()),
                      std::nullopt),
        true};
  } catch (...) {
    return {order_.failed(turn.record, base::Error::internal("ACME order: unknown exception"),
                          std::nullopt),
            true};
  }
}

void AcmeManager::abandonOrphans() {
  std::vector<std::string> orphans;
  {
    base::MutexLock lock(mu_);
    if (!orphansChecked_) {
      orphansChecked_ = true;
      for (const std::string& d : store_.orderDomains()) {
        if (!records_.contains(d)) {
          orphans.push_back(d);
        }
      }
    }
  }
  for (const std::string& d : orphans) {
    order_.abandon(d);
  }
}

bool AcmeManager::turn() {
  abandonOrphans();
  std::optional<Turn> due = nextDue();
  if (!due) {
    base::MutexLock lock(mu_);
    return !stopping_;
  }
  AcmeOrder::Outcome outcome = runOrder(*due);
  // The order's garbage (replies, JSON, keys) lies freed in this thread's
  // arena: its pages go back to the system now.
  ::malloc_trim(0);
  AcmeRecord& after = outcome.record;
  base::MutexLock lock(mu_);
  busy_.clear();
  // An order cut short by the stop is not a failure: the record stays as
  // saved before it, and the next start takes it up again.
  if (stopping_) {
    return false;
  }
  auto it = records_.find(after.domain);
  if (it != records_.end()) {
    auto& [renewed, failed] = renewals_[after.domain];
    if (after.failures > due->record.failures) {
      ++failed;
    } else if (after.failures == 0 && after.notAfter != due->record.notAfter) {
      ++renewed;
    }
  }
  // Removed, or asked for other names, while the order ran: the newer wish
  // stands.
  if (it == records_.end() || !sameNames(it->second, after.names()) ||
      it->second.keyType != after.keyType) {
    return true;
  }
  // A look at the CA's renewal window that put the order off, an order
  // taken up again, a certificate kept from before installed: none placed
  // an order.
  const Seconds now = nowSeconds();
  if (!outcome.placed) {
    orders_.refund();
    saveBudgets(now);
  }
  if (base::startsWith(after.lastError, kValidationFailed) && after.state() != AcmeState::kValid) {
    for (const std::string& n : after.names()) {
      failedValidations_.try_emplace(n, settings_.failedValidationsPerHour)
          .first->second.spend(now);
    }
    saveBudgets(now);
  }
  it->second = after;
  // The order kept for the certificate goes once the record says it is in
  // place: a kill between the install and this save finds the order (with
  // its certificate) at the next start, and installs it again rather than
  // ordering another.
  if (store_.save(after) && outcome.issued) {
    order_.finished(after.domain);
  }
  return true;
}

void AcmeManager::saveBudgets(Seconds now) {
  const auto recent = [now](const HourlyBudget& b) {
    std::vector<Seconds> out;
    for (Seconds t : b.events()) {
      if (t + std::chrono::hours(1) > now) {
        out.push_back(t);
      }
    }
    return out;
  };
  AcmeBudgets b;
  b.orders = recent(orders_);
  for (const auto& [name, budget] : failedValidations_) {
    if (auto events = recent(budget); !events.empty()) {
      b.failedValidations[name] = std::move(events);
    }
  }
  store_.saveBudgets(b);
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
  {
    base::MutexLock lock(mu_);
    if (records_.erase(domain) == 0) {
      return false;
    }
    renewals_.erase(domain);
    store_.erase(domain);
    // Its order in flight, if any, is given up by the scheduler.
    orphansChecked_ = false;
  }
  wake_.notify_all();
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
