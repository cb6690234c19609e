// Drift of managed files and the audit trail through the running agent and
// real nginx: a hand edit, a deleted route file and a stray managed file show
// up; reapply and adopt bring the agent and the disk back into agreement, and
// leave everything as it was when nginx refuses them; every change is in the
// audit file, which survives a kill in the middle of a write.
//
// Time budget: each case runs well under 30 s (a few route writes with
// nginx's test and reload each); the suite under two minutes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using support::readFile;
using Json = nlohmann::ordered_json;

const std::string kAuditFile = "/var/lib/zentrop-agent/audit.log";

class DriftAudit : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    ASSERT_TRUE(startAgent(options()));
  }
  AgentOptions options() {
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir()};
    return o;
  }
  HttpResponse put(const std::string& domain) {
    Json j = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(up_.port())}};
    return agent().send(
        {"PUT", "/api/v1/routes", {{"Authorization", "Bearer " + agent().token()}}, j.dump()},
        std::chrono::seconds(60));
  }
  std::string routeFile(const std::string& domain) {
    return nginx().confDir() + "/zentrop-" + domain + ".conf";
  }
  Json drift() {
    auto r = agent().get("/api/v1/drift");
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonBody(r)["files"];
  }
  // The listing's "drift" by domain.
  std::map<std::string, Json> listingDrift() {
    std::map<std::string, Json> out;
    for (const Json& item : jsonBody(agent().get("/api/v1/routes"))) {
      out[item["domain"]] = item["drift"];
    }
    return out;
  }
  Json audit(const std::string& query = "") {
    auto r = agent().get("/api/v1/audit" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonBody(r)["entries"];
  }

  support::EchoUpstream up_;
};

TEST_F(DriftAudit, HandEditDeletionAndStrayManagedFileShowUp) {
  ASSERT_EQ(put("a.example").status, 200);
  ASSERT_EQ(put("b.example").status, 200);
  EXPECT_EQ(drift(), Json::array());
  EXPECT_EQ(listingDrift(),
            (std::map<std::string, Json>{{"a.example", nullptr}, {"b.example", nullptr}}));

  const std::string a = routeFile("a.example");
  const std::string wrote = readFile(a);
  ASSERT_TRUE(support::writeFile(a, wrote + "# tuned by hand\n", 0640));
  ASSERT_EQ(::unlink(routeFile("b.example").c_str()), 0);
  // A copy made by hand carries the marker but is none of the agent's.
  ASSERT_TRUE(support::writeFile(routeFile("stray.example"), wrote, 0640));
  // A file of the user's without the marker is not the agent's business.
  ASSERT_TRUE(support::writeFile(nginx().confDir() + "/mine.conf", "# mine\n", 0644));
  // Only the mode changed.
  const std::string limits = "/var/lib/zentrop-agent/route-limits.json";
  ASSERT_EQ(::chmod(limits.c_str(), 0644), 0);

  Json files = drift();
  ASSERT_EQ(files.size(), 4u) << files.dump();
  EXPECT_EQ(files[0]["path"], a);
  EXPECT_EQ(files[0]["kind"], "route");
  EXPECT_EQ(files[0]["state"], "modified");
  EXPECT_EQ(files[0]["reasons"], Json({"content"}));
  EXPECT_NE(files[0]["diff"].get<std::string>().find("\n+# tuned by hand\n"), std::string::npos)
      << files[0]["diff"];
  EXPECT_EQ(files[1]["path"], routeFile("b.example"));
  EXPECT_EQ(files[1]["state"], "missing");
  EXPECT_EQ(files[2]["path"], routeFile("stray.example"));
  EXPECT_EQ(files[2]["state"], "unexpected");
  EXPECT_EQ(files[3]["path"], limits);
  EXPECT_EQ(files[3]["kind"], "limit_state");
  EXPECT_EQ(files[3]["reasons"], Json({"mode"}));

  auto listed = listingDrift();
  EXPECT_EQ(listed["a.example"], Json::parse(R"({"reasons":["content"],"state":"modified"})"));
  EXPECT_EQ(listed["stray.example"], Json::parse(R"({"state":"unexpected"})"));
  EXPECT_FALSE(listed.contains("b.example"));

  // A route the agent writes again is its own once more.
  ASSERT_EQ(put("b.example").status, 200);
  files = drift();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0]["path"], a);
  for (const Json& f : files) {
    EXPECT_NE(f["path"], routeFile("b.example")) << files.dump();
  }
}

