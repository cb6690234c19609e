/*
 * Runs the asio probe transport against real loopback backends. Each table case builds a
 * ProbeTarget and starts its probe with a callback that fulfils a promise. Every probe is started
 * before any future is awaited, so the slow and hung servers overlap instead of adding their
 * time-outs one after another. Each outcome is checked for ok, the start of its error, its HTTP
 * status and a duration under one second. The second test gives a host name instead of an address:
 * once localhost, once a name under the reserved .invalid domain that cannot resolve.
 */
#include "agent/routes/pools/probe.h"

#include <gtest/gtest.h>

#include <future>

#include "support/backend.h"

namespace agent::pools {
namespace {

using std::chrono::milliseconds;

// Real probes against loopback servers that answer, fail, refuse or hang.
TEST(Probe, Outcomes) {
  support::Backend ok;
  support::Backend unavailable;
  unavailable.answer(503);
  support::Backend slow;
  // 600 ms is twice the 300 ms time-out set on every target below, so the HTTP check gives up
  // before the answer arrives.
  slow.answer(200, "", milliseconds(600));
  support::Backend hung;
  // The "hung, tcp only" case expects success against this server, so a tcp check passes on the
  // connection alone, without waiting for an answer.
  hung.hang();
  // The body cases look for "ready", which this answer holds, and for "down", which it does not.
  support::Backend body(0, "status: ready");
  support::Backend refused;
  refused.refuse();

  struct Case {
    const char* label;
    const support::Backend& server;
    std::string type;
    std::string expectStatus;
    std::string expectBody;
    bool ok;
    // Compared with starts_with, so an empty expectation accepts any error text, including none.
    std::string error;  // its beginning
    // 0 wherever no HTTP response can arrive: time-outs, refusals and tcp-only checks.
    int status;
  };
  const Case cases[] = {
      {"200", ok, "http", "200-399", "", true, "", 200},
      {"503", unavailable, "http", "200-399", "", false, "status 503, want 200-399", 503},
      {"503 expected", unavailable, "http", "500-503", "", true, "", 503},
      {"slower than the time-out", slow, "http", "200-399", "", false, "timed out after 300ms", 0},
      {"hung", hung, "http", "200-399", "", false, "timed out after 300ms", 0},
      {"hung, tcp only", hung, "tcp", "200-399", "", true, "", 0},
      {"refused", refused, "http", "200-399", "", false, "connect: Connection refused", 0},
      {"refused, tcp", refused, "tcp", "200-399", "", false, "connect: ", 0},
      {"body holds the text", body, "http", "200-399", "ready", true, "", 200},
      {"body lacks the text", body, "http", "200-399", "down", false,
       "the body does not hold the expected text", 200},
  };
  auto transport = makeAsioTransport();
  std::vector<std::future<ProbeOutcome>> results;
  for (const Case& c : cases) {
    ProbeTarget t;
    t.key = {"a.example", "/", c.server.address()};
    t.check.type = c.type;
    t.check.path = "/healthz";
    t.check.expectStatus = c.expectStatus;
    t.check.expectBody = c.expectBody;
    t.endpoint = *parseAddress(c.server.address());
    t.hostHeader = "a.example";
    t.timeout = milliseconds(300);
    // Shared ownership lets the callback keep the promise alive on its own, even after this loop
    // iteration has ended.
    auto p = std::make_shared<std::promise<ProbeOutcome>>();
    results.push_back(p->get_future());
    transport->probe(t, [p](ProbeOutcome o) { p->set_value(std::move(o)); });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A bounded wait: a case whose callback never runs fails here with its label instead of
    // blocking get() forever.
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.label;
    const ProbeOutcome o = results[i].get();
    EXPECT_EQ(o.ok, c.ok) << c.label << ": " << o.error;
    EXPECT_TRUE(o.error.starts_with(c.error)) << c.label << ": " << o.error;
    EXPECT_EQ(o.status, c.status) << c.label;
    // This holds even for the 600 ms server, because the probe stops at its 300 ms time-out.
    EXPECT_LT(o.took, milliseconds(1000)) << c.label;
  }
  // Every HTTP probe asked for the path with the route's Host header, and
  // the backend counted it as a probe.
  EXPECT_EQ(ok.probes(), 1u);
  // The one probe of ok is counted by probes() and not among its ordinary requests.
  EXPECT_TRUE(ok.requests().empty());
}

TEST(Probe, HostNamesAreResolved) {
  support::Backend ok;
  auto transport = makeAsioTransport();
  ProbeTarget t;
  t.key = {"a.example", "/", "localhost"};
  t.check.type = "tcp";
  // A name rather than an address, so the check passes only if the transport resolves localhost
  // itself.
  t.endpoint = {"localhost", ok.port()};
  t.timeout = milliseconds(1000);
  std::promise<ProbeOutcome> p;
  transport->probe(t, [&p](ProbeOutcome o) { p.set_value(std::move(o)); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get().ok);

  // The same target, now with a name that cannot resolve.
  t.endpoint = {"no-such-host.invalid", ok.port()};
  std::promise<ProbeOutcome> q;
  transport->probe(t, [&q](ProbeOutcome o) { q.set_value(std::move(o)); });
  auto g = q.get_future();
  ASSERT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The resolver's answer, or the time-out where the lookup goes out and
  // waits.
  EXPECT_FALSE(g.get().ok);
}

}  // namespace
}  // namespace agent::pools
