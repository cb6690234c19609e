// A change of nginx's configuration through the running agent either takes
// and nginx serves it, or leaves every file it touched exactly as it was
// (bytes, mode, owner and group, or absence): when nginx's test refuses it,
// when the running master refuses to load it, while the agent does not yet
// know its managed directory, and when the agent is killed or stopped while
// nginx tests the change.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "e2e/harness.h"
#include "support/file_state.h"
#include "support/tls.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using support::fileExists;
using support::PathStates;
using support::sameStates;
using Json = nlohmann::ordered_json;

const std::string kStateDir = "/var/lib/zentrop-agent";
const std::string kTLSDir = "/etc/zentrop-agent/tls";
// The port of a server of the user's that makes the master refuse reloads.
constexpr uint16_t kHeldPort = 8099;

support::Headers basicAuth(const std::string& user, const std::string& password) {
  return {{"Authorization", "Basic " + base64(user + ":" + password)}};
}

class Transaction : public AgentTest {
 public:
  // For the case tables below.
  using AgentTest::agent;
  using AgentTest::nginx;
  using AgentTest::tmp;

  // The agent on the prefix's conf.d, named explicitly (no detection).
  AgentOptions options() {
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir()};
    return o;
  }
  std::string routeFile(const std::string& domain) {
    return nginx().confDir() + "/zentrop-" + domain + ".conf";
  }
  static std::string passwordFile(const std::string& domain) {
    return kStateDir + "/basicauth/" + domain + ".htpasswd";
  }
  // A second directory nginx loads, where stray copies of route files live.
  std::string strayDir() const { return tmp().sub("stray"); }

  // Every file a change here may touch, with everything below the
  // directories: the managed directory (route files, their hidden version
  // directories, the zone, geo and front files), the stray directory, the
  // password files, the China list, the certificates, the limit state, and
  // the HTTPS front's TLS files and state.
  PathStates files() {
    return support::pathStates({nginx().confDir(), strayDir(), kStateDir + "/basicauth",
                                kStateDir + "/geo", kStateDir + "/certs",
                                kStateDir + "/route-limits.json",
                                kStateDir + "/https_transport.json", kTLSDir});
  }

  Json route(const std::string& domain, Json extra = Json::object()) const {
    Json j = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(upstream.port())}};
    for (auto& [k, v] : extra.items()) {
      j[k] = v;
    }
    return j;
  }
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return agent().send({method, target, {{"Authorization", "Bearer " + agent().token()}}, body},
                        std::chrono::seconds(60));
  }
  HttpResponse put(const Json& route) { return call("PUT", "/api/v1/routes", route.dump()); }
  HttpResponse uploadChina(const std::string& content) {
    return call("PUT", "/api/v1/china-cidr", Json{{"content", content}}.dump());
  }
  HttpResponse uploadCert(const std::string& domain, const std::string& cert,
                          const std::string& key) {
    return call("POST", "/api/v1/certs",
                Json{{"domain", domain}, {"fullchain_pem", cert}, {"key_pem", key}}.dump());
  }
  HttpResponse putFront(const support::CertFiles& pair, int port) {
    return call("PUT", "/api/v1/transport/https",
                Json{{"cert_pem", pair.cert}, {"key_pem", pair.key}, {"port", port}}.dump());
  }

  // From here on the running master refuses every reload while nginx's test
  // passes: a server of the user's in the managed directory listens on a
  // port this test holds.
  ::testing::AssertionResult refuseReloads() {
    held_.emplace(kHeldPort);
    if (!held_->ok()) {
      return ::testing::AssertionFailure() << "cannot hold port " << kHeldPort;
    }
    if (!support::writeFile(nginx().confDir() + "/user-held.conf",
                            "server {\n    listen " + std::to_string(kHeldPort) +
                                ";\n    server_name held.example;\n    return 204;\n}\n")) {
      return ::testing::AssertionFailure() << "cannot write user-held.conf";
    }
    return ::testing::AssertionSuccess();
  }

  // Has the nginx wrapper, on the first configuration test (-t or -T) that
  // finds the shell test `written` true, send sig to the agent running now
  // and then run `afterwards`, before nginx itself runs.
  void signalDuringNginxTest(const std::string& sig, const std::string& written,
                             const std::string& afterwards = "") {
    const std::string armed = nginx().path("signal-armed");
    const std::string pid = nginx().path("signal-pid");
    ASSERT_TRUE(support::writeFile(pid, std::to_string(agent().pid())));
    ASSERT_TRUE(support::writeFile(armed, ""));
    nginx().setBeforeRun("case \"$1\" in -t|-T) ;; *) exit 0 ;; esac\n" + written +
                         " || exit 0\n"
                         "rm '" +
                         armed +
                         "' 2>/dev/null || exit 0\n"
                         "kill -" +
                         sig + " \"$(cat '" + pid + "')\"\n" + afterwards + "exit 0\n");
  }

  // State a case sets up for its checks.
  support::EchoUpstream upstream;
  std::string secret;
  std::string version;
  support::CertFiles servedPair;

 protected:
  void SetUp() override {
    AgentTest::SetUp();
    support::NginxOptions o = nginxOptions();
    o.extraHttp = "    include " + strayDir() + "/*.conf;\n";
    ASSERT_TRUE(support::makeDirs(strayDir()));
    ASSERT_TRUE(startNginx(o));
    ASSERT_TRUE(startAgent(options()));
  }

 private:
  std::optional<HeldPort> held_;
};

