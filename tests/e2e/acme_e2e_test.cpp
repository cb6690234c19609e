// Certificates the agent obtains itself from pebble, the ACME test server,
// on loopback: pebble-challtestsrv answers every name with 127.0.0.1, so
// pebble validates HTTP-01 against the test's nginx on port 80. pebble's
// HTTPS certificate is trusted through the agent's ACME trust-anchor setting.
//
// What pebble 2.4 lacks (renewal information, rate limits) comes from
// acme_standin.py, a loopback proxy in front of it.
//
// Time budget: each case issues one or two certificates (about a second each
// with PEBBLE_VA_NOSLEEP) and waits at most 60 s for an outcome; well inside
// the 180 s per case.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "support/child.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

const std::string kCerts = "/var/lib/zentrop-agent/certs";

bool portOpen(int port) {
  support::Finished f = support::runToEnd({"/usr/bin/curl", "-sk", "-o", "/dev/null",
                                           "https://127.0.0.1:" + std::to_string(port) + "/"},
                                          {}, std::chrono::seconds(5));
  return f.status.exited && f.status.code == 0;
}

class Acme : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Room in nginx's server name table for the longest names tested.
    support::NginxOptions n = nginxOptions_;
    n.extraHttp += "server_names_hash_bucket_size 128;\n";
    ASSERT_TRUE(startNginx(n));
    startPebble(pebbleEnv_);
    std::string directory = "https://localhost:14000/dir";
    if (!standInMode_.empty()) {
      startStandIn();
      directory = "https://localhost:14443/dir";
    }
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir(), "-acme-directory",
              directory,         "-acme-ca-file",   tmp().path() + "/pebble.crt",
              "-acme-email",     "ops@acme-e2e.org"};
    o.args.insert(o.args.end(), agentArgs_.begin(), agentArgs_.end());
    o.env.insert(o.env.end(), agentEnv_.begin(), agentEnv_.end());
    ASSERT_TRUE(startAgent(o));
  }

  void startPebble(const std::vector<std::string>& env) {
    const std::string dir = tmp().path();
    auto cert =
        support::runToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                           "-keyout", dir + "/pebble.key", "-out", dir + "/pebble.crt"},
                          {});
    ASSERT_EQ(cert.status.code, 0) << cert.err;
    Json cfg = {{"pebble",
                 {{"listenAddress", "127.0.0.1:14000"},
                  {"managementListenAddress", "127.0.0.1:15000"},
                  {"certificate", dir + "/pebble.crt"},
                  {"privateKey", dir + "/pebble.key"},
                  {"httpPort", 80},
                  {"tlsPort", 5001},
                  {"ocspResponderURL", ""},
                  {"externalAccountBindingRequired", false}}}};
    for (auto& [k, v] : pebbleConfig_.items()) {
      cfg["pebble"][k] = v;
    }
    std::ofstream(dir + "/pebble.json") << cfg.dump();
    ASSERT_TRUE(
        dns_.spawn({.argv = {"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1",
                             "-defaultIPv6", "", "-dns01", "127.0.0.1:8053", "-http01", "",
                             "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:8055"},
                    .stdoutPath = dir + "/challtestsrv.log",
                    .stderrPath = dir + "/challtestsrv.log"}))
        << dns_.error();
    std::vector<std::string> penv = support::currentEnvironment();
    penv.push_back("PEBBLE_VA_NOSLEEP=1");
    for (const std::string& e : env) {
      penv.push_back(e);
    }
    if (std::find_if(env.begin(), env.end(), [](const std::string& e) {
          return e.starts_with("PEBBLE_WFE_NONCEREJECT=");
        }) == env.end()) {
      penv.push_back("PEBBLE_WFE_NONCEREJECT=0");
    }
    ASSERT_TRUE(pebble_.spawn({.argv = {"/usr/bin/pebble", "-config", dir + "/pebble.json",
                                        "-dnsserver", "127.0.0.1:8053"},
                               .env = penv,
                               .stdoutPath = dir + "/pebble.log",
                               .stderrPath = dir + "/pebble.log"}))
        << pebble_.error();
    ASSERT_TRUE(eventually([] { return portOpen(14000); }))
        << support::readFile(dir + "/pebble.log");
  }

  void startStandIn() {
    const std::string dir = tmp().path();
    ASSERT_TRUE(standIn_.spawn(
        {.argv = {"/usr/bin/python3",
                  std::string(ZENTROP_SOURCE_DIR) + "/tests/e2e/acme_standin.py", standInMode_,
                  "14443", "14000", dir + "/pebble.crt", dir + "/pebble.key", standInLog()},
         .stdoutPath = dir + "/standin.out",
         .stderrPath = dir + "/standin.out"}))
        << standIn_.error();
    ASSERT_TRUE(eventually([] { return portOpen(14443); }))
        << support::readFile(dir + "/standin.out");
  }
  std::string standInLog() { return tmp().path() + "/standin.log"; }
  // Makes the stand-in hold the first request of step (see acme_standin.py)
  // and waits until it does; "" releases it.
  ::testing::AssertionResult hold(const std::string& step) {
    if (step.empty()) {
      std::filesystem::remove(standInLog() + ".hold");
      return ::testing::AssertionSuccess();
    }
    const size_t before = standInLines("held").size();
    std::ofstream(standInLog() + ".hold") << step;
    for (int i = 0; i < 600; ++i) {
      if (standInLines("held").size() > before) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "the stand-in held no " << step << " request\n"
                                         << support::readFile(standInLog()) << agent().stderrText();
  }
  // The stand-in's log lines that have key.
  std::vector<Json> standInLines(const std::string& key) {
    std::vector<Json> out;
    std::ifstream in(standInLog());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains(key)) {
        out.push_back(j);
      }
    }
    return out;
  }

  HttpResponse issue(const Json& body) {
    return agent().request("POST", "/api/v1/certs/acme", body.dump());
  }
  // The listing's entry of domain; null when absent.
  Json entry(const std::string& domain) {
    auto r = agent().get("/api/v1/certs");
    EXPECT_EQ(r.status, 200) << r.body;
    lastListing_ = r.body;
    const Json listing = Json::parse(r.body);
    for (const auto& c : listing["certs"]) {
      if (c["domain"] == domain) {
        return c;
      }
    }
    return nullptr;
  }
  // Polls the listing until domain's state is one of want (60 s at most).
  Json waitState(const std::string& domain, const std::vector<std::string>& want) {
    Json e;
    for (int i = 0; i < 600; ++i) {
      e = entry(domain);
      if (!e.is_null() && std::find(want.begin(), want.end(), e.value("state", "")) != want.end()) {
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no state of " << testing::PrintToString(want) << " for " << domain << ": "
                  << e.dump() << "\n"
                  << lastListing_ << "\n"
                  << agent().stderrText() << agent().stdoutText();
    return e;
  }
  // The issuer of the certificate nginx presents for name on 443.
  std::string servedIssuer(const std::string& name) {
    const std::string pem = presentedCertificate(443, name);
    std::ofstream(tmp().path() + "/served.pem") << pem;
    support::Finished f = support::runToEnd(
        {"/usr/bin/openssl", "x509", "-noout", "-issuer", "-in", tmp().path() + "/served.pem"}, {});
    return f.out;
  }
  HttpResponse putRoute(const Json& req) {
    return agent().send(
        {"PUT", "/api/v1/routes", {{"Authorization", "Bearer " + agent().token()}}, req.dump()},
        std::chrono::seconds(60));
  }

  // The serial number of the certificate nginx presents for name on 443.
  std::string servedSerial(const std::string& name) {
    std::ofstream(tmp().path() + "/served.pem") << presentedCertificate(443, name);
    return support::runToEnd({"/usr/bin/openssl", "x509", "-noout", "-serial", "-in",
                              tmp().path() + "/served.pem"},
                             {})
        .out;
  }

  // The value of one sample of the metrics exposition (name and labels as
  // written), "" when it has none.
  std::string metric(const std::string& series) {
    const std::string text = "\n" + agent().get("/api/v1/metrics/prometheus").body;
    const size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
      return "";
    }
    const size_t start = at + series.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }

  // The issuer of the certificate nginx presents for name on port.
  std::string issuerOn(int port, const std::string& name) {
    std::ofstream(tmp().path() + "/served.pem") << presentedCertificate(port, name);
    return support::runToEnd({"/usr/bin/openssl", "x509", "-noout", "-issuer", "-in",
                              tmp().path() + "/served.pem"},
                             {})
        .out;
  }
  // Writes a server file into nginx's directory and has the running master
  // load it.
  void addServerFile(const std::string& name, const std::string& text) {
    std::ofstream(nginx().confDir() + "/" + name) << text;
    support::Finished f = nginx().run({"-s", "reload"});
    ASSERT_EQ(f.status.code, 0) << f.out;
  }
  // The challenge-only servers in nginx's directory.
  std::vector<std::string> challengeServers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(nginx().confDir())) {
      if (e.path().filename().string().starts_with("zentropagent-acme-")) {
        out.push_back(e.path().filename());
      }
    }
    return out;
  }

  // Set by a derived fixture's constructor: more of pebble's settings and
  // environment, nginx's.
  support::NginxOptions nginxOptions_ = nginxOptions();
  std::string lastListing_;
  Json pebbleConfig_ = Json::object();
  std::vector<std::string> pebbleEnv_;
  std::vector<std::string> agentArgs_;
  std::vector<std::string> agentEnv_;
  std::string standInMode_;  // pebble behind acme_standin.py in this mode; "": none
  support::Child dns_;
  support::Child pebble_;
  support::Child standIn_;
};

