#include "agent/observe/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/nginx/actor.h"
#include "agent/nginx/change.h"
#include "agent/nginx/journal.h"
#include "agent/observe/audit_log.h"
#include "base/crypto.h"
#include "base/text.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace agent::observe {
namespace {

TEST(AuditFiles, HashesBeforeAndAfterAndLeavesOutWhatStayed) {
  nginx::CommittedChange change{.files = {
                                    {.path = "/c/new.conf", .after = "n"},
                                    {.path = "/c/gone.conf", .before = "g"},
                                    {.path = "/c/same.conf", .before = "s", .after = "s"},
                                    {.path = "/c/edited.conf", .before = "a", .after = "b"},
                                }};
  const std::string a = base::hexLower(base::sha256("a"));
  const std::string b = base::hexLower(base::sha256("b"));
  EXPECT_EQ(base::encodeJSON(auditFiles(change)),
            "[{\"path\":\"/c/new.conf\",\"before\":null,\"after\":\"" +
                base::hexLower(base::sha256("n")) + "\"},{\"path\":\"/c/gone.conf\",\"before\":\"" +
                base::hexLower(base::sha256("g")) +
                "\",\"after\":null},{\"path\":\"/c/edited.conf\",\"before\":\"" + a +
                "\",\"after\":\"" + b + "\"}]");
}

// Password files and private keys are listed as changed, never with a
// digest: a digest of a password file is as good as the file to someone
// guessing passwords.
TEST(AuditFiles, SecretsAreListedWithoutDigests) {
  const std::string key = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  struct Case {
    const char* label;
    nginx::CommittedFile file;
    std::string want;
  } cases[] = {
      {"a new password file",
       {.path = "/s/basicauth/a.example.htpasswd", .after = "alice:$apr1$x"},
       R"({"path":"/s/basicauth/a.example.htpasswd","secret":true,"change":"created"})"},
      {"a renewed private key",
       {.path = "/c/a.example/privkey.pem", .before = key, .after = key + "x"},
       R"({"path":"/c/a.example/privkey.pem","secret":true,"change":"modified"})"},
      {"the front's key, removed",
       {.path = "/etc/zentrop-agent/tls/agent.key", .before = "k"},
       R"({"path":"/etc/zentrop-agent/tls/agent.key","secret":true,"change":"removed"})"},
      {"a key by its text, whatever its name",
       {.path = "/c/other.pem", .after = key},
       R"({"path":"/c/other.pem","secret":true,"change":"created"})"},
      {"a certificate keeps its digests",
       {.path = "/c/a.example/fullchain.pem", .after = "cert"},
       R"({"path":"/c/a.example/fullchain.pem","before":null,"after":")" +
           base::hexLower(base::sha256("cert")) + "\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::encodeJSON(auditFiles(nginx::CommittedChange{.files = {c.file}})),
              "[" + c.want + "]")
        << c.label;
  }
}