TEST_F(DriftAudit, AdoptAndReapplyAndTheirRefusals) {
  ASSERT_EQ(put("a.example").status, 200);
  const std::string path = routeFile("a.example");
  const std::string wrote = readFile(path);

  // Adopt: the hand edit becomes the route; the agent's bytes a version.
  const std::string edited = wrote + "# kept by hand\n";
  ASSERT_TRUE(support::writeFile(path, edited, 0640));
  auto r = agent().request("POST", "/api/v1/drift/A.Example/adopt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"domain\":\"a.example\",\"ok\":true}\n");
  EXPECT_EQ(drift(), Json::array());
  EXPECT_EQ(readFile(path), edited);
  Json versions = jsonBody(agent().get("/api/v1/routes/a.example/versions"))["versions"];
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(jsonBody(agent().get("/api/v1/routes/a.example/versions/" +
                                 versions[0]["name"].get<std::string>()))["content"],
            wrote);

  // Reapply: the adopted bytes come back; the hand edit is kept as a version.
  const std::string again = edited + "# second edit\n";
  ASSERT_TRUE(support::writeFile(path, again, 0600));
  r = agent().request("POST", "/api/v1/drift/a.example/reapply");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(path), edited);
  EXPECT_EQ(support::fileMode(path), 0640u);
  EXPECT_EQ(drift(), Json::array());
  versions = jsonBody(agent().get("/api/v1/routes/a.example/versions"))["versions"];
  EXPECT_EQ(jsonBody(agent().get("/api/v1/routes/a.example/versions/" +
                                 versions[0]["name"].get<std::string>()))["content"],
            again);

  // nginx refuses what is on disk: adopt fails and the file stays as found.
  std::string broken = edited;
  broken.insert(broken.rfind('}'), "    no_such_directive on;\n");
  ASSERT_TRUE(support::writeFile(path, broken, 0640));
  r = agent().request("POST", "/api/v1/drift/a.example/adopt");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(jsonBody(r)["error"].get<std::string>().rfind("nginx config rejected: ", 0), 0u)
      << r.body;
  EXPECT_EQ(readFile(path), broken);
  ASSERT_EQ(drift().size(), 1u);

  // nginx refuses the whole configuration: reapply fails and changes nothing.
  const std::string other = nginx().confDir() + "/other.conf";
  ASSERT_TRUE(support::writeFile(other, "this is not nginx\n", 0644));
  r = agent().request("POST", "/api/v1/drift/a.example/reapply");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(readFile(path), broken);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  r = agent().request("POST", "/api/v1/drift/a.example/reapply");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(path), edited);

  r = agent().request("POST", "/api/v1/drift/nothing.example/reapply");
  EXPECT_EQ(r.status, 404) << r.body;
  r = agent().request("POST", "/api/v1/drift/a..b/adopt");
  EXPECT_EQ(r.status, 400) << r.body;

  // Every one of them is in the audit trail, newest first.
  Json entries = audit("?limit=6");
  ASSERT_EQ(entries.size(), 6u) << entries.dump();
  EXPECT_EQ(entries[0]["route"], "/api/v1/drift/{domain}/adopt");
  EXPECT_EQ(entries[0]["status"], 400);
  EXPECT_EQ(entries[1]["status"], 404);
  EXPECT_EQ(entries[2]["route"], "/api/v1/drift/{domain}/reapply");
  EXPECT_EQ(entries[2]["status"], 200);
  EXPECT_EQ(entries[2]["domain"], "a.example");
  EXPECT_EQ(entries[2]["client"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  bool routeFileHashed = false;
  for (const Json& f : entries[2]["files"]) {
    routeFileHashed = routeFileHashed || (f["path"] == path && f["before"].is_string() &&
                                          f["after"].is_string() && f["before"] != f["after"]);
  }
  EXPECT_TRUE(routeFileHashed) << entries[2].dump();
  EXPECT_EQ(entries[3]["status"], 502);
  EXPECT_EQ(entries[3]["files"], Json::array());
  EXPECT_EQ(entries[4]["route"], "/api/v1/drift/{domain}/adopt");
  EXPECT_EQ(entries[4]["status"], 502);
  EXPECT_EQ(entries[4]["error"].get<std::string>().rfind("nginx config rejected: ", 0), 0u);
}

// Adopt publishes only the file in the managed directory itself, with the
// mode of every route file, and refuses what PUT refuses: an edit that adds
// another route's name, which nginx would then serve from this file.
TEST_F(DriftAudit, AdoptTakesTheRegularFileWithTheRouteModeAndPutsChecks) {
  ASSERT_EQ(put("a.example").status, 200);
  ASSERT_EQ(put("b.example").status, 200);
  const std::string path = routeFile("a.example");
  const std::string wrote = readFile(path);

  // A link in place of the route file, to a file anyone may write.
  const std::string target = tmp() / "elsewhere.conf";
  ASSERT_TRUE(support::writeFile(target, wrote + "# through a link\n", 0777));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto r = agent().request("POST", "/api/v1/drift/a.example/adopt");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(jsonBody(r).value("error", ""),
            "the route file is a symbolic link: adopt takes only a regular file in the managed "
            "directory; replace the link with the file itself");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The edit as a file of its own, with a mode anyone may write.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(support::writeFile(path, wrote + "# by hand\n", 0666));
  r = agent().request("POST", "/api/v1/drift/a.example/adopt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(support::fileMode(path), 0640u);
  EXPECT_EQ(drift(), Json::array());

  // nginx reads a's file first: naming b.example there takes that route.
  std::string takeover = wrote;
  const std::string name = "server_name a.example;";
  ASSERT_NE(takeover.find(name), std::string::npos) << takeover;
  takeover.replace(takeover.find(name), name.size(), "server_name a.example b.example;");
  ASSERT_TRUE(support::writeFile(path, takeover, 0640));
  r = agent().request("POST", "/api/v1/drift/a.example/adopt");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(jsonBody(r).value("error", ""),
            "nginx ignores the route: another server block is named b.example in " + path);
  EXPECT_EQ(readFile(path), takeover);
  EXPECT_EQ(drift().size(), 1u);
}

TEST_F(DriftAudit, AuditFileSurvivesAKillInTheMiddleOfAWrite) {
  auto r = agent().send({"PUT",
                         "/api/v1/routes",
                         {{"Authorization", "Bearer " + agent().token()}, {"X-Request-Id", "one"}},
                         Json{{"domain", "a.example"},
                              {"upstream", "127.0.0.1:" + std::to_string(up_.port())},
                              {"basic_auth_user", "u"},
                              {"basic_auth_password", "pw-not-in-the-audit"}}
                             .dump()},
                        std::chrono::seconds(60));
  ASSERT_EQ(r.status, 200) << r.body;
  struct stat st;
  ASSERT_EQ(::stat(kAuditFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(kAuditFile).find("pw-not-in-the-audit"), std::string::npos);
  EXPECT_EQ(readFile(kAuditFile).find(agent().token()), std::string::npos);

  // Killed while an entry was half written: its start is in the file, its
  // end never came.
  agent().signal(SIGKILL);
  ASSERT_TRUE(agent().wait(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(support::writeFile(
      kAuditFile, readFile(kAuditFile) + "{\"time\":\"2026-01-02T03:04:05Z\",\"req", 0600));

  ASSERT_TRUE(startAgent(options()));
  Json entries = audit();
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["request_id"], "one");

  r = agent().send({"DELETE",
                    "/api/v1/routes/a.example",
                    {{"Authorization", "Bearer " + agent().token()}, {"X-Request-Id", "two"}},
                    ""},
                   std::chrono::seconds(60));
  ASSERT_EQ(r.status, 200) << r.body;
  entries = audit();
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["request_id"], "two");
  EXPECT_EQ(entries[1]["request_id"], "one");
  const std::string text = readFile(kAuditFile);
  EXPECT_NE(text.find("\"req\n{\"time\""), std::string::npos) << text;

  EXPECT_EQ(audit("?since=2999-01-01T00:00:00Z"), Json::array());
  EXPECT_EQ(audit("?limit=1").size(), 1u);
  EXPECT_EQ(agent().get("/api/v1/audit?since=yesterday").status, 400);
  EXPECT_EQ(agent().get("/api/v1/audit?limit=0").status, 400);
}

}  // namespace
}  // namespace e2e
