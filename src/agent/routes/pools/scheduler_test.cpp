#include "agent/routes/pools/scheduler.h"

#include <gtest/gtest.h>

#include <set>

namespace agent::pools {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const SteadyTime kStart = SteadyTime() + std::chrono::hours(24);
const base::SysTime kWall = base::SysTime() + std::chrono::hours(24 * 365 * 50);

Pool checkedPool(std::vector<std::string> addresses, int64_t rise = 2, int64_t fall = 2,
                 std::string interval = "1s") {
  Pool p;
  for (std::string& a : addresses) {
    UpstreamServer s;
    s.address = std::move(a);
    p.servers.push_back(s);
  }
  HealthCheck h;
  h.rise = rise;
  h.fall = fall;
  h.interval = std::move(interval);
  p.health = h;
  return p;
}

ProbeOutcome outcome(bool ok, std::string error = "") {
  ProbeOutcome o;
  o.ok = ok;
  o.error = std::move(error);
  return o;
}

RoutePools mainOnly(Pool p) {
  RoutePools r;
  r.main = std::move(p);
  return r;
}

// A scheduler driven by a clock of the test's: step() advances it, answers
// every due probe with the outcome the test has set for its server, and
// applies (or refuses) every batch the scheduler hands out.
class Driver {
 public:
  explicit Driver(Scheduler::Settings s = {}) : sched(s) {}

  void step(std::chrono::steady_clock::duration d) {
    const SteadyTime end = now + d;
    for (;;) {
      const SteadyTime wake = sched.nextWake(now);
      if (wake > end) {
        break;
      }
      now = std::max(now, wake);
      for (const ProbeTarget& t : sched.takeDue(now)) {
        ++probes[t.key.address];
        ProbeOutcome o;
        o.ok = !failing.contains(t.key.address);
        o.error = o.ok ? "" : "connect: Connection refused";
        sched.finished(t.key, o, now, wall());
      }
      if (auto batch = sched.takeTransitions(now)) {
        batches.push_back(*batch);
        sched.settled(*batch, applyOk, now, wall());
      }
      // Nothing moved at this instant: let time pass.
      if (sched.nextWake(now) == now) {
        now += milliseconds(1);
      }
    }
    now = end;
  }
  base::SysTime wall() const { return kWall + (now - kStart); }
  bool down(const std::string& address, const std::string& domain = "a.example") const {
    auto m = sched.marks(domain);
    auto p = m.find("/");
    return p != m.end() && p->second.contains(address) && p->second.at(address).down;
  }

  Scheduler sched;
  SteadyTime now = kStart;
  std::set<std::string> failing;
  bool applyOk = true;
  std::map<std::string, int> probes;
  std::vector<std::vector<Transition>> batches;
};

TEST(Scheduler, ProbesEachServerOnItsIntervalOneAtATime) {
  Scheduler s({.jitter = 0.1, .seed = 7});
  s.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1", "c:1"})), {}, kStart, kWall);
  // First probes spread over the first interval.
  std::set<SteadyTime> firsts;
  std::vector<ProbeTarget> held;
  for (SteadyTime t = kStart; t <= kStart + seconds(1); t += milliseconds(1)) {
    for (ProbeTarget& p : s.takeDue(t)) {
      firsts.insert(t);
      EXPECT_EQ(p.hostHeader, "a.example");
      EXPECT_EQ(p.timeout, seconds(1));
      held.push_back(std::move(p));
    }
  }
  EXPECT_EQ(held.size(), 3u);
  EXPECT_GT(firsts.size(), 1u);
  // A hung probe is never joined by a second one, however long it takes.
  EXPECT_TRUE(s.takeDue(kStart + seconds(30)).empty());
  s.finished(held[0].key, outcome(false, "timed out"), kStart + seconds(30), kWall);
  auto again = s.takeDue(kStart + seconds(30));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].key, held[0].key);
  // The next one after 0.9 to 1 interval.
  const SteadyTime t = kStart + seconds(30);
  s.finished(again[0].key, outcome(true), t, kWall);
  EXPECT_TRUE(s.takeDue(t + milliseconds(899)).empty());
  EXPECT_EQ(s.takeDue(t + milliseconds(1000)).size(), 1u);
}

