/*
 * Tests of batch decoding and of the batch handler run end to end. The DecodeRouteBatch and
 * DomainNamedBy tables call the pure functions directly and check which items are invalid and why,
 * and which domain an nginx message names. The RouteBatch tests drive Routes::batchRoutes against
 * a RouteEnv. They compare the files under the conf and state directories, count nginx reloads and
 * read back the audit items and change stats that the handler fills from its BatchLedger. Each
 * test builds its own RouteEnv; the item-cap test also sets and then unsets a process environment
 * variable.
 */
#include "agent/routes/batch.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/routes/etag.h"
#include "agent/routes/limits.h"
#include "agent/routes/routes.h"
#include "base/json.h"
#include "support/route_env.h"

namespace agent {
namespace {

using support::fileExists;
using support::fileTree;
using support::readFile;
using support::replyJson;
using support::route;
using support::RouteEnv;
using support::versionNames;
using support::with;
using support::writeFile;

// Calls the handler directly with the body serialized as JSON text, so only batchRoutes' own
// checks apply; query is where a test passes dry_run=1.
api::Reply batch(RouteEnv& env, const base::Json& body, const std::string& query = "") {
  api::Request req;
  req.method = "POST";
  req.query = query;
  req.body = body.dump();
  return env.server->routes().batchRoutes(req);
}

// The outcome of each item as the audit trail gets it.
std::vector<std::string> outcomes(const api::Reply& r) {
  // The audit items come from the ledger in item order, every put before every delete, so the
  // result lines up with put[0]…, delete[0]….
  std::vector<std::string> out;
  for (const api::AuditItem& i : r.auditItems) {
    out.push_back(i.outcome);
  }
  return out;
}

TEST(DecodeRouteBatch, EveryInvalidItemIsNamedWithPutsOwnReason) {
  const base::Json good = route("a.example");
  // Each case pairs a body with the exact InvalidItem list it should yield, in order: puts, then
  // deletes, then if_match entries.
  struct Case {
    const char* label;
    base::Json body;
    std::vector<InvalidItem> invalid;
  } cases[] = {
      {"all parts valid, keys in any case",
       {{"PUT", {good}}, {"Delete", {"B.example"}}, {"if_match", {{"a.example", "*"}}}},
       {}},
      {"every part may be absent or null", {{"put", nullptr}}, {}},
      {"faults of PUT's own checks, each with its index",
       {{"put",
         {good, route("a..example"), with(route("c.example"), {{"tls", "yes"}}),
          route("d.example", "1.2.3.4:80;"), 7,
          with(route("e.example"), {{"rate_limit_rate", 100001}})}}},
       {{"put[1]", "invalid domain"},
        {"put[2]", "invalid JSON"},
        {"put[3]", "invalid upstream"},
        {"put[4]", "invalid JSON"},
        {"put[5]", "invalid rate_limit_rate: at most 100000"}}},
      {"a domain twice, however written, and one both put and deleted",
       {{"put", {good, route(" A.Example ")}}, {"delete", {"a.example", "b.example", "b.example"}}},
       {{"put[1]", "domain a.example already in put[0]"},
        {"delete[0]", "domain a.example already in put[0]"},
        {"delete[2]", "domain b.example already in delete[1]"}}},
      {"deletes and if_match that name no domain",
       {{"delete", {"", 5, "a..example"}}, {"if_match", {{"x..example", "*"}, {"b.example", 1}}}},
       {{"delete[0]", "invalid domain"},
        {"delete[1]", "invalid domain"},
        {"delete[2]", "invalid domain"},
        {"if_match[x..example]", "invalid domain"},
        {"if_match[b.example]", "invalid JSON"}}},
  };
  // maxItems is 10, so the count never fails these bodies. Invalid items alone leave decoding
  // successful, which is why every case asserts d is true before comparing the invalid list.
  for (const auto& c : cases) {
    auto d = decodeRouteBatch(c.body.dump(), 10);
    ASSERT_TRUE(d) << c.label << ": " << d.error().message();
    EXPECT_EQ(d->invalid, c.invalid) << c.label << ": " << invalidItemsMessage(d->invalid);
  }
}

// Faults of the body as a whole fail decoding outright rather than marking items. With a cap of 2,
// two puts plus one delete make 3 changes. The count error is returned even though both puts, as
// empty objects, would also be invalid items.
TEST(DecodeRouteBatch, BodiesThatAreNoBatch) {
  struct Case {
    const char* label;
    std::string body;
    const char* error;
  } cases[] = {
      {"not JSON", "{\"put\":", "invalid JSON"},
      {"not an object", "[]", "invalid JSON"},
      {"put not a list", R"({"put":{"domain":"a.example"}})", "invalid JSON"},
      {"delete a string", R"({"delete":"a.example"})", "invalid JSON"},
      {"if_match a list", R"({"if_match":["a.example"]})", "invalid JSON"},
      {"more items than allowed", R"({"put":[{},{}],"delete":["a.example"]})",
       "too many items: 3, at most 2"},
  };
  for (const auto& c : cases) {
    auto d = decodeRouteBatch(c.body, 2);
    ASSERT_FALSE(d) << c.label;
    EXPECT_EQ(d.error().message(), c.error) << c.label;
  }
}

TEST(DomainNamedBy, RouteFileOrCertificateDirectoryInNginxsLine) {
  // b.a.example ends with a.example, and /certs/b is a prefix of /certs/bc. These cases show that
  // a match needs the whole route file name or certificate directory, not a suffix or prefix of
  // it.
  const std::vector<std::string> domains = {"a.example", "b.a.example", "c.example"};
  const std::vector<std::string> certs = {"", "/certs/b", "/certs/c/"};
  struct Case {
    const char* message;
    const char* domain;
  } cases[] = {
      {"nginx: [emerg] invalid port in \"127.0.0.1:99999\" of the \"proxy_pass\" directive in "
       "/etc/nginx/conf.d/zentrop-b.a.example.conf:14",
       "b.a.example"},
      {"nginx: [emerg] unknown directive in /etc/nginx/conf.d/zentrop-a.example.conf:3",
       "a.example"},
      {"nginx: [emerg] cannot load certificate \"/certs/c/fullchain.pem\": BIO_new_file() failed",
       "c.example"},
      {"nginx: [emerg] cannot load certificate \"/certs/bc/fullchain.pem\"", ""},
      {"nginx: [emerg] unknown directive in /etc/nginx/conf.d/zentrop-x.example.conf:3", ""},
      {"nginx: [emerg] bind() to 0.0.0.0:80 failed", ""},
  };
  // Every message names files under /etc/nginx/conf.d, the dir passed here. The unknown x.example
  // and the bind() failure name no listed domain and yield "".
  for (const auto& c : cases) {
    EXPECT_EQ(domainNamedBy(c.message, "/etc/nginx/conf.d", domains, certs), c.domain) << c.message;
  }
}

// The item cap comes from the environment (a flag overrides it) and sizes
// the route's body limit.
TEST(RouteBatch, ItemCapFromTheEnvironmentSizesTheBodyLimit) {
  struct Case {
    const char* value;
    size_t cap;
  } cases[] = {{"", 1000}, {"5", 5}, {" 7 ", 7}, {"0", 1000}, {"-3", 1000}, {"many", 1000}};
  for (const auto& c : cases) {
    ::setenv("ZENTROP_AGENT_MAX_BATCH_ITEMS", c.value, 1);
    // The environment variable is set with overwrite, so each case replaces the last. It is unset
    // after the loop so that later tests see the default cap.
    EXPECT_EQ(configFromEnvironment().MaxBatchItems, c.cap) << "\"" << c.value << "\"";
  }
  ::unsetenv("ZENTROP_AGENT_MAX_BATCH_ITEMS");

  RouteEnv env;
  // The cap 2 given here sets both the body limit of the POST batch route in this Routes' table
  // and the item limit its handler enforces.
  routes::Routes capped(env.server->nginx(), env.stateDir(), env.tmp.sub("certs"), 2);
  size_t limit = 0;
  for (const api::Route& r : capped.routes()) {
    if (r.method == "POST" && r.pattern == "/api/v1/routes/batch") {
      limit = r.bodyLimit;
    }
  }
  EXPECT_EQ(limit, batchBodyLimit(2));
  // Each item may be as large as one PUT body, so a cap of 2 needs at least 2 × 32768 bytes, plus
  // framing.
  EXPECT_GE(batchBodyLimit(2), 2 * kRouteBodyLimit);
  api::Request req;
  req.body =
      base::Json{{"put", {route("a.example"), route("b.example")}}, {"delete", {"c.example"}}}
          .dump();
  // Three changes against a cap of 2 give a 400 carrying decodeRouteBatch's count message.
  api::Reply r = capped.batchRoutes(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(replyJson(r).value("error", ""), "too many items: 3, at most 2");
}

// PUT and a batch go through the same steps: a batch of one writes what a
// PUT of the same route writes.
TEST(RouteBatch, OfOneWritesWhatAPutWrites) {
  // Limits, a login and an allow list together make the PUT write a route file, a limits state, a
  // zone file and a password file, so every kind of file a batch writes is compared.
  const base::Json req = with(route("a.example"), {{"rate_limit_rate", 5},
                                                   {"conn_limit_max", 3},
                                                   {"basic_auth_password", "pw"},
                                                   {"basic_auth_user", "alice"},
                                                   {"allow_ips", {"10.0.0.0/8"}}});
  RouteEnv env;
  ASSERT_EQ(env.put(req).status, 200);
  const std::string file = readFile(env.routeFile("a.example"));
  const std::string state = readFile(limitsStatePath(env.stateDir()));
  const std::string zones = readFile(limitsFilePath(env.confDir()));
  // The DELETE clears the route so that the batch creates it afresh, as the PUT did. Reloads are
  // counted after it, so only the batch's reload is measured.
  ASSERT_EQ(env.call(&routes::Routes::deleteRoute, {{"domain", "a.example"}}).status, 200);
  const int reloads = env.nginx.countRuns("-s reload");

  api::Reply r = batch(env, {{"put", {req}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Byte-equal files show that the batch renders and writes the route through the same steps as
  // the PUT.
  EXPECT_EQ(readFile(env.routeFile("a.example")), file);
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), state);
  EXPECT_EQ(readFile(limitsFilePath(env.confDir())), zones);
  EXPECT_TRUE(readFile(env.stateDir() + "/basicauth/a.example.htpasswd").starts_with("alice:"));
  EXPECT_EQ(env.nginx.countRuns("-s reload"), reloads + 1);
}

TEST(RouteBatch, PutsAndDeletesInOneChange) {
  RouteEnv env;
  ASSERT_EQ(env.put(with(route("old.example"), {{"conn_limit_max", 4}})).status, 200);
  ASSERT_EQ(env.put(route("keep.example")).status, 200);
  ASSERT_EQ(env.put(route("edit.example")).status, 200);
  const std::string edited = readFile(env.routeFile("edit.example"));
  const int reloads = env.nginx.countRuns("-s reload");

  // new.example is created with a user but no password. edit.example changes only its websocket
  // flag, guarded by If-Match with the current file's etag. keep.example is re-put as it stands.
  // old.example is deleted and gone.example never existed.
  api::Reply r = batch(
      env, {{"put",
             {with(route("new.example"), {{"rate_limit_rate", 10}, {"basic_auth_user", "bob"}}),
              with(route("edit.example"), {{"websocket", true}}), route("keep.example")}},
            {"delete", {"old.example", "gone.example"}},
            {"if_match", {{"edit.example", routeETag(edited)}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const base::Json j = replyJson(r);
  ASSERT_EQ(j["items"].size(), 5u) << r.body;
  struct Item {
    const char* item;
    const char* domain;
    const char* outcome;
  } want[] = {{"put[0]", "new.example", "created"},
              {"put[1]", "edit.example", "updated"},
              {"put[2]", "keep.example", "unchanged"},
              {"delete[0]", "old.example", "deleted"},
              {"delete[1]", "gone.example", "absent"}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(j["items"][i].value("item", ""), want[i].item) << r.body;
    EXPECT_EQ(j["items"][i].value("domain", ""), want[i].domain) << r.body;
    EXPECT_EQ(j["items"][i].value("outcome", ""), want[i].outcome) << r.body;
  }
  EXPECT_EQ(j["items"][0].value("basic_auth_user", ""), "bob");
  // A user given without a password gets a generated one, shown once in the reply as 16 lowercase
  // hex characters.
  EXPECT_TRUE(RE2::FullMatch(j["items"][0].value("basic_auth_password", ""), "[0-9a-f]{16}"));
  // The reply's etag is computed from the content written, so it matches the etag of the file now
  // on disk.
  EXPECT_EQ(j["items"][1].value("etag", ""), routeETag(readFile(env.routeFile("edit.example"))));
  // The audit trail gets the same outcomes, each item with its own files
  // and no password.
  ASSERT_EQ(r.auditItems.size(), 5u);
  for (size_t i = 0; i < std::size(want); ++i) {
    const api::AuditItem& a = r.auditItems[i];
    EXPECT_EQ(a.item, want[i].item);
    EXPECT_EQ(a.op, i < 3 ? "put" : "delete");
    EXPECT_EQ(a.domain, want[i].domain);
    EXPECT_EQ(a.outcome, want[i].outcome);
    EXPECT_EQ(a.error, "");
    // Each item lists its own route file. The shared zone file is written once for the whole
    // batch, and no item's paths include it.
    EXPECT_NE(std::ranges::find(a.paths, env.routeFile(want[i].domain)), a.paths.end()) << a.item;
    EXPECT_EQ(std::ranges::find(a.paths, limitsFilePath(env.confDir())), a.paths.end()) << a.item;
  }
  EXPECT_NE(
      std::ranges::find(r.auditItems[0].paths, env.stateDir() + "/basicauth/new.example.htpasswd"),
      r.auditItems[0].paths.end());
  // Counts are indexed by op, then outcome; countIn adds every ledger item exactly once.
  const auto counts = env.server->nginx().changeStats().snapshot().batchItems;
  using nginx::BatchItemOutcome;
  auto count = [&](nginx::BatchOp op, BatchItemOutcome o) {
    return counts[static_cast<size_t>(op)][static_cast<size_t>(o)];
  };
  EXPECT_EQ(count(nginx::BatchOp::kPut, BatchItemOutcome::kCreated), 1u);
  EXPECT_EQ(count(nginx::BatchOp::kPut, BatchItemOutcome::kUpdated), 1u);
  EXPECT_EQ(count(nginx::BatchOp::kPut, BatchItemOutcome::kUnchanged), 1u);
  EXPECT_EQ(count(nginx::BatchOp::kDelete, BatchItemOutcome::kDeleted), 1u);
  EXPECT_EQ(count(nginx::BatchOp::kDelete, BatchItemOutcome::kAbsent), 1u);

  EXPECT_EQ(env.nginx.countRuns("-s reload"), reloads + 1) << "one reload for the batch";
  EXPECT_FALSE(fileExists(env.routeFile("old.example")));
  // old.example's conn entry was erased by its delete, and edit and keep carry no limits, so only
  // new.example's rate is left.
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), R"({"new.example":{"rate":10}})");
  const std::string zones = readFile(limitsFilePath(env.confDir()));
  EXPECT_NE(zones.find("zentrop_new_example_req"), std::string::npos) << zones;
  EXPECT_EQ(zones.find("zentrop_old_example_conn"), std::string::npos) << zones;
  // One new version per route, as a PUT of each would keep.
  EXPECT_EQ(versionNames(env.routeFile("edit.example")).size(), 1u);
  EXPECT_EQ(versionNames(env.routeFile("keep.example")).size(), 1u);
  std::string out;
  // The tree the batch left behind must still pass nginx's own config test.
  EXPECT_TRUE(env.nginxAccepts(&out)) << out;
}

// Refusals before and by nginx: nothing stays written.
TEST(RouteBatch, RefusedBatchesLeaveEveryFileAsItWas) {
  RouteEnv env;
  ASSERT_EQ(env.put(with(route("a.example"), {{"rate_limit_rate", 10}})).status, 200);
  const std::string hand = env.confDir() + "/taken.conf";
  // A hand-written server block already claims taken.example, so a route of that name would be
  // shadowed rather than served.
  writeFile(hand, "server {\n    listen 80;\n    server_name taken.example;\n    return 204;\n}\n");
  const auto before = fileTree({env.confDir(), env.stateDir()});
  const int reloads = env.nginx.countRuns("-s reload");
  const base::Json fresh = with(route("b.example"), {{"conn_limit_max", 2}});

  // The cases run in turn on one environment. Each must leave the conf and state trees byte-equal
  // to before, or the next comparison would fail too.
  struct Case {
    const char* label;
    base::Json body;
    int status;
    const char* domain;  // named in the reply
    const char* errorHas;
    // Of every item, for the audit trail; the one not "not_applied" carries
    // the reason.
    std::vector<std::string> outcomes;
  } cases[] = {
      {"an invalid item",
       {{"put", {fresh, route("c..example")}}, {"delete", {"a.example"}}},
       400,
       "",
       "invalid items: put[1]: invalid domain",
       {"not_applied", "invalid", "not_applied"}},
      {"a stale tag",
       {{"put", {fresh}}, {"delete", {"a.example"}}, {"if_match", {{"a.example", "\"0123\""}}}},
       412,
       "a.example",
       "If-Match",
       {"not_applied", "precondition_failed"}},
      {"a route nginx refuses",
       {{"put", {fresh, route("c.example", "127.0.0.1:99999")}}, {"delete", {"a.example"}}},
       502,
       "c.example",
       "nginx config rejected: ",
       {"not_applied", "refused", "not_applied"}},
      {"a route another server block shadows",
       {{"put", {fresh, route("taken.example")}}, {"delete", {"a.example"}}},
       409,
       "taken.example",
       "nginx ignores the route: another server block is named taken.example",
       {"not_applied", "refused", "not_applied"}},
  };
  // Stale tag: only two items exist, and a.example is the delete, so its delete gets
  // precondition_failed with 412. Port 99999: the nginx test fails, and the error names
  // c.example's file, so that put alone is refused with 502. taken.example: the served-route check
  // fails with a conflict, so 409.
  for (const auto& c : cases) {
    api::Reply r = batch(env, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    const base::Json j = replyJson(r);
    EXPECT_EQ(j.value("domain", ""), c.domain) << c.label << ": " << r.body;
    EXPECT_NE(j.value("error", "").find(c.errorHas), std::string::npos)
        << c.label << ": " << r.body;
    EXPECT_EQ(fileTree({env.confDir(), env.stateDir()}), before) << c.label;
    EXPECT_EQ(outcomes(r), c.outcomes) << c.label;
    // An item that is not "not_applied" carries a non-empty error found within the reply's error.
    // For the invalid item, "invalid domain" is a part of "invalid items: put[1]: invalid domain".
    for (const api::AuditItem& a : r.auditItems) {
      if (a.outcome == "not_applied") {
        EXPECT_EQ(a.error, "") << c.label << ": " << a.item;
      } else {
        EXPECT_NE(j.value("error", "").find(a.error), std::string::npos) << c.label;
        EXPECT_FALSE(a.error.empty()) << c.label << ": " << a.item;
      }
    }
  }
  // No case reaches a reload: each is stopped by decoding, by If-Match, or by nginx's test or the
  // served check before any reload.
  EXPECT_EQ(env.nginx.countRuns("-s reload"), reloads);
}

// Only the reload failed: the tested files stay, and the reply is the one
// chance to show the password they name.
TEST(RouteBatch, FailedReloadShowsTheGeneratedPasswordsOfFilesThatStay) {
  RouteEnv env;
  // Reloads fail while the test passes, so change.inForce() holds and the written route and
  // password files stay in place.
  env.failReloads(true);
  api::Reply r = batch(
      env, {{"put", {route("a.example"), with(route("b.example"), {{"basic_auth_user", "bob"}})}}});
  EXPECT_EQ(r.status, 502) << r.body;
  const base::Json j = replyJson(r);
  // a.example has no user, so only b.example's generated password is listed under "passwords".
  ASSERT_EQ(j["passwords"].size(), 1u) << r.body;
  EXPECT_EQ(j["passwords"][0].value("domain", ""), "b.example");
  EXPECT_EQ(j["passwords"][0].value("basic_auth_user", ""), "bob");
  EXPECT_EQ(j["passwords"][0].value("basic_auth_password", "").size(), 16u);
  EXPECT_TRUE(fileExists(env.routeFile("a.example")));
  EXPECT_TRUE(readFile(env.stateDir() + "/basicauth/b.example.htpasswd").starts_with("bob:"));
  // A reload failure is not a refusal, so ledger.fail runs. The message names neither domain, so
  // every item is marked failed with the whole error.
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"failed", "failed"}));
  const std::string password = j["passwords"][0].value("basic_auth_password", "");
  for (const api::AuditItem& a : r.auditItems) {
    EXPECT_EQ(a.error, j.value("error", ""));
    // The generated password appears only in the reply's "passwords" list, never in an audit
    // error.
    EXPECT_EQ(a.error.find(password), std::string::npos);
  }
}

TEST(RouteBatch, DryRunTestsEveryFileAndWritesNothing) {
  RouteEnv env;
  ASSERT_EQ(env.put(with(route("a.example"), {{"rate_limit_rate", 10}})).status, 200);
  const auto before = fileTree({env.confDir(), env.stateDir()});
  const int reloads = env.nginx.countRuns("-s reload");

  // b.example's new zone is declared only in the candidate zone file, and
  // a.example's only in the live one, which the batch drops.
  api::Reply r = batch(
      env,
      {{"put", {with(route("b.example"), {{"conn_limit_max", 2}})}}, {"delete", {"a.example"}}},
      "dry_run=1");
  // A dry run answers 200 and reports nginx's verdict in test_ok. Every item is settled as
  // dry_run.
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = replyJson(r);
  EXPECT_EQ(j["test_ok"], true) << r.body;
  ASSERT_EQ(j["items"].size(), 2u);
  // The put's diff starts from /dev/null, since the file is new, and the delete's diff ends at
  // /dev/null, since the file goes.
  EXPECT_NE(j["items"][0].value("diff", "").find("--- /dev/null"), std::string::npos) << r.body;
  EXPECT_NE(j["items"][1].value("diff", "").find("+++ /dev/null"), std::string::npos) << r.body;
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"dry_run", "dry_run"}));

  // A dry run that nginx rejects still answers 200, with test_ok false and the domain its message
  // names.
  r = batch(env, {{"put", {route("b.example"), route("c.example", "127.0.0.1:99999")}}},
            "dry_run=1");
  ASSERT_EQ(r.status, 200) << r.body;
  j = replyJson(r);
  EXPECT_EQ(j["test_ok"], false) << r.body;
  EXPECT_EQ(j.value("domain", ""), "c.example") << r.body;
  EXPECT_NE(j.value("test_error", "").find("invalid port"), std::string::npos) << r.body;
  // The test's reason goes to the item it names.
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"dry_run", "dry_run"}));
  EXPECT_EQ(r.auditItems[0].error, "");
  EXPECT_EQ(r.auditItems[1].error, j.value("test_error", ""));

  // Neither dry run wrote a file or triggered a reload.
  EXPECT_EQ(fileTree({env.confDir(), env.stateDir()}), before);
  EXPECT_EQ(env.nginx.countRuns("-s reload"), reloads);
}

}  // namespace
}  // namespace agent
