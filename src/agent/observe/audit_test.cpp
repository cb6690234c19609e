#include "agent/observe/audit.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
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

}  // namespace
}  // namespace agent::observe