TEST(Scheduler, FallMarksDownAndRiseMarksUp) {
  Driver d;
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1"}, 3, 2)), {}, d.now, d.wall());
  d.step(seconds(5));
  EXPECT_TRUE(d.batches.empty());
  EXPECT_FALSE(d.down("a:1"));

  // Two failures in a row, one interval apart, then the window: down within
  // interval x fall of the first failed probe.
  d.failing = {"a:1"};
  const SteadyTime killed = d.now;
  d.step(seconds(3));
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(
      d.batches[0],
      (std::vector<Transition>{{{"a.example", "/", "a:1"}, true, "connect: Connection refused"}}));
  EXPECT_TRUE(d.down("a:1"));
  const auto status = d.sched.status("a.example");
  ASSERT_EQ(status.size(), 1u);
  const ServerStatus& a = status[0].servers[0];
  EXPECT_TRUE(a.down);
  EXPECT_GE(a.consecutiveFailures, 2);
  EXPECT_EQ(a.lastError, "connect: Connection refused");
  EXPECT_EQ(a.transitions, 1u);
  EXPECT_LE(*a.since - (kWall + (killed - kStart)), seconds(2) + milliseconds(100));
  EXPECT_FALSE(status[0].allDown);

  // Back: three passes in a row (rise), after the hold-down.
  d.failing.clear();
  d.step(seconds(6));
  ASSERT_EQ(d.batches.size(), 2u);
  EXPECT_FALSE(d.batches[1][0].down);
  EXPECT_FALSE(d.down("a:1"));
}

TEST(Scheduler, OneChangeForTransitionsWithinTheWindow) {
  Driver d(Scheduler::Settings{.window = seconds(1), .jitter = 0});
  // Both routes probe at the same instants: interval 1 s, no jitter.
  for (const char* domain : {"a.example", "b.example"}) {
    d.sched.setRoute(domain, mainOnly(checkedPool({"x:1", "y:1"}, 1, 1)), {}, d.now, d.wall());
  }
  d.step(seconds(2));
  d.failing = {"x:1"};
  d.step(seconds(3));
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0].size(), 2u);  // one server in each route
}

TEST(Scheduler, FlappingCostsOneChangePerHoldDown) {
  Driver d(Scheduler::Settings{.holdDown = seconds(5)});
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1"}, 1, 1, "200ms")), {}, d.now,
                   d.wall());
  d.step(seconds(1));
  // Fails and recovers every 300 ms for a minute.
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      d.failing = {"a:1"};
    } else {
      d.failing.clear();
    }
    d.step(milliseconds(300));
  }
  EXPECT_GE(d.batches.size(), 6u);
  EXPECT_LE(d.batches.size(), 60u / 5 + 1);
}

TEST(Scheduler, AFailedChangeIsTriedAgainAfterTheHoldDown) {
  Driver d;
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1"}, 1, 1)), {}, d.now, d.wall());
  d.applyOk = false;
  d.failing = {"a:1"};
  d.step(seconds(2));
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_FALSE(d.down("a:1"));
  d.step(seconds(5));
  EXPECT_EQ(d.batches.size(), 2u);  // 5 s after the first
  d.applyOk = true;
  d.step(milliseconds(5500));
  EXPECT_EQ(d.batches.size(), 3u);
  EXPECT_TRUE(d.down("a:1"));
}

