// Stored certificates through the running agent: the upload under the
// lowered domain with private file modes, and the listing most urgent first
// for certificates made by openssl (expired, unreadable, 5 and 80 days).
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "e2e/harness.h"
#include "support/tls.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using support::CertFiles;
using support::KeyForm;
using support::makeCert;
using support::readFile;
using Json = nlohmann::ordered_json;

const std::string kCerts = "/var/lib/zentrop-agent/certs";

unsigned mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The expiry of a certificate file as openssl reads it, in RFC 3339 form.
std::string notAfter(const std::string& certPath) {
  support::Finished f = support::runToEnd(
      {"/usr/bin/openssl", "x509", "-in", certPath, "-noout", "-enddate", "-dateopt", "iso_8601"},
      {});
  EXPECT_EQ(f.status.describe(), "exit 0") << f.err;
  std::string t = f.out.substr(f.out.find('=') + 1, 20);  // "2026-03-01 12:00:00Z"
  t[10] = 'T';
  return t;
}

class Certificates : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", nginx().confDir()};
    ASSERT_TRUE(startAgent(o));
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      expectNoKeyText();
    }
    AgentTest::TearDown();
  }

  CertFiles pair(const std::string& name, int days, KeyForm form = KeyForm::kECPKCS8) {
    CertFiles f = makeCert(tmp().path(), name, days, form);
    keys_.push_back(f.key);
    return f;
  }
  HttpResponse upload(const std::string& domain, const std::string& chain, const std::string& key) {
    Json j = {{"domain", domain}, {"fullchain_pem", chain}, {"key_pem", key}};
    return record(agent().request("POST", "/api/v1/certs", j.dump()));
  }
  HttpResponse list() { return record(agent().get("/api/v1/certs")); }

  // The listing's body with its "checked_at" checked for form and cut out.
  static std::string withoutCheckedAt(const std::string& body) {
    static const std::regex at(R"re("checked_at":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z",)re");
    std::string out = std::regex_replace(body, at, "", std::regex_constants::format_first_only);
    EXPECT_NE(out, body) << "no checked_at in " << body;
    return out;
  }

 private:
  HttpResponse record(HttpResponse r) {
    replies_.push_back(r.body);
    return r;
  }
  // No base64 line of an uploaded key shows in a reply or in what the agent
  // wrote.
  void expectNoKeyText() {
    const std::string logs = agent().stderrText() + agent().stdoutText();
    for (const std::string& key : keys_) {
      std::istringstream lines(key);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.empty() || line.starts_with("-----")) {
          continue;
        }
        EXPECT_EQ(logs.find(line), std::string::npos) << "key text in the agent's output";
        for (const std::string& body : replies_) {
          EXPECT_EQ(body.find(line), std::string::npos) << "key text in reply " << body;
        }
      }
    }
  }

  bool started_ = false;
  std::vector<std::string> keys_;
  std::vector<std::string> replies_;
};

TEST_F(Certificates, UploadStoresBothTextsPrivatelyUnderTheLoweredDomain) {
  CertFiles first = pair("shop.example.com", 30);
  auto r = upload(" Shop.Example.COM ", first.cert, first.key);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string dir = kCerts + "/shop.example.com";
  EXPECT_EQ(r.body,
            "{\"directory\":\"" + dir + "\",\"domain\":\"shop.example.com\",\"ok\":true}\n");
  EXPECT_EQ(readFile(dir + "/fullchain.pem"), first.cert);
  EXPECT_EQ(readFile(dir + "/privkey.pem"), first.key);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir + "/fullchain.pem"), 0600u);
  EXPECT_EQ(mode(dir + "/privkey.pem"), 0600u);

  // A second upload replaces both files, exactly as sent.
  CertFiles second = pair("shop2.example.com", 30, KeyForm::kRSAPKCS1);
  ASSERT_EQ(upload("shop.example.com", second.cert + "\n", second.key).status, 200);
  EXPECT_EQ(readFile(dir + "/fullchain.pem"), second.cert + "\n");
  EXPECT_EQ(readFile(dir + "/privkey.pem"), second.key);
  EXPECT_EQ(mode(dir + "/privkey.pem"), 0600u);
}