// Seconds since the epoch of an RFC 3339 time in UTC ("...Z"); 0 when it is
// not one.
int64_t epochOf(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return in.fail() ? 0 : static_cast<int64_t>(::timegm(&tm));
}

class AcmeShortLived : public Acme {
 protected:
  AcmeShortLived() { pebbleConfig_["certificateValidityPeriod"] = 30; }
};

class AcmeNonceRejecting : public Acme {
 protected:
  AcmeNonceRejecting() { pebbleEnv_ = {"PEBBLE_WFE_NONCEREJECT=20"}; }
};

// Allow list, basic auth and China-only keep 127.0.0.1 out of the site, yet
// the CA's validation (from 127.0.0.1 here) reaches the challenge; the new
// certificate replaces the self-signed one at once on 443.
TEST_F(Acme, RoutedDomainBehindEveryRestrictionGetsItsCertificateServed) {
  support::EchoUpstream up;
  ASSERT_TRUE(makeRouteCert("shop.example"));
  ASSERT_EQ(agent()
                .request("PUT", "/api/v1/china-cidr", Json{{"content", "1.0.1.0/24 1;"}}.dump())
                .status,
            200);
  auto r = putRoute({{"domain", "shop.example"},
                     {"upstream", "127.0.0.1:" + std::to_string(up.port())},
                     {"tls", true},
                     {"redirect_https", true},
                     {"allow_ips", {"10.0.0.0/8"}},
                     {"china_only", true},
                     {"basic_auth_user", "admin"},
                     {"basic_auth_password", "s3cret"},
                     {"rate_limit_rate", 1},
                     {"conn_limit_max", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(servedIssuer("shop.example").find("Pebble"), std::string::npos);

  r = issue({{"domain", "Shop.Example"}, {"alt_names", {"www.shop.example"}}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Json::parse(r.body)["state"], "pending") << r.body;
  Json e = waitState("shop.example", {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_EQ(e["source"], "acme");
  EXPECT_EQ(e["issuer_directory"], "https://localhost:14000/dir");
  EXPECT_TRUE(e.contains("renew_after") && e.contains("not_after")) << e.dump();
  EXPECT_FALSE(e.contains("last_error")) << e.dump();
  EXPECT_TRUE(
      eventually([&] { return servedIssuer("shop.example").find("Pebble") != std::string::npos; }));
  // The same request again: the certificate stands.
  r = issue({{"domain", "shop.example"}, {"alt_names", {"www.shop.example"}}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The site itself still refuses 127.0.0.1; the challenge files are gone.
  EXPECT_TRUE(serves("shop.example", 301));
  // The exchanges with the CA ran in a helper process that ended with the
  // order: the download library never entered the agent.
  const std::string maps = support::readFile("/proc/" + std::to_string(agent().pid()) + "/maps");
  ASSERT_NE(maps.find("zentrop-agent"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcurl"), std::string::npos);
  EXPECT_EQ(maps.find("libzentrop-fetch"), std::string::npos);
}

TEST_F(Acme, DomainWithoutRouteGetsAChallengeServerOnlyWhileItsOrderRuns) {
  auto r = issue({{"domain", "bare.example"}, {"key_type", "rsa2048"}});
  ASSERT_EQ(r.status, 202) << r.body;
  Json e = waitState("bare.example", {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_EQ(e["source"], "acme");
  EXPECT_EQ(e["cert_path"], kCerts + "/bare.example/fullchain.pem");
  support::Finished f = support::runToEnd({"/usr/bin/openssl", "x509", "-noout", "-issuer", "-text",
                                           "-in", kCerts + "/bare.example/fullchain.pem"},
                                          {});
  EXPECT_NE(f.out.find("Pebble"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("rsaEncryption"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(nginx().confDir() + "/zentropagent-acme-bare.example.conf"));

  // Stopping renewal keeps the files and lists the pair as an upload.
  r = agent().request("DELETE", "/api/v1/certs/bare.example/acme", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(entry("bare.example")["source"], "upload");
  EXPECT_TRUE(std::filesystem::exists(kCerts + "/bare.example/privkey.pem"));
  EXPECT_EQ(agent().request("DELETE", "/api/v1/certs/bare.example/acme", "").status, 404);
}

// A server nginx loads first for the name answers 404 to everything, the
// challenge included: the CA's own problem reaches last_error and the next
// attempt waits out the backoff.
TEST_F(Acme, FailedValidationIsExplainedAndBackedOff) {
  addServerFile("aaa-gone.conf",
                "server {\n    listen 80;\n    server_name gone.example;\n    return 404;\n}\n");
  auto r = issue({{"domain", "gone.example"}});
  ASSERT_EQ(r.status, 202) << r.body;
  Json e = waitState("gone.example", {"failed", "valid"});
  ASSERT_EQ(e.value("state", ""), "failed") << e.dump();
  EXPECT_NE(e.value("last_error", "").find("urn:ietf:params:acme:error:"), std::string::npos)
      << e.dump();
  EXPECT_NE(e.value("last_error", "").find("404"), std::string::npos) << e.dump();
  // At least the first minute of backoff.
  EXPECT_GE(e.value("next_attempt", ""), e.value("last_attempt", "")) << e.dump();
  EXPECT_NE(e.value("next_attempt", ""), e.value("last_attempt", "")) << e.dump();
  // Counted as a failed order of the domain (the metrics follow within a
  // second).
  EXPECT_TRUE(eventually([&] {
    return metric(R"(zentrop_agent_certificate_renewal_failures_total{domain="gone.example"})") ==
           "1";
  }));
  EXPECT_EQ(metric(R"(zentrop_agent_certificate_renewals_total{domain="gone.example"})"), "0");
}

TEST_F(Acme, InvalidRequestsAreRefused) {
  const struct {
    const char* label;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "{", "invalid JSON"},
      {"wildcard", R"({"domain":"*.example.com"})", "invalid domain"},
      {"single label", R"({"domain":"localhost"})", "invalid domain"},
      {"bad alt name", R"({"domain":"a.example","alt_names":["b c"]})", "invalid alt_names: b c"},
      {"key type", R"({"domain":"a.example","key_type":"ec384"})",
       "invalid key_type: ec256 or rsa2048"},
      {"IPv4 address", R"({"domain":"192.0.2.7"})", "invalid domain: an IP address"},
      {"short address form", R"({"domain":"127.1"})", "invalid domain: an IP address"},
      {"IPv6 address", R"({"domain":"2001:db8::1"})", "invalid domain"},
      {"address among the alt names", R"({"domain":"a.example","alt_names":["10.0.0.1"]})",
       "invalid alt_names: 10.0.0.1 is an IP address"},
  };
  for (const auto& c : cases) {
    auto r = agent().request("POST", "/api/v1/certs/acme", c.body);
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.label;
  }
}

// A name longer than a certificate's common name may be (64 characters) is
// still issued: the subjectAltName carries it, the subject stays empty.
TEST_F(Acme, NameLongerThanACommonNameIsIssued) {
  const std::string name = "a-name-longer-than-any-common-name-may-be.shop-of-many-names.example";
  ASSERT_GT(name.size(), 64u);
  ASSERT_EQ(issue({{"domain", name}}).status, 202);
  Json e = waitState(name, {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  support::Finished f =
      support::runToEnd({"/usr/bin/openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                         kCerts + "/" + name + "/fullchain.pem"},
                        {});
  EXPECT_NE(f.out.find("DNS:" + name), std::string::npos) << f.out;
}

class AcmeWithBinding : public Acme {
 protected:
  static constexpr const char* kHmac =
      "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
  AcmeWithBinding() {
    pebbleConfig_["externalAccountBindingRequired"] = true;
    pebbleConfig_["externalAccountMACKeys"] = {{"kid-1", kHmac}};
    // The HMAC key from a file only root can read, as the manual advises.
    const std::string keyFile = tmp().path() + "/eab.key";
    support::writeFile(keyFile, std::string(kHmac) + "\n", 0600);
    agentArgs_ = {"-acme-eab-kid", "kid-1", "-acme-eab-hmac-key-file", keyFile};
  }
};

// A CA that requires external account binding accepts the account, and the
// HMAC key shows in no reply and no log line.
TEST_F(AcmeWithBinding, AccountIsBoundAndTheKeyStaysSecret) {
  ASSERT_EQ(issue({{"domain", "bound.example"}}).status, 202);
  Json e = waitState("bound.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_EQ(lastListing_.find(kHmac), std::string::npos);
  EXPECT_EQ((agent().stderrText() + agent().stdoutText()).find(kHmac), std::string::npos);
}

class AcmeWithBindingInEnvironment : public AcmeWithBinding {
 protected:
  AcmeWithBindingInEnvironment() {
    agentArgs_ = {"-acme-eab-kid", "kid-1"};
    agentEnv_ = {std::string("ZENTROP_AGENT_ACME_EAB_HMAC_KEY=") + kHmac};
  }
};

// The key given in the environment is used, then gone from it: neither the
// agent's environment as /proc shows it nor that of a child (nginx, through
// its wrapper's hook) holds it.
TEST_F(AcmeWithBindingInEnvironment, KeyLeavesTheEnvironmentAtStart) {
  const std::string childEnv = tmp().path() + "/nginx.env";
  nginx().setBeforeRun("env > " + childEnv + "\n");
  ASSERT_EQ(agent().request("POST", "/api/v1/nginx/reload", "").status, 200);
  ASSERT_TRUE(support::fileExists(childEnv));
  EXPECT_NE(support::readFile(childEnv).find("ZENTROP_AGENT_TOKEN="), std::string::npos);
  EXPECT_EQ(support::readFile(childEnv).find(kHmac), std::string::npos);
  const std::string own = support::readFile("/proc/" + std::to_string(agent().pid()) + "/environ");
  EXPECT_NE(own.find("ZENTROP_AGENT_TOKEN="), std::string::npos);
  EXPECT_EQ(own.find(kHmac), std::string::npos);

  ASSERT_EQ(issue({{"domain", "bound-env.example"}}).status, 202);
  Json e = waitState("bound-env.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
}

// A key file other users could read, or own, refuses the start with a
// message that says how to mend it; so does a key given twice.
TEST_F(AgentTest, EabKeyFileOthersCouldReadIsRefusedAtStart) {
  const std::string key = tmp().path() + "/eab.key";
  const struct {
    const char* label;
    unsigned mode;
    uid_t owner;
    std::vector<std::string> extraEnv;
    std::string message;
  } cases[] = {
      {"group may read", 0640, 0, {}, "has mode 0640, which lets other users read it"},
      {"anyone may read", 0644, 0, {}, "(chmod 600 " + key + ")"},
      {"owned by another user", 0600, 65534, {}, "is owned by uid 65534"},
      {"given twice", 0600, 0, {"ZENTROP_AGENT_ACME_EAB_HMAC_KEY=c2VjcmV0"}, "given twice"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(support::writeFile(key, "c2VjcmV0\n", c.mode)) << c.label;
    ASSERT_EQ(::chown(key.c_str(), c.owner, 0), 0) << c.label;
    AgentOptions o = agentOptions();
    o.args = {"-acme-eab-kid", "kid-1", "-acme-eab-hmac-key-file", key};
    o.env = c.extraEnv;
    support::Finished f = runAgent(o);
    EXPECT_TRUE(f.status.exited && f.status.code == 1) << c.label << ": " << f.status.describe();
    EXPECT_NE(f.err.find(c.message), std::string::npos) << c.label << ": " << f.err;
  }
}

// The agent stopped while an order runs takes it up again after its restart.
TEST_F(Acme, OrderCutShortByARestartIsTakenUpAgain) {
  ASSERT_EQ(issue({{"domain", "restart.example"}}).status, 202);
  auto stopped = agent().stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->describe(), "exit 0");
  AgentOptions o = agent().options();
  ASSERT_TRUE(startAgent(o));
  Json e = waitState("restart.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
}

// Certificates of 30 s: the renewal at two thirds of the lifetime puts a new
// one on 443 without anyone asking.
TEST_F(AcmeShortLived, RenewsOnTimeAndNginxServesTheNewCertificate) {
  support::EchoUpstream up;
  ASSERT_TRUE(makeRouteCert("renew.example"));
  auto r = putRoute({{"domain", "renew.example"},
                     {"upstream", "127.0.0.1:" + std::to_string(up.port())},
                     {"tls", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(issue({{"domain", "renew.example"}}).status, 202);
  Json e = waitState("renew.example", {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  std::string first;
  ASSERT_TRUE(eventually([&] {
    first = servedSerial("renew.example");
    return servedIssuer("renew.example").find("Pebble") != std::string::npos;
  }));
  bool renewed = false;
  for (int i = 0; i < 120 && !renewed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string now = servedSerial("renew.example");
    renewed = !now.empty() && now != first &&
              servedIssuer("renew.example").find("Pebble") != std::string::npos;
  }
  EXPECT_TRUE(renewed) << agent().stderrText() << agent().stdoutText();
  // The first certificate and at least one renewal, counted for the domain.
  std::string renewals;
  EXPECT_TRUE(eventually([&] {
    renewals = metric(R"(zentrop_agent_certificate_renewals_total{domain="renew.example"})");
    return !renewals.empty() && std::stoi(renewals) >= 2;
  })) << renewals;
}

// pebble refuses 20% of the nonces it is given: each badNonce is retried with
// the nonce of the refusal, and issuance still gets through.
TEST_F(AcmeNonceRejecting, BadNonceIsRetried) {
  ASSERT_EQ(issue({{"domain", "nonce.example"}}).status, 202);
  Json e = waitState("nonce.example", {"valid"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
}

class AcmeBehindDefaultServer : public Acme {
 protected:
  // As Debian's stock site: a default server on port 80 that answers 404 for
  // every name no other server lists.
  AcmeBehindDefaultServer() {
    nginxOptions_.extraHttp =
        "server {\n    listen 80 default_server;\n    server_name _;\n    return 404;\n}\n";
  }
};

// Every name of an order is answered on port 80 while it runs, with or
// without a route of its own, and with or without a route for the domain;
// afterwards the default server has those names again.
TEST_F(AcmeBehindDefaultServer, EveryNameOfAnOrderIsAnswered) {
  ASSERT_TRUE(serves("www.bare.example", 404));
  auto r = issue({{"domain", "bare.example"}, {"alt_names", {"www.bare.example"}}});
  ASSERT_EQ(r.status, 202) << r.body;
  Json e = waitState("bare.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();

  support::EchoUpstream up;
  ASSERT_TRUE(makeRouteCert("shop.example"));
  r = putRoute({{"domain", "shop.example"},
                {"upstream", "127.0.0.1:" + std::to_string(up.port())},
                {"tls", true},
                {"redirect_https", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = issue({{"domain", "shop.example"}, {"alt_names", {"www.shop.example", "api.shop.example"}}});
  ASSERT_EQ(r.status, 202) << r.body;
  e = waitState("shop.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();

  EXPECT_TRUE(challengeServers().empty()) << testing::PrintToString(challengeServers());
  EXPECT_TRUE(serves("www.shop.example", 404));
  EXPECT_TRUE(serves("shop.example", 301));
}

// A route file as the release before the challenge location wrote it: the
// redirect at server level sent the CA to port 443, and nothing answered the
// challenge. The order gives the file the location (the old text kept as a
// version, as a PUT keeps it), and the site still redirects.
TEST_F(Acme, RouteFileOfAnEarlierReleaseAnswersItsOrder) {
  support::EchoUpstream up;
  ASSERT_TRUE(makeRouteCert("old.example"));
  const std::string earlier =
      "# Managed by zentrop-agent. Do not edit.\n"
      "server {\n"
      "    listen 80;\n"
      "    server_name old.example;\n"
      "    return 301 https://$host$request_uri;\n"
      "}\n"
      "\n"
      "server {\n"
      "    listen 443 ssl;\n"
      "    server_name old.example;\n"
      "    ssl_certificate /var/lib/zentrop-agent/certs/old.example/fullchain.pem;\n"
      "    ssl_certificate_key /var/lib/zentrop-agent/certs/old.example/privkey.pem;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      "    location / {\n"
      "        proxy_pass http://127.0.0.1:" +
      std::to_string(up.port()) +
      ";\n"
      "        proxy_set_header Host $host;\n"
      "        proxy_set_header X-Real-IP $remote_addr;\n"
      "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "        proxy_http_version 1.1;\n"
      "    }\n"
      "}\n";
  addServerFile("zentrop-old.example.conf", earlier);
  ASSERT_TRUE(serves("old.example", 301));

  ASSERT_EQ(issue({{"domain", "old.example"}}).status, 202);
  Json e = waitState("old.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
  const std::string now = support::readFile(nginx().confDir() + "/zentrop-old.example.conf");
  EXPECT_NE(now.find("    location ^~ /.well-known/acme-challenge/ {\n"), std::string::npos) << now;
  EXPECT_NE(now.find("    location / {\n        return 301 https://$host$request_uri;\n"),
            std::string::npos)
      << now;
  auto v = agent().get("/api/v1/routes/old.example/versions");
  ASSERT_EQ(v.status, 200) << v.body;
  const Json versions = Json::parse(v.body)["versions"];
  ASSERT_EQ(versions.size(), 1u) << v.body;
  v = agent().get("/api/v1/routes/old.example/versions/" + versions[0]["name"].get<std::string>());
  EXPECT_EQ(Json::parse(v.body)["content"], earlier);
  EXPECT_TRUE(
      eventually([&] { return servedIssuer("old.example").find("Pebble") != std::string::npos; }));
  EXPECT_TRUE(serves("old.example", 301));
}

// A server written by hand that uses the managed pair gets the new
// certificate at once, not at some later reload. An upload over the managed
// domain is refused while the agent renews it, and goes through (reaching
// that server too) once management ended.
TEST_F(Acme, ServerWrittenByHandServesTheNewPairAtOnce) {
  ASSERT_TRUE(makeRouteCert("hand.example"));
  const std::string dir = kCerts + "/hand.example";
  addServerFile("hand.conf",
                "server {\n    listen 8443 ssl;\n    server_name hand.example;\n"
                "    ssl_certificate " +
                    dir +
                    "/fullchain.pem;\n"
                    "    ssl_certificate_key " +
                    dir + "/privkey.pem;\n    return 200 \"hand\\n\";\n}\n");
  ASSERT_TRUE(eventually([&] {
    return issuerOn(8443, "hand.example").find("CN = hand.example") != std::string::npos;
  }));

  ASSERT_EQ(issue({{"domain", "hand.example"}}).status, 202);
  Json e = waitState("hand.example", {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_TRUE(eventually(
      [&] { return issuerOn(8443, "hand.example").find("Pebble") != std::string::npos; }));

  const std::string chain = support::readFile(dir + "/fullchain.pem");
  ASSERT_TRUE(makeRouteCert("upload.example"));
  const Json upload = {
      {"domain", "hand.example"},
      {"fullchain_pem", support::readFile(kCerts + "/upload.example/fullchain.pem")},
      {"key_pem", support::readFile(kCerts + "/upload.example/privkey.pem")}};
  auto r = agent().request("POST", "/api/v1/certs", upload.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Json::parse(r.body)["error"],
            "certificate of hand.example is obtained and renewed by ACME: end that first with "
            "DELETE /api/v1/certs/hand.example/acme");
  EXPECT_EQ(support::readFile(dir + "/fullchain.pem"), chain);

  ASSERT_EQ(agent().request("DELETE", "/api/v1/certs/hand.example/acme", "").status, 200);
  r = agent().request("POST", "/api/v1/certs", upload.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually([&] {
    return issuerOn(8443, "hand.example").find("CN = upload.example") != std::string::npos;
  }));
}

class AcmeRenewalInfo : public Acme {
 protected:
  AcmeRenewalInfo() { standInMode_ = "ari"; }
};

// The directory offers renewalInfo and puts the first certificate's window
// open already: the agent renews it inside that window, and the new order
// names it in "replaces". The new certificate's window lies a month ahead, so
// nothing more is ordered.
TEST_F(AcmeRenewalInfo, RenewsInsideTheWindowAndSaysWhatItReplaces) {
  ASSERT_EQ(issue({{"domain", "ari.example"}}).status, 202);
  Json e = waitState("ari.example", {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  std::vector<Json> orders;
  for (int i = 0; i < 600 && orders.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    orders = standInLines("new_order");
  }
  ASSERT_EQ(orders.size(), 2u) << support::readFile(standInLog()) << agent().stderrText();
  EXPECT_FALSE(orders[0]["new_order"].contains("replaces")) << orders[0].dump();
  const std::vector<Json> windows = standInLines("renewal_info");
  ASSERT_FALSE(windows.empty());
  const Json& open = windows.front();
  EXPECT_EQ(orders[1]["new_order"].value("replaces", ""), open["renewal_info"]) << orders[1].dump();
  // The stand-in logs whole seconds.
  EXPECT_GE(orders[1]["at"].get<int64_t>(), open["start"].get<int64_t>()) << orders[1].dump();
  EXPECT_LE(orders[1]["at"].get<int64_t>(), open["end"].get<int64_t>() + 1) << orders[1].dump();

  // The renewed certificate is in place, and the agent has asked about it.
  ASSERT_TRUE(eventually([&] {
    const std::vector<Json> w = standInLines("renewal_info");
    return w.back()["renewal_info"] != open["renewal_info"];
  })) << support::readFile(standInLog());
  e = waitState("ari.example", {"valid"});
  EXPECT_GT(epochOf(e.value("renew_after", "")), open["end"].get<int64_t>() + 86400) << e.dump();
  EXPECT_EQ(standInLines("new_order").size(), 2u);
}

class AcmeReplaceRefused : public Acme {
 protected:
  AcmeReplaceRefused() { standInMode_ = "replaced"; }
};

// The CA refuses the renewal that names the certificate it replaces
// (alreadyReplaced): the order goes again at once without "replaces", and the
// name gets its new certificate rather than failing until it expires.
TEST_F(AcmeReplaceRefused, RenewalGoesAgainWithoutReplaces) {
  ASSERT_EQ(issue({{"domain", "replaced.example"}}).status, 202);
  std::vector<Json> orders;
  for (int i = 0; i < 600 && orders.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    orders = standInLines("new_order");
  }
  ASSERT_EQ(orders.size(), 3u) << support::readFile(standInLog()) << agent().stderrText();
  EXPECT_FALSE(orders[0]["new_order"].contains("replaces")) << orders[0].dump();
  EXPECT_TRUE(orders[1]["new_order"].contains("replaces")) << orders[1].dump();
  EXPECT_FALSE(orders[2]["new_order"].contains("replaces")) << orders[2].dump();
  ASSERT_TRUE(eventually([&] { return standInLines("download").size() >= 2; }))
      << support::readFile(standInLog());
  Json e = waitState("replaced.example", {"valid"});
  EXPECT_FALSE(e.contains("last_error")) << e.dump();
  EXPECT_EQ(standInLines("new_order").size(), 3u);
}

class AcmeRenewalInfoFailing : public Acme {
 protected:
  AcmeRenewalInfoFailing() { standInMode_ = "arifail"; }
};

// renewalInfo put the window open, then fails when asked again at renewal
// time: the renewal goes ahead on the time already chosen, but names no
// certificate in "replaces", which only an answer for it may set.
TEST_F(AcmeRenewalInfoFailing, RenewalWithoutAnAnswerNamesNoReplaced) {
  ASSERT_EQ(issue({{"domain", "arifail.example"}}).status, 202);
  std::vector<Json> orders;
  for (int i = 0; i < 600 && orders.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    orders = standInLines("new_order");
  }
  ASSERT_EQ(orders.size(), 2u) << support::readFile(standInLog()) << agent().stderrText();
  EXPECT_FALSE(standInLines("renewal_info_failed").empty()) << support::readFile(standInLog());
  EXPECT_FALSE(orders[1]["new_order"].contains("replaces")) << orders[1].dump();
}

class AcmeRenewalInfoRetry : public Acme {
 protected:
  AcmeRenewalInfoRetry() { standInMode_ = "ariretry"; }
};

// renewalInfo answered with Retry-After: 0 is asked again after a minute,
// not at once and forever; one of 2^63 - 1 seconds, beyond any clock, puts
// the next look a day ahead rather than overflowing.
TEST_F(AcmeRenewalInfoRetry, RetryAfterIsKeptWithinAMinuteAndADay) {
  const struct {
    const char* domain;
    const char* retryAfter;
    int64_t least;
    int64_t most;
  } cases[] = {
      {"zero.example", "0", 50, 70},
      {"huge.example", "9223372036854775807", 86400 - 60, 86400 + 60},
  };
  for (const auto& c : cases) {
    std::ofstream(standInLog() + ".retry") << c.retryAfter;
    const size_t asked = standInLines("renewal_info").size();
    ASSERT_EQ(issue({{"domain", c.domain}}).status, 202) << c.domain;
    Json e = waitState(c.domain, {"valid", "failed"});
    ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(standInLines("renewal_info").size(), asked + 1) << c.domain << "\n"
                                                              << support::readFile(standInLog());
    e = entry(c.domain);
    const int64_t wait = epochOf(e.value("next_attempt", "")) - ::time(nullptr);
    EXPECT_GE(wait, c.least) << e.dump();
    EXPECT_LE(wait, c.most) << e.dump();
  }
  EXPECT_TRUE(agent().running());
}

class AcmeRateLimited : public Acme {
 protected:
  AcmeRateLimited() { standInMode_ = "ratelimit"; }
};

// A CA that answers the new order with 429 and Retry-After: its problem
// reaches last_error, and the next attempt waits at least as long as asked
// (longer than the first backoff step).
TEST_F(AcmeRateLimited, RefusalIsExplainedAndItsRetryAfterKept) {
  ASSERT_EQ(issue({{"domain", "limited.example"}}).status, 202);
  Json e = waitState("limited.example", {"failed", "valid"});
  ASSERT_EQ(e.value("state", ""), "failed") << e.dump();
  EXPECT_NE(e.value("last_error", "")
                .find("urn:ietf:params:acme:error:rateLimited: too many new orders recently"),
            std::string::npos)
      << e.dump();
  const int64_t last = epochOf(e.value("last_attempt", ""));
  const int64_t next = epochOf(e.value("next_attempt", ""));
  ASSERT_NE(last, 0) << e.dump();
  EXPECT_GE(next - last, 300) << e.dump();
  EXPECT_EQ(standInLines("new_order").size(), 1u);
}

class AcmeBadBytes : public Acme {
 protected:
  AcmeBadBytes() {
    standInMode_ = "badbytes";
    agentEnv_ = {"ZENTROP_AGENT_ACME_ORDERS_PER_HOUR=1"};
  }
};

// A CA behind a proxy of another code page: a nonce of Latin-1 bytes is
// ignored, and its Latin-1 error page reaches last_error as valid UTF-8. The
// agent stays up, and after a restart too; the orders budget (one an hour
// here) is kept across the restart, so asking again waits out the hour
// rather than ordering at once.
TEST_F(AcmeBadBytes, AgentStaysUpAndExplainsAcrossARestart) {
  ASSERT_EQ(issue({{"domain", "latin.example"}}).status, 202);
  Json e = waitState("latin.example", {"failed", "valid"});
  ASSERT_EQ(e.value("state", ""), "failed") << e.dump();
  const std::string error = e.value("last_error", "");
  EXPECT_NE(error.find("HTTP 500"), std::string::npos) << error;
  EXPECT_NE(error.find("Le d\ufffdlai d'attente a \ufffdt\ufffd d\ufffdpass\ufffd"),
            std::string::npos)
      << error;
  EXPECT_EQ(standInLines("bad_nonce").size(), 1u);
  EXPECT_EQ(standInLines("new_order").size(), 1u);
  ASSERT_TRUE(agent().running()) << agent().stderrText();

  auto stopped = agent().stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->describe(), "exit 0");
  ASSERT_TRUE(startAgent(agent().options()));
  e = entry("latin.example");
  EXPECT_EQ(e.value("last_error", ""), error);
  ASSERT_EQ(issue({{"domain", "latin.example"}}).status, 202);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  e = entry("latin.example");
  EXPECT_GE(epochOf(e.value("next_attempt", "")), epochOf(e.value("last_attempt", "")) + 3500)
      << e.dump();
  EXPECT_EQ(standInLines("new_order").size(), 1u);
  EXPECT_TRUE(agent().running()) << agent().stderrText();
}

class AcmeProxied : public Acme {
 protected:
  AcmeProxied() { standInMode_ = "proxy"; }
};

// The account is registered once per directory and kept: later orders and a
// restart use it, and a changed contact e-mail is sent to it rather than
// registering again (a CA's binding key may work only once).
TEST_F(AcmeProxied, AccountIsRegisteredOnceAndItsContactKeptUpToDate) {
  ASSERT_EQ(issue({{"domain", "one.example"}}).status, 202);
  ASSERT_EQ(waitState("one.example", {"valid", "failed"}).value("state", ""), "valid");
  ASSERT_TRUE(agent().stop().has_value());
  AgentOptions o = agent().options();
  auto email = std::find(o.args.begin(), o.args.end(), "-acme-email");
  ASSERT_NE(email, o.args.end());
  *(email + 1) = "certs@acme-e2e.org";
  ASSERT_TRUE(startAgent(o));
  ASSERT_EQ(issue({{"domain", "two.example"}}).status, 202);
  ASSERT_EQ(waitState("two.example", {"valid", "failed"}).value("state", ""), "valid");

  const std::vector<Json> accounts = standInLines("new_account");
  ASSERT_EQ(accounts.size(), 1u) << support::readFile(standInLog());
  EXPECT_EQ(accounts[0]["new_account"]["contact"], Json::array({"mailto:ops@acme-e2e.org"}));
  const std::vector<Json> updates = standInLines("account_update");
  ASSERT_EQ(updates.size(), 1u) << support::readFile(standInLog());
  EXPECT_EQ(updates[0]["account_update"]["contact"], Json::array({"mailto:certs@acme-e2e.org"}));
  EXPECT_EQ(standInLines("new_order").size(), 2u);
}

// A domain no longer managed while its order waits for the CA: the order is
// given up, and its authorization still pending is deactivated at the CA
// rather than left open there.
TEST_F(AcmeProxied, OrderGivenUpHasItsPendingAuthorizationDeactivated) {
  ASSERT_EQ(issue({{"domain", "dropped.example"}}).status, 202);
  ASSERT_TRUE(hold("challenge"));
  ASSERT_EQ(agent().request("DELETE", "/api/v1/certs/dropped.example/acme", "").status, 200);
  ASSERT_TRUE(hold(""));
  std::vector<Json> deactivated;
  for (int i = 0; i < 200 && deactivated.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    deactivated = standInLines("deactivate");
  }
  ASSERT_EQ(deactivated.size(), 1u) << support::readFile(standInLog()) << agent().stderrText();
  EXPECT_EQ(deactivated[0]["deactivate"]["status"], "deactivated");
  EXPECT_TRUE(deactivated[0]["path"].get<std::string>().starts_with("/authZ/"));
  EXPECT_EQ(standInLines("new_order").size(), 1u);
}

// The agent killed while the CA still signs (the order processing): the
// order kept under the state directory is taken up again after the restart,
// and its certificate downloaded, rather than a second order placed.
TEST_F(AcmeProxied, OrderStillProcessingIsTakenUpAfterARestart) {
  ASSERT_EQ(issue({{"domain", "slow.example"}}).status, 202);
  ASSERT_TRUE(hold("processing"));
  agent().signal(SIGKILL);
  ASSERT_TRUE(agent().wait(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(hold(""));
  ASSERT_TRUE(startAgent(agent().options()));
  Json e = waitState("slow.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_EQ(standInLines("new_order").size(), 1u) << support::readFile(standInLog());
  EXPECT_EQ(standInLines("finalize").size(), 1u) << support::readFile(standInLog());
}

struct CutShort {
  const char* step;  // the stand-in's step held when the signal comes
  int signal;
};

void PrintTo(const CutShort& c, std::ostream* os) { *os << c.step << " signal " << c.signal; }

class AcmeCutShort : public Acme, public ::testing::WithParamInterface<CutShort> {
 protected:
  AcmeCutShort() { standInMode_ = "proxy"; }
};

// A stop or a kill at any step of an order, the challenges published or
// not, leaves nothing published once the agent is back (no challenge file,
// no challenge-only server), and the order is taken up, not placed again.
TEST_P(AcmeCutShort, LeavesNothingBehindAndPlacesNoSecondOrder) {
  const std::string challenges = "/var/lib/zentrop-agent/acme-challenge";
  const std::string server = nginx().confDir() + "/zentropagent-acme-cut.example.conf";
  ASSERT_EQ(issue({{"domain", "cut.example"}}).status, 202);
  ASSERT_TRUE(hold(GetParam().step));
  agent().signal(GetParam().signal);
  auto ended = agent().wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value()) << "the agent did not end";
  if (GetParam().signal == SIGTERM) {
    EXPECT_EQ(ended->describe(), "exit 0");
  }
  ASSERT_TRUE(hold(""));
  ASSERT_TRUE(startAgent(agent().options()));
  Json e = waitState("cut.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_EQ(standInLines("new_order").size(), 1u) << support::readFile(standInLog());
  EXPECT_FALSE(std::filesystem::exists(server));
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(challenges, ec)) {
    left.push_back(f.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AcmeCutShort,
    ::testing::Values(CutShort{"challenge", SIGTERM}, CutShort{"challenge", SIGKILL},
                      CutShort{"validate", SIGTERM}, CutShort{"validate", SIGKILL},
                      CutShort{"finalize", SIGTERM}, CutShort{"finalize", SIGKILL},
                      CutShort{"download", SIGTERM}, CutShort{"download", SIGKILL}),
    [](const ::testing::TestParamInfo<CutShort>& i) {
      return std::string(i.param.step) + (i.param.signal == SIGKILL ? "Kill" : "Stop");
    });

class AcmeLazyReady : public Acme {
 protected:
  AcmeLazyReady() { standInMode_ = "lazyready"; }
};

// A CA that marks the order ready a moment after its authorizations: the
// order is finalized once the CA says it is ready, not before.
TEST_F(AcmeLazyReady, FinalizedOnlyOnceTheOrderIsReady) {
  ASSERT_EQ(issue({{"domain", "lazy.example"}}).status, 202);
  Json e = waitState("lazy.example", {"valid", "failed"});
  EXPECT_EQ(e.value("state", ""), "valid") << e.dump();
  EXPECT_TRUE(standInLines("finalize_refused").empty()) << support::readFile(standInLog());
  EXPECT_EQ(standInLines("finalize").size(), 1u);
}

class AcmeFiveDays : public Acme {
 protected:
  AcmeFiveDays() { pebbleConfig_["certificateValidityPeriod"] = 5 * 86400; }
};

// A certificate of five days whose reissue fails (a name nginx answers 404
// for) is inside its last week with renewal failing: the status report says
// so, not only the log.
TEST_F(AcmeFiveDays, FailingRenewalInTheLastWeekIsWarnedInTheStatus) {
  ASSERT_EQ(issue({{"domain", "warn.example"}}).status, 202);
  Json e = waitState("warn.example", {"valid", "failed"});
  ASSERT_EQ(e.value("state", ""), "valid") << e.dump();
  auto status = Json::parse(agent().get("/api/v1/status").body);
  EXPECT_FALSE(status.contains("cert_warnings")) << status.dump();

  std::ofstream(nginx().confDir() + "/aaa-gone.conf")
      << "server {\n    listen 80;\n    server_name gone.example;\n    return 404;\n}\n";
  ASSERT_EQ(issue({{"domain", "warn.example"}, {"alt_names", {"gone.example"}}}).status, 202);
  ASSERT_TRUE(eventually([&] { return entry("warn.example").contains("last_error"); }))
      << lastListing_;
  e = entry("warn.example");
  EXPECT_EQ(e.value("state", ""), "renewing") << e.dump();
  status = Json::parse(agent().get("/api/v1/status").body);
  EXPECT_EQ(
      status["cert_warnings"],
      Json::array({"warn.example 的证书将于 " + e.value("not_after", "") + " 过期，续期仍在失败"}))
      << status.dump();
}

}  // namespace
}  // namespace e2e