TEST(Scheduler, OneBatchOutAtATime) {
  Scheduler s({.window = milliseconds(0), .jitter = 0});
  s.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1", "c:1"}, 1, 1)), {}, kStart, kWall);
  SteadyTime t = kStart + seconds(1);
  for (const ProbeTarget& p : s.takeDue(t)) {
    s.finished(p.key, outcome(p.key.address != "a:1", "x"), t, kWall);
  }
  auto first = s.takeTransitions(t);
  ASSERT_TRUE(first);
  t += seconds(1);
  for (const ProbeTarget& p : s.takeDue(t)) {
    s.finished(p.key, outcome(p.key.address == "c:1", "x"), t, kWall);
  }
  // b:1 fails while the first batch is out: it waits for that one.
  EXPECT_FALSE(s.takeTransitions(t));
  // Marks with the pending batch: what the change writes.
  EXPECT_TRUE(s.marks("a.example").empty());
  EXPECT_TRUE(s.marks("a.example", &*first)["/"]["a:1"].down);
  s.settled(*first, true, t, kWall);
  auto second = s.takeTransitions(t);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].key.address, "b:1");
}

TEST(Scheduler, EveryServerDownLeavesAllIn) {
  Driver d;
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1"}, 1, 1)), {}, d.now, d.wall());
  d.failing = {"a:1", "b:1"};
  d.step(seconds(3));
  EXPECT_TRUE(d.down("a:1") && d.down("b:1"));
  const auto status = d.sched.status("a.example");
  EXPECT_TRUE(status[0].allDown);
  // What the pool file gets: nobody out.
  EXPECT_TRUE(
      serversOut(*mainOnly(checkedPool({"a:1", "b:1"})).main, d.sched.marks("a.example")["/"])
          .empty());
}

TEST(Scheduler, RestartKeepsAServerDownUntilItRises) {
  Driver d;
  const RouteMarks kept = {{"/", {{"a:1", {.down = true}}, {"b:1", {.drained = true}}}}};
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1", "c:1"}, 5, 2)), kept, d.now,
                   d.wall());
  EXPECT_TRUE(d.down("a:1"));
  EXPECT_TRUE(d.sched.marks("a.example")["/"]["b:1"].drained);
  d.step(milliseconds(2500));  // at most three passes, fewer than rise
  EXPECT_TRUE(d.down("a:1"));
  d.step(seconds(4));
  EXPECT_FALSE(d.down("a:1"));
  EXPECT_TRUE(d.sched.marks("a.example")["/"]["b:1"].drained);
}

TEST(Scheduler, ChangedPoolsKeepWhatStays) {
  Driver d;
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "b:1"}, 1, 1)), {}, d.now, d.wall());
  d.failing = {"a:1"};
  d.step(seconds(3));
  ASSERT_TRUE(d.down("a:1"));
  // A PUT that keeps a:1 and adds c:1: a:1 stays down, c:1 starts up.
  d.sched.setRoute("a.example", mainOnly(checkedPool({"a:1", "c:1"}, 1, 1)), {}, d.now, d.wall());
  EXPECT_TRUE(d.down("a:1"));
  EXPECT_FALSE(d.down("c:1"));
  EXPECT_EQ(d.sched.status("a.example")[0].servers.size(), 2u);
  // Without its check nobody would find it up again: the verdict goes.
  RoutePools unchecked = mainOnly(checkedPool({"a:1", "c:1"}));
  unchecked.main->health.reset();
  d.sched.setRoute("a.example", unchecked, {}, d.now, d.wall());
  EXPECT_FALSE(d.down("a:1"));
  EXPECT_EQ(d.sched.probed(), 0u);
  // A probe of a server that went meanwhile is ignored; so is a route gone.
  d.sched.finished({"a.example", "/", "b:1"}, outcome(false), d.now, d.wall());
  d.sched.setRoute("a.example", RoutePools{}, {}, d.now, d.wall());
  EXPECT_TRUE(d.sched.status("a.example").empty());
  EXPECT_TRUE(d.sched.allMarks().empty());
}

}  // namespace
}  // namespace agent::pools