// A change refused by nginx: everything it touched is as it was, and what
// nginx served is still served.
struct RefusedCase {
  std::string label;
  // Brings about the state that must survive.
  std::function<void(Transaction&)> setUp;
  // The running master refuses the change (nginx's test passes it); else the
  // change itself fails nginx's test.
  bool masterRefuses = false;
  std::function<HttpResponse(Transaction&)> change;
  // Requests through nginx afterwards.
  std::function<void(Transaction&)> stillServed;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

// A route with the password "old-secret" for alice: the old password logs
// in, the new one does not.
void explicitPasswordSetUp(Transaction& t) {
  auto r = t.put(t.route("auth.example",
                         {{"basic_auth_user", "alice"}, {"basic_auth_password", "old-secret"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(serves("auth.example", 200, basicAuth("alice", "old-secret")));
}
void oldPasswordStillLogsIn(Transaction&) {
  EXPECT_TRUE(serves("auth.example", 200, basicAuth("alice", "old-secret")));
  EXPECT_TRUE(serves("auth.example", 401, basicAuth("alice", "new-secret")));
}

// A route with a password the agent generated for alice; the password file
// belongs to the workers' group.
void generatedPasswordSetUp(Transaction& t) {
  auto r = t.put(t.route("auth.example", {{"basic_auth_user", "alice"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  t.secret = jsonBody(r).value("basic_auth_password", "");
  ASSERT_EQ(t.secret.size(), 16u) << r.body;
  ASSERT_TRUE(serves("auth.example", 200, basicAuth("alice", t.secret)));
}
void generatedPasswordStillLogsIn(Transaction& t) {
  EXPECT_TRUE(serves("auth.example", 200, basicAuth("alice", t.secret)));
}

void chinaSetUp(Transaction& t) {
  ASSERT_EQ(t.uploadChina("127.0.0.0/8 1;").status, 200);
  ASSERT_EQ(t.put(t.route("cn.example", {{"china_only", true}})).status, 200);
  ASSERT_TRUE(serves("cn.example", 200));
}

// A TLS route on 443 serving an uploaded pair.
void certSetUp(Transaction& t) {
  t.servedPair = support::makeCert(t.tmp().path(), "served", 30);
  ASSERT_EQ(t.uploadCert("tls.example", t.servedPair.cert, t.servedPair.key).status, 200);
  auto r = t.put(t.route("tls.example", {{"tls", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(presentedCertificate(443, "tls.example"), t.servedPair.cert);
}
void certStillServed(Transaction& t) {
  EXPECT_EQ(presentedCertificate(443, "tls.example"), t.servedPair.cert);
}

// A route whose managed copy nginx also loads from the stray directory.
void straySetUp(Transaction& t) {
  ASSERT_EQ(t.put(t.route("stray.example")).status, 200);
  ASSERT_TRUE(support::writeFile(t.strayDir() + "/zentrop-stray.example.conf",
                                 support::readFile(t.routeFile("stray.example"))));
  auto r = t.call("POST", "/api/v1/nginx/reload");
  ASSERT_EQ(jsonBody(r)["ok"], true) << r.body;
  ASSERT_TRUE(serves("stray.example", 200));
}

// A route with one version besides the file in force.
void versionedSetUp(Transaction& t, const std::string& domain) {
  ASSERT_EQ(t.put(t.route(domain, {{"client_max_body_size", "1m"}})).status, 200);
  ASSERT_EQ(t.put(t.route(domain, {{"client_max_body_size", "2m"}})).status, 200);
  Json versions = jsonBody(t.agent().get("/api/v1/routes/" + domain + "/versions"))["versions"];
  ASSERT_EQ(versions.size(), 1u) << versions.dump();
  t.version = versions[0]["name"].get<std::string>();
  ASSERT_TRUE(serves(domain, 200));
}

std::vector<RefusedCase> refusedCases() {
  // A route with tls but no certificate in place fails nginx's test.
  return {
      {"ExplicitPasswordNginxTestRefuses", explicitPasswordSetUp, false,
       [](Transaction& t) {
         return t.put(t.route(
             "auth.example",
             {{"basic_auth_user", "alice"}, {"basic_auth_password", "new-secret"}, {"tls", true}}));
       },
       oldPasswordStillLogsIn},
      {"ExplicitPasswordMasterRefuses", explicitPasswordSetUp, true,
       [](Transaction& t) {
         return t.put(t.route("auth.example", {{"basic_auth_user", "alice"},
                                               {"basic_auth_password", "new-secret"}}));
       },
       oldPasswordStillLogsIn},
      {"GeneratedPasswordNginxTestRefuses", generatedPasswordSetUp, false,
       [](Transaction& t) {
         return t.put(t.route("auth.example", {{"basic_auth_user", "bob"}, {"tls", true}}));
       },
       generatedPasswordStillLogsIn},
      {"GeneratedPasswordMasterRefuses", generatedPasswordSetUp, true,
       [](Transaction& t) { return t.put(t.route("auth.example", {{"basic_auth_user", "bob"}})); },
       generatedPasswordStillLogsIn},
      {"RoutePutMasterRefusesAddsNoVersion",
       [](Transaction& t) { versionedSetUp(t, "ver.example"); }, true,
       [](Transaction& t) {
         return t.put(t.route("ver.example", {{"client_max_body_size", "3m"}}));
       },
       [](Transaction&) { EXPECT_TRUE(serves("ver.example", 200)); }},
      {"RoutePutNginxTestRefusesAddsNoVersion",
       [](Transaction& t) { versionedSetUp(t, "ver.example"); }, false,
       [](Transaction& t) { return t.put(t.route("ver.example", {{"tls", true}})); },
       [](Transaction&) { EXPECT_TRUE(serves("ver.example", 200)); }},
      {"DeleteMasterRefuses", [](Transaction& t) { versionedSetUp(t, "keep.example"); }, true,
       [](Transaction& t) { return t.call("DELETE", "/api/v1/routes/keep.example"); },
       [](Transaction&) { EXPECT_TRUE(serves("keep.example", 200)); }},
      {"RollbackMasterRefuses", [](Transaction& t) { versionedSetUp(t, "rb.example"); }, true,
       [](Transaction& t) {
         return t.call("POST", "/api/v1/routes/rb.example/versions/" + t.version + "/rollback");
       },
       [](Transaction&) { EXPECT_TRUE(serves("rb.example", 200)); }},
      {"ChinaListNginxTestRefuses", chinaSetUp, false,
       [](Transaction& t) { return t.uploadChina("127.0.0.0/8 one two three;"); },
       [](Transaction&) { EXPECT_TRUE(serves("cn.example", 200)); }},
      {"ChinaListMasterRefuses", chinaSetUp, true,
       // Taken up, this list would refuse 127.0.0.1.
       [](Transaction& t) { return t.uploadChina("10.0.0.0/8 1;"); },
       [](Transaction&) { EXPECT_TRUE(serves("cn.example", 200)); }},
      {"CertUploadNginxTestRefuses", certSetUp, false,
       [](Transaction& t) {
         support::CertFiles other = support::makeCert(t.tmp().path(), "other", 30);
         return t.uploadCert("tls.example", other.cert, "not a key");
       },
       certStillServed},
      {"CertUploadMasterRefuses", certSetUp, true,
       [](Transaction& t) {
         support::CertFiles other = support::makeCert(t.tmp().path(), "other", 30);
         return t.uploadCert("tls.example", other.cert, other.key);
       },
       certStillServed},
      {"StrayCopyNginxTestRefuses", straySetUp, false,
       [](Transaction& t) { return t.put(t.route("stray.example", {{"tls", true}})); },
       [](Transaction&) { EXPECT_TRUE(serves("stray.example", 200)); }},
      {"StrayCopyMasterRefuses", straySetUp, true,
       [](Transaction& t) {
         return t.put(t.route("stray.example", {{"client_max_body_size", "3m"}}));
       },
       [](Transaction&) { EXPECT_TRUE(serves("stray.example", 200)); }},
      // No front before: none after, and no TLS files either.
      {"FirstHttpsFrontNginxTestRefuses",
       [](Transaction& t) {
         ASSERT_TRUE(
             support::writeFile(t.nginx().confDir() + "/taken.conf",
                                "server {\n    listen 8443 default_server;\n    return 204;\n}\n"));
         ASSERT_EQ(t.call("POST", "/api/v1/nginx/reload").status, 200);
         ASSERT_TRUE(eventually([] { return support::httpRequest(8443, {}).status == 204; }));
       },
       false,
       [](Transaction& t) {
         return t.putFront(support::makeCert(t.tmp().path(), "front", 30), 8443);
       },
       [](Transaction&) { EXPECT_EQ(support::httpRequest(8443, {}).status, 204); }},
      {"HttpsFrontMasterRefuses",
       [](Transaction& t) {
         t.servedPair = support::makeCert(t.tmp().path(), "front", 30);
         auto r = t.putFront(t.servedPair, 7443);
         ASSERT_EQ(r.status, 200) << r.body;
       },
       true,
       [](Transaction& t) {
         return t.putFront(support::makeCert(t.tmp().path(), "other", 30), 7443);
       },
       [](Transaction& t) {
         EXPECT_EQ(presentedCertificate(7443), t.servedPair.cert);
         EXPECT_EQ(httpsGet(7443, "/api/v1/ping", t.agent().token()).status, 200);
       }},
  };
}

class RefusedChange : public Transaction, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedChange, LeavesEveryFileAsItWas) {
  const RefusedCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.setUp(*this));
  if (c.masterRefuses) {
    ASSERT_TRUE(refuseReloads());
  }
  const PathStates before = files();
  HttpResponse r = c.change(*this);
  EXPECT_EQ(r.status, 502) << r.body << r.error;
  EXPECT_TRUE(sameStates(before, files()));
  if (c.stillServed) {
    c.stillServed(*this);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedChange, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return info.param.label; });

// While the agent does not know its managed directory yet, a DELETE either
// finds the directory and deletes the route, or says why it cannot (503);
// it never reports a deletion it did not make.
class UnknownDirectory : public Transaction {
 protected:
  // Publishes gone.example through an agent on the named directory and stops
  // it; each test then starts one that has to detect the directory.
  void SetUp() override {
    Transaction::SetUp();
    ASSERT_EQ(put(route("gone.example")).status, 200);
    ASSERT_TRUE(serves("gone.example", 200));
    ASSERT_TRUE(agent().stop());
    before_ = files();
  }
  void expectDeletedOrRefused() {
    HttpResponse r = call("DELETE", "/api/v1/routes/gone.example");
    if (r.status == 200) {
      EXPECT_FALSE(fileExists(routeFile("gone.example"))) << "answered " << r.body;
      EXPECT_TRUE(eventually([] { return viaNginx("gone.example").status != 200; }));
      return;
    }
    EXPECT_EQ(r.status, 503) << r.body << r.error;
    EXPECT_FALSE(jsonBody(r).value("error", "").empty()) << r.body;
    // A detection still under way removes its probe file when it ends.
    EXPECT_TRUE(eventually([&] { return !fileExists(nginx().confDir() + "/zentrop-probe.conf"); }));
    EXPECT_TRUE(sameStates(before_, files()));
    EXPECT_TRUE(serves("gone.example", 200));
  }

  PathStates before_;
};

TEST_F(UnknownDirectory, DeleteAfterAFailedDetection) {
  // The detection's `nginx -T` fails while dump-fails exists.
  const std::string fails = nginx().path("dump-fails");
  const std::string failed = nginx().path("dump-failed");
  ASSERT_TRUE(support::writeFile(fails, ""));
  nginx().setBeforeRun("if [ \"$1\" = -T ] && [ -e '" + fails + "' ]; then touch '" + failed +
                       "'; exit 1; fi\nexit 0\n");
  ASSERT_TRUE(startAgent(agentOptions()));
  ASSERT_TRUE(eventually([&] { return fileExists(failed); }));
  ASSERT_EQ(unlink(fails.c_str()), 0);
  expectDeletedOrRefused();
}

TEST_F(UnknownDirectory, DeleteDuringTheDetection) {
  // The detection's test of its probe file takes 3 s (once).
  const std::string slow = nginx().path("probe-slow");
  const std::string probing = nginx().path("probing");
  ASSERT_TRUE(support::writeFile(slow, ""));
  nginx().setBeforeRun("if [ \"$1\" = -t ] && [ -e '" + nginx().confDir() +
                       "/zentrop-probe.conf' ] && rm '" + slow + "' 2>/dev/null; then touch '" +
                       probing + "'; sleep 3; fi\nexit 0\n");
  ASSERT_TRUE(startAgent(agentOptions()));
  ASSERT_TRUE(eventually([&] { return fileExists(probing); }));
  expectDeletedOrRefused();
}

// The agent killed while nginx tests a change: at its next start, before it
// answers, the change is undone.
struct KilledCase {
  std::string label;
  std::function<void(Transaction&)> setUp;
  // A shell test that holds once the change is written (the agent is killed
  // in the first nginx test after that).
  std::function<std::string(Transaction&)> written;
  std::function<HttpResponse(Transaction&)> change;
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.label; }

std::vector<KilledCase> killedCases() {
  auto routeHolds = [](const std::string& text) {
    return [text](Transaction& t) {
      return "grep -qF '" + text + "' '" + t.routeFile("kill.example") + "'";
    };
  };
  auto published = [](Transaction& t) { versionedSetUp(t, "kill.example"); };
  return {
      {"PutOfARoute", published, routeHolds("client_max_body_size 7m;"),
       [](Transaction& t) {
         return t.put(t.route("kill.example", {{"client_max_body_size", "7m"}}));
       }},
      {"PutOfANewRoute", published,
       [](Transaction& t) { return "[ -e '" + t.routeFile("new.example") + "' ]"; },
       [](Transaction& t) { return t.put(t.route("new.example")); }},
      {"PutOfANewBasicAuthUser", generatedPasswordSetUp,
       [](Transaction&) {
         return "grep -q '^bob:' '" + Transaction::passwordFile("auth.example") + "'";
       },
       [](Transaction& t) { return t.put(t.route("auth.example", {{"basic_auth_user", "bob"}})); }},
      {"DeleteOfARoute", published,
       [](Transaction& t) { return "[ ! -e '" + t.routeFile("kill.example") + "' ]"; },
       [](Transaction& t) { return t.call("DELETE", "/api/v1/routes/kill.example"); }},
  };
}

class KilledChange : public Transaction, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledChange, IsUndoneAtTheNextStart) {
  const KilledCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.setUp(*this));
  const PathStates before = files();
  // A running master is a change's test, and no nginx run comes between the
  // write and its verdict: without one, nginx's own test is the step cut.
  nginx().stop();
  ASSERT_NO_FATAL_FAILURE(signalDuringNginxTest("KILL", c.written(*this)));
  HttpResponse r = c.change(*this);
  auto ended = agent().wait(std::chrono::seconds(5));
  ASSERT_TRUE(ended) << "the agent was never killed: no nginx test ran once the change was "
                        "written; it answered "
                     << r.status << " " << r.body;
  EXPECT_EQ(ended->signal, SIGKILL) << ended->describe();

  ASSERT_TRUE(startAgent(options()));
  auto tested = nginx().run({"-t"});
  EXPECT_EQ(tested.status.code, 0) << tested.out;
  EXPECT_TRUE(sameStates(before, files()));
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledChange, ::testing::ValuesIn(killedCases()),
                         [](const auto& info) { return info.param.label; });

// A journal of another release, or a damaged one, stays where it is: every
// change answers 503 naming it, and the status report shows it, until an
// operator moves it aside.
TEST_F(Transaction, AJournalItCannotReadHoldsChangesUntilMovedAside) {
  ASSERT_TRUE(agent().stop());
  const std::string journal = kStateDir + "/nginx-change.journal";
  ASSERT_TRUE(support::writeFile(journal, "A 12\n/etc/x.conf\n", 0600));
  ASSERT_TRUE(startAgent(options()));
  HttpResponse r = put(route("held.example"));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(jsonBody(r).value("error", "").find(journal), std::string::npos) << r.body;
  Json status = jsonBody(agent().get("/api/v1/status"));
  EXPECT_EQ(status["nginx_change"]["state"], "journal_unreadable") << status.dump();
  EXPECT_EQ(support::readFile(journal), "A 12\n/etc/x.conf\n");
  EXPECT_FALSE(fileExists(routeFile("held.example")));

  ASSERT_EQ(::rename(journal.c_str(), (journal + ".aside").c_str()), 0);
  r = put(route("held.example"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(jsonBody(agent().get("/api/v1/status")).contains("nginx_change"));
  EXPECT_TRUE(serves("held.example", 200));
}

// SIGTERM while nginx tests a change and goes on testing past the agent's
// 5 s stop budget: the agent keeps its budget, and leaves the files as they
// were before the change (it cannot have taken: nginx never finished its
// test), never half written.
TEST_F(Transaction, StopDuringNginxTestKeepsTheBudgetAndTheFiles) {
  ASSERT_NO_FATAL_FAILURE(versionedSetUp(*this, "stop.example"));
  const PathStates before = files();
  // Without a running master nginx's own test is a change's test.
  nginx().stop();
  const std::string testEnded = nginx().path("nginx-test-ended");
  ASSERT_NO_FATAL_FAILURE(signalDuringNginxTest(
      "TERM", "grep -qF 'client_max_body_size 7m;' '" + routeFile("stop.example") + "'",
      "sleep 12\ntouch '" + testEnded + "'\n"));
  // The reply, if any, comes when the agent ends.
  HttpResponse r = put(route("stop.example", {{"client_max_body_size", "7m"}}));
  auto ended = agent().wait(std::chrono::seconds(30));
  const bool testWasOver = fileExists(testEnded);
  ASSERT_TRUE(ended) << "reply " << r.status << " " << r.body << r.error;
  // The wrapper sleeps well past the budget: an agent that waited for
  // nginx's test ends after it.
  EXPECT_FALSE(testWasOver) << "the agent ended only after nginx's test (" << ended->describe()
                            << ")";
  auto tested = nginx().run({"-t"});
  EXPECT_EQ(tested.status.code, 0) << tested.out;
  EXPECT_TRUE(sameStates(before, files()));
}

}  // namespace
}  // namespace e2e