TEST_F(Certificates, ListingPutsTheMostUrgentFirst) {
  // The directory gone under the running agent lists as empty.
  ASSERT_EQ(::rmdir(kCerts.c_str()), 0);
  auto r = list();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(withoutCheckedAt(r.body),
            "{\"certs\":[],\"dir\":\"" + kCerts + "\",\"warnings\":[]}\n");

  // Name order is the reverse of the expected listing order.
  CertFiles late = pair("late", 80), soon = pair("soon", 5), expired = pair("expired", -1);
  ASSERT_EQ(upload("a-late.example", late.cert, late.key).status, 200);
  ASSERT_EQ(upload("b-soon.example", soon.cert, soon.key).status, 200);
  ASSERT_EQ(upload("c-broken.example", "not a certificate", soon.key).status, 200);
  ASSERT_EQ(upload("d-expired.example", expired.cert, expired.key).status, 200);
  ASSERT_TRUE(support::writeFile(kCerts + "/stray.pem", late.cert));  // not a domain

  auto entry = [&](const std::string& domain, const std::string* certPath, int days) {
    Json e = {{"domain", domain},
              {"cert_path", kCerts + "/" + domain + "/fullchain.pem"},
              {"key_path", kCerts + "/" + domain + "/privkey.pem"}};
    if (certPath != nullptr) {
      e["not_after"] = notAfter(*certPath);
    }
    e["days_left"] = days;
    e["source"] = "upload";  // not obtained by the agent itself
    return e;
  };
  // Whole days truncated toward zero: a day past the expiry is -1, a moment
  // short of 5 and 80 days is 4 and 79, an unreadable certificate 0.
  Json want = {{"certs", Json::array({entry("d-expired.example", &expired.certPath, -1),
                                      entry("c-broken.example", nullptr, 0),
                                      entry("b-soon.example", &soon.certPath, 4),
                                      entry("a-late.example", &late.certPath, 79)})},
               {"dir", kCerts},
               {"warnings", Json::array({"c-broken.example：不是有效的 PEM 证书"})}};
  r = list();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(withoutCheckedAt(r.body), want.dump() + "\n");
}

// A key of another certificate would fail nginx's test of every later change
// once a route names the directory.
TEST_F(Certificates, KeyOfAnotherCertificateIsRefusedBeforeAnythingIsWritten) {
  CertFiles a = pair("a", 30), b = pair("b", 30, KeyForm::kRSAPKCS1);
  auto r = upload("new.example", a.cert, b.key);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"私钥与证书不匹配\"}\n");
  EXPECT_FALSE(support::fileExists(kCerts + "/new.example/fullchain.pem"));
  EXPECT_FALSE(support::fileExists(kCerts + "/new.example/privkey.pem"));

  ASSERT_EQ(upload("old.example", a.cert, a.key).status, 200);
  EXPECT_EQ(upload("old.example", b.cert, a.key).status, 400);
  EXPECT_EQ(readFile(kCerts + "/old.example/fullchain.pem"), a.cert);
  EXPECT_EQ(readFile(kCerts + "/old.example/privkey.pem"), a.key);
}

// While a route serves the directory, an upload is a change of what nginx
// serves: a good pair is served when the reply comes, one nginx cannot load
// is taken back.
TEST_F(Certificates, UploadForAServedDomainIsServedAtOnceOrTakenBack) {
  CertFiles a = pair("a", 30), b = pair("b", 30, KeyForm::kRSAPKCS8);
  ASSERT_EQ(upload("tls.example", a.cert, a.key).status, 200);
  support::EchoUpstream up;
  Json route = {{"domain", "tls.example"},
                {"upstream", "127.0.0.1:" + std::to_string(up.port())},
                {"tls", true}};
  auto r = agent().request("PUT", "/api/v1/routes", route.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(presentedCertificate(443, "tls.example"), a.cert);

  r = upload("tls.example", b.cert, b.key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(presentedCertificate(443, "tls.example"), b.cert);

  // Text that does not parse is stored as before when no route uses it, and
  // refused by nginx's test here.
  r = upload("tls.example", b.cert, "not a key");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(Json::parse(r.body).value("error", "").starts_with("nginx config rejected: "))
      << r.body;
  EXPECT_EQ(readFile(kCerts + "/tls.example/privkey.pem"), b.key);
  EXPECT_EQ(presentedCertificate(443, "tls.example"), b.cert);
  EXPECT_EQ(upload("idle.example", b.cert, "not a key").status, 200);

  support::EchoUpstream other;
  Json plain = {{"domain", "other.example"},
                {"upstream", "127.0.0.1:" + std::to_string(other.port())}};
  EXPECT_EQ(agent().request("PUT", "/api/v1/routes", plain.dump()).status, 200);
}

}  // namespace
}  // namespace e2e
