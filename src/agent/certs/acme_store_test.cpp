#include "agent/certs/acme_store.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace agent::certs {
namespace {

using std::chrono::seconds;

// Text from a CA in a legacy code page reaches the record as last_error: it
// is saved (valid UTF-8, the stray bytes replaced) and reads back, rather
// than the writer throwing.
TEST(AcmeStore, RecordWithBytesFromTheCAIsSavedAndReadBack) {
  support::TempDir dir;
  AcmeStore store(dir.path());
  AcmeRecord r;
  r.domain = "shop.example";
  const Seconds now{seconds(1800000000)};
  advance(r, acme_event::Failed{"POST https://ca/order: HTTP 500 <h1>Erreur d\xe9j\xe0</h1>", now},
          now);
  store.save(r);
  EXPECT_EQ(support::fileMode(dir / "acme/certs/shop.example.json"), 0600u);
  const std::vector<AcmeRecord> back = store.load();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].lastError, "POST https://ca/order: HTTP 500 <h1>Erreur d\ufffdj\ufffd</h1>");
  EXPECT_EQ(back[0].state(), AcmeState::kFailed);
}

// The budgets a restart takes up: what was saved, or nothing when the file
// is missing or unreadable.
TEST(AcmeStore, BudgetsSurviveARestart) {
  support::TempDir dir;
  AcmeStore store(dir.path());
  EXPECT_TRUE(store.loadBudgets().orders.empty());
  AcmeBudgets b;
  b.orders = {Seconds{seconds(100)}, Seconds{seconds(160)}};
  b.failedValidations["shop.example"] = {Seconds{seconds(130)}};
  store.saveBudgets(b);
  EXPECT_EQ(support::fileMode(dir / "acme/budgets.json"), 0600u);
  const AcmeBudgets back = AcmeStore(dir.path()).loadBudgets();
  EXPECT_EQ(back.orders, b.orders);
  EXPECT_EQ(back.failedValidations, b.failedValidations);

  ASSERT_TRUE(support::writeFile(dir / "acme/budgets.json", "{\"orders\":\"x\"}", 0600));
  EXPECT_TRUE(store.loadBudgets().orders.empty());
}

}  // namespace
}  // namespace agent::certs