// Lines are stamped as they are written, so a request that began first and
// ended last is not lost to a reader asking for what came after the other
// one began.
TEST(Audit, SinceFindsInterleavedRequests) {
  support::TempDir dir;
  Config cfg;
  HostPaths paths{.StateDir = dir.path()};
  nginx::Nginx nginx(cfg, paths, base::systemRunner());
  Audit audit(nginx, dir.path(), 1 << 20);
  std::mutex mu;
  std::condition_variable cv;
  bool slowStarted = false;
  bool fastDone = false;
  api::RouteTable table = audit.wrap({
      {"POST", "/slow", 0,
       [&](const api::Request&) {
         std::unique_lock lock(mu);
         slowStarted = true;
         cv.notify_all();
         cv.wait(lock, [&] { return fastDone; });
         return api::errorReply(200, "");
       }},
      {"POST", "/fast", 0, [&](const api::Request&) { return api::errorReply(200, ""); }},
  });
  auto call = [&](size_t row, const char* id) {
    api::Request req;
    req.method = "POST";
    req.requestId = id;
    table[row].handler(req);
  };
  std::thread slow([&] { call(0, "slow"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slowStarted; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const base::SysTime between = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  call(1, "fast");
  {
    std::lock_guard lock(mu);
    fastDone = true;
  }
  cv.notify_all();
  slow.join();

  std::vector<std::string> ids;
  for (const base::Json& e : audit.log().newest(between, 10)) {
    ids.push_back(e["request_id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"slow", "fast"}));
}

// A change the agent commits on its own gets a line naming the part of the
// agent that made it: under a ChangeActor its name and domain (even inside a
// request), else "agent"; the undo of a change a crash cut short is
// "recovery". A commit that changed no bytes writes no line.
TEST(Audit, ChangesOutsideRequestsHaveLinesOfTheirOwn) {
  support::TempDir dir;
  support::FakeRunner runner;
  runner.installed({"nginx"}).answer("nginx -V", {0, ""}).answer("nginx -s reload", {0, ""});
  Config cfg;
  cfg.NginxBinary = "nginx";
  HostPaths paths{.StateDir = dir.sub("state"), .ProcDir = dir.sub("proc")};
  paths.NginxInstallPaths = {};
  ASSERT_TRUE(support::makeDirs(paths.StateDir));
  nginx::Nginx nginx(cfg, paths, runner);
  Audit audit(nginx, paths.StateDir, 1 << 20);
  const std::string chain = dir / "certs/a.example/fullchain.pem";
  const std::string key = dir / "certs/a.example/privkey.pem";
  {
    const nginx::ChangeActor actor("acme", "a.example");
    nginx::Change change(nginx);
    ASSERT_TRUE(change.write(key, "-----BEGIN PRIVATE KEY-----\n", 0600));
    ASSERT_TRUE(change.write(chain, "chain", 0600));
    change.commit();
  }
  {
    nginx::Change change(nginx);
    ASSERT_TRUE(change.write(chain, "chain", 0600));
    change.commit();
  }
  {
    nginx::Change change(nginx);
    ASSERT_TRUE(change.write(chain, "chain 2", 0600));
    change.commit();
  }
  // A change cut short: its journal says the chain held "chain 2".
  {
    nginx::Journal journal(nginx.journalPath());
    ASSERT_TRUE(
        journal.append(nginx::encodeState(nginx::FileState{.path = chain,
                                                           .kind = nginx::FileState::Kind::kFile,
                                                           .content = "chain 2",
                                                           .mode = 0600,
                                                           .uid = ::getuid(),
                                                           .gid = ::getgid()})));
  }
  support::writeFile(chain, "half", 0600);
  ASSERT_TRUE(nginx.recoverInterruptedChange());

  const std::string text = support::readFile(paths.StateDir + "/audit.log");
  EXPECT_EQ(text.find(base::hexLower(base::sha256("-----BEGIN PRIVATE KEY-----\n"))),
            std::string::npos);
  auto entries = audit.log().newest(std::nullopt, 10);
  ASSERT_EQ(entries.size(), 3u) << text;
  auto hash = [](const std::string& s) { return base::hexLower(base::sha256(s)); };
  EXPECT_EQ(entries[0]["who"], "recovery") << text;
  EXPECT_EQ(entries[0]["domain"], nullptr);
  EXPECT_EQ(entries[0]["files"],
            base::Json::parse(R"([{"path":")" + chain + R"(","before":")" + hash("half") +
                              R"(","after":")" + hash("chain 2") + R"("}])"));
  EXPECT_EQ(entries[1]["who"], "agent");
  EXPECT_EQ(entries[1]["domain"], nullptr);
  EXPECT_EQ(entries[2]["who"], "acme");
  EXPECT_EQ(entries[2]["domain"], "a.example");
  EXPECT_EQ(
      entries[2]["files"],
      base::Json::parse(R"([{"path":")" + key + R"(","secret":true,"change":"created"},{"path":")" +
                        chain + R"(","before":null,"after":")" + hash("chain") + R"("}])"));
  for (const base::Json& e : entries) {
    EXPECT_FALSE(e.contains("request_id")) << e.dump();
  }
}

// The audit wrapper writes one line per non-GET request, with the domain of
// the body and nothing else of it, and the reply's error text.
TEST(Audit, WrapsChangingRoutesAndKeepsSecretsOut) {
  support::TempDir dir;
  Config cfg;
  HostPaths paths{.StateDir = dir.path()};
  nginx::Nginx nginx(cfg, paths, base::systemRunner());
  Audit audit(nginx, dir.path(), 1 << 20);
  int calls = 0;
  api::RouteTable table = audit.wrap({
      {"GET", "/api/v1/routes", 0,
       [&](const api::Request&) {
         ++calls;
         return api::errorReply(200, "");
       }},
      {"PUT", "/api/v1/routes", 100,
       [&](const api::Request&) {
         ++calls;
         return api::errorReply(502, "nginx config rejected: bad");
       }},
  });
  api::Request req;
  req.method = "PUT";
  req.path = "/api/v1/routes";
  req.query = "dry_run=1";
  req.authorization = "Bearer tok-secret";
  req.body = R"({"Domain":"a.example","basic_auth_password":"pw-secret"})";
  req.requestId = "rid-1";
  req.clientAddress = "127.0.0.1:4000";
  EXPECT_EQ(table[1].handler(req).status, 502);
  api::Request get;
  get.method = "GET";
  table[0].handler(get);
  EXPECT_EQ(calls, 2);

  const std::string text = support::readFile(dir / "audit.log");
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  auto entries = audit.log().newest(std::nullopt, 10);
  ASSERT_EQ(entries.size(), 1u) << text;
  const base::Json& e = entries[0];
  EXPECT_EQ(e["request_id"], "rid-1");
  EXPECT_EQ(e["client"], "127.0.0.1:4000");
  EXPECT_EQ(e["route"], "/api/v1/routes");
  EXPECT_EQ(e["domain"], "a.example");
  EXPECT_EQ(e["dry_run"], true);
  EXPECT_EQ(e["status"], 502);
  EXPECT_EQ(e["error"], "nginx config rejected: bad");
  EXPECT_EQ(e["files"], base::Json::array());
}

// An item line carries the request's time, id, client and status, the item's
// own outcome and reason, and only the hashes of its own files.
TEST(EncodeAuditItem, LineShapeByOutcome) {
  const AuditEntry request{.time = base::fromTimespec(1767323045, 5000),
                           .requestId = "rid-7",
                           .client = "127.0.0.1:4000",
                           .method = "POST",
                           .route = "/api/v1/routes/batch",
                           .path = "/api/v1/routes/batch",
                           .status = 502};
  const base::Json files =
      base::Json::parse(R"([{"path":"/c/zentrop-a.example.conf","before":null,"after":"aa"},)"
                        R"({"path":"/s/basicauth/a.example.htpasswd","before":null,"after":"bb"},)"
                        R"({"path":"/c/zentropagent-limits.conf","before":"cc","after":"dd"},)"
                        R"({"path":"/c/zentrop-b.example.conf","before":"ee","after":null}])");
  const std::string head =
      R"({"time":"2026-01-02T03:04:05.000005Z","request_id":"rid-7","client":"127.0.0.1:4000",)";
  struct Case {
    const char* label;
    size_t index;
    api::AuditItem item;
    std::string want;
  } cases[] = {
      {"a put with its route and password file; the limit file is the batch's",
       0,
       {"put[0]",
        "put",
        "a.example",
        "created",
        "",
        {"/c/zentrop-a.example.conf", "/s/basicauth/a.example.htpasswd", "/c/stray.conf"}},
       head + R"("batch_index":0,"item":"put[0]","op":"put","domain":"a.example","status":502,)"
              R"("outcome":"created","files":[{"path":"/c/zentrop-a.example.conf","before":null,)"
              R"("after":"aa"},{"path":"/s/basicauth/a.example.htpasswd","before":null,)"
              R"("after":"bb"}]})"},
      {"a delete",
       3,
       {"delete[1]", "delete", "b.example", "deleted", "", {"/c/zentrop-b.example.conf"}},
       head + R"("batch_index":3,"item":"delete[1]","op":"delete","domain":"b.example",)"
              R"("status":502,"outcome":"deleted","files":[{"path":"/c/zentrop-b.example.conf",)"
              R"("before":"ee","after":null}]})"},
      {"refused, with nginx's line",
       1,
       {"put[1]", "put", "c.example", "refused", "nginx config rejected: bad", {}},
       head + R"("batch_index":1,"item":"put[1]","op":"put","domain":"c.example","status":502,)"
              R"("outcome":"refused","error":"nginx config rejected: bad","files":[]})"},
      {"invalid, naming no valid domain",
       2,
       {"put[2]", "put", "", "invalid", "invalid domain", {}},
       head + R"("batch_index":2,"item":"put[2]","op":"put","domain":null,"status":502,)"
              R"("outcome":"invalid","error":"invalid domain","files":[]})"},
      {"held back by another item",
       4,
       {"delete[0]", "delete", "d.example", "not_applied", "", {"/c/zentrop-d.example.conf"}},
       head + R"("batch_index":4,"item":"delete[0]","op":"delete","domain":"d.example",)"
              R"("status":502,"outcome":"not_applied","files":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeAuditItem(request, c.index, c.item, files), c.want) << c.label;
  }
  // A long reason is cut as the request's is.
  const api::AuditItem longError{"put[0]", "put", "a.example", "failed", std::string(5000, 'x'),
                                 {}};
  const base::Json j = base::Json::parse(encodeAuditItem(request, 0, longError, files));
  EXPECT_EQ(j["error"].get<std::string>().size(), 2048u);
}

// The items a handler returns follow its request line, in the same file
// write, and leave the reply as it was.
TEST(Audit, ItemLinesFollowTheRequestLine) {
  support::TempDir dir;
  Config cfg;
  HostPaths paths{.StateDir = dir.path()};
  nginx::Nginx nginx(cfg, paths, base::systemRunner());
  Audit audit(nginx, dir.path(), 1 << 20);
  api::RouteTable table = audit.wrap({
      {"POST", "/api/v1/routes/batch", 100,
       [&](const api::Request&) {
         api::Reply r = api::errorReply(400, "invalid items: put[1]: invalid domain");
         r.auditItems = {{"put[0]", "put", "a.example", "not_applied", "", {}},
                         {"put[1]", "put", "", "invalid", "invalid domain", {}}};
         return r;
       }},
  });
  api::Request req;
  req.method = "POST";
  req.path = "/api/v1/routes/batch";
  req.body = R"({"put":[{"domain":"a.example","basic_auth_password":"pw-secret"}]})";
  req.requestId = "rid-2";
  EXPECT_EQ(table[0].handler(req).status, 400);

  const std::string text = support::readFile(dir / "audit.log");
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  auto entries = audit.log().newest(std::nullopt, 1);
  ASSERT_EQ(entries.size(), 3u) << text;
  EXPECT_EQ(entries[0]["batch_items"], 2);
  EXPECT_EQ(entries[0]["error"], "invalid items: put[1]: invalid domain");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(entries[i]["request_id"], "rid-2");
    EXPECT_EQ(entries[i]["time"], entries[0]["time"]);
    EXPECT_EQ(entries[i]["batch_index"], i - 1);
    EXPECT_EQ(entries[i]["status"], 400);
  }
  EXPECT_EQ(entries[1]["outcome"], "not_applied");
  EXPECT_EQ(entries[2]["outcome"], "invalid");
  EXPECT_EQ(entries[2]["error"], "invalid domain");
}

}  // namespace
}  // namespace agent::observe
