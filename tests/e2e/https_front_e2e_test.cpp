// The HTTPS front of the running agent through real nginx and real TLS on
// 7443, 8443 and 9443: the front reaching the agent, the fall-through past a
// port another TLS server holds (named through the real ss), a port nginx
// refuses, a key of another certificate, a certificate text led by its key,
// and switching the front off.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "e2e/harness.h"
#include "support/tls.h"

namespace e2e {
namespace {

using support::CertFiles;
using support::fileExists;
using support::KeyForm;
using support::makeCert;
using support::readFile;
using support::TLSServer;
using Json = nlohmann::ordered_json;

const std::string kTLSDir = "/etc/zentrop-agent/tls";
const std::string kState = "/var/lib/zentrop-agent/https_transport.json";
const std::string kPing = "{\"ok\":true,\"service\":\"zentrop-agent\"}\n";

unsigned mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string run(const std::vector<std::string>& argv) {
  support::Finished f = support::runToEnd(argv, {});
  EXPECT_EQ(f.status.describe(), "exit 0") << argv[0] << " " << argv[1] << ": " << f.err;
  return f.out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The pin of a certificate file as openssl computes it.
std::string certPin(const std::string& certPath) {
  std::string out =
      run({"/usr/bin/openssl", "x509", "-in", certPath, "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (char c : out.substr(out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += c;
    }
  }
  return lower(hex);
}

// SHA-256 of the decoded body of the first PEM block of the file at path.
std::string firstBlockDigest(const std::string& path, const std::string& scratch) {
  std::string text = readFile(path);
  size_t begin = text.find('\n', text.find("-----BEGIN ")) + 1;
  size_t end = text.find("-----END ");
  EXPECT_TRUE(support::writeFile(scratch + ".b64", text.substr(begin, end - begin)));
  run({"/usr/bin/openssl", "base64", "-d", "-in", scratch + ".b64", "-out", scratch + ".der"});
  return run({"/usr/bin/openssl", "dgst", "-sha256", "-r", scratch + ".der"}).substr(0, 64);
}

// The expiry of a certificate file as openssl reads it, in RFC 3339 form.
std::string notAfter(const std::string& certPath) {
  std::string out = run(
      {"/usr/bin/openssl", "x509", "-in", certPath, "-noout", "-enddate", "-dateopt", "iso_8601"});
  std::string t = out.substr(out.find('=') + 1, 20);  // "2026-03-01 12:00:00Z"
  t[10] = 'T';
  return t;
}

// The front's server file for port, byte for byte.
std::string frontFile(int port) {
  return "# Managed by zentrop-agent. Do not edit.\n"
         "server {\n"
         "    listen " +
         std::to_string(port) +
         " ssl default_server;\n"
         "    server_name _;\n"
         "    ssl_certificate /etc/zentrop-agent/tls/agent.crt;\n"
         "    ssl_certificate_key /etc/zentrop-agent/tls/agent.key;\n"
         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         "    client_max_body_size 16m;\n"
         "\n"
         "\n"
         "    location /api/v1/ {\n"
         "        proxy_pass http://127.0.0.1:7700;\n"
         "        proxy_http_version 1.1;\n"
         "        proxy_request_buffering off;\n"
         "        proxy_read_timeout 900s;\n"
         "        proxy_send_timeout 900s;\n"
         "        proxy_set_header Host $host;\n"
         "        proxy_set_header X-Real-IP $remote_addr;\n"
         "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "        proxy_set_header Authorization $http_authorization;\n"
         "    }\n"
         "}\n";
}

class HTTPSFront : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The self-check's listener hint comes from the host's own ss.
    tools().remove("ss");
    ASSERT_TRUE(startNginx());
    pair_ = makeCert(tmp().path(), "agent.test", 30, KeyForm::kECSEC1);
    keys_.push_back(pair_.key);
  }
  void TearDown() override {
    if (started_) {
      expectNoKeyText();
    }
    AgentTest::TearDown();
  }

  ::testing::AssertionResult start(AgentOptions o) {
    started_ = true;
    return startAgent(std::move(o));
  }
  ::testing::AssertionResult start() { return start(agentOptions()); }

  CertFiles otherPair(const std::string& name) {
    CertFiles f = makeCert(tmp().path(), name);
    keys_.push_back(f.key);
    return f;
  }

  HttpResponse call(const std::string& method, const std::string& body = "") {
    // Up to three candidates, each with up to about 8 s of self-check.
    HttpResponse r = agent().send(
        {method, "/api/v1/transport/https", {{"Authorization", "Bearer " + agent().token()}}, body},
        std::chrono::seconds(90));
    replies_.push_back(r.body);
    return r;
  }
  HttpResponse put(const std::string& cert, const std::string& key, std::optional<int> port = {}) {
    Json j = {{"cert_pem", cert}, {"key_pem", key}};
    if (port) {
      j["port"] = *port;
    }
    return call("PUT", j.dump());
  }
  static std::string errorOf(const HttpResponse& r) {
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }

  std::string front() { return nginx().confDir() + "/zentropagent-https.conf"; }

  // No base64 line of any private key in play shows in a reply or in what
  // the agent wrote.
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

  // Polls until done holds (nginx takes a reload up in its own time).
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) {
        return true;
      }
      usleep(50000);
    }
    return false;
  }

  CertFiles pair_;

 private:
  bool started_ = false;
  std::vector<std::string> keys_;
  std::vector<std::string> replies_;
};

TEST_F(HTTPSFront, AutomaticFrontCarriesTheAPIOverTLSUntilSwitchedOff) {
  ASSERT_TRUE(start());
  auto r = put(pair_.cert, pair_.key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"port\":7443,\"self_check\":\"ok\"}\n");
  EXPECT_EQ(readFile(front()), frontFile(7443));
  EXPECT_EQ(readFile(kTLSDir + "/agent.crt"), pair_.cert);
  EXPECT_EQ(readFile(kTLSDir + "/agent.key"), pair_.key);
  EXPECT_EQ(readFile(kState), "{\"port\":7443}");
  EXPECT_EQ(mode(kTLSDir), 0750u);
  EXPECT_EQ(mode(kTLSDir + "/agent.crt"), 0640u);
  EXPECT_EQ(mode(kTLSDir + "/agent.key"), 0600u);
  EXPECT_EQ(mode(front()), 0640u);
  EXPECT_EQ(mode(kState), 0640u);

  // nginx presents the uploaded certificate and hands the token to the
  // agent, which does the checking; other paths stay with nginx.
  EXPECT_EQ(presentedCertificate(7443), pair_.cert);
  HttpsReply ping = httpsGet(7443, "/api/v1/ping", agent().token());
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, kPing);
  EXPECT_EQ(httpsGet(7443, "/api/v1/ping", agent().token() + "x").status, 401);
  EXPECT_EQ(httpsGet(7443, "/", agent().token()).status, 404);

  const std::string expiry = notAfter(pair_.certPath);
  r = call("GET");
  EXPECT_EQ(r.body, "{\"enabled\":true,\"not_after\":\"" + expiry + "\",\"port\":7443}\n");

  r = call("DELETE");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(fileExists(front()));
  EXPECT_FALSE(fileExists(kState));
  EXPECT_EQ(readFile(kTLSDir + "/agent.key"), pair_.key);
  r = call("GET");
  EXPECT_EQ(r.body, "{\"enabled\":false,\"not_after\":\"" + expiry + "\",\"port\":0}\n");
  EXPECT_TRUE(
      eventually([&] { return httpsGet(7443, "/api/v1/ping", agent().token()).status == 0; }));
}

TEST_F(HTTPSFront, PortHeldByAnotherTLSServerIsNamedAndPassedOver) {
  ASSERT_TRUE(start());
  CertFiles stranger = otherPair("stranger.test");
  TLSServer holder(stranger, TLSServer::Mode::kTLS, 7443);

  auto r = put(pair_.cert, pair_.key, 7443);
  EXPECT_EQ(r.status, 502);
  const std::string err = errorOf(r);
  // nginx's master cannot bind the port and keeps its configuration.
  const std::string head =
      "端口 7443 不可用: " + nginx().wrapper() +
      ": reload refused: bind() to 0.0.0.0:7443 failed (98: Address already in use)"
      "；监听 :7443：";
  ASSERT_TRUE(err.starts_with(head)) << r.body;
  // The real ss line of the socket, with the process that holds it.
  const std::string hint = err.substr(head.size());
  EXPECT_NE(hint.find("127.0.0.1:7443"), std::string::npos) << hint;
  EXPECT_NE(hint.find("\"e2e_tests\""), std::string::npos) << hint;
  EXPECT_FALSE(fileExists(front()));
  EXPECT_FALSE(fileExists(kState));

  r = put(pair_.cert, pair_.key, 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"port\":8443,\"self_check\":\"ok\"}\n");
  EXPECT_EQ(readFile(front()), frontFile(8443));
  EXPECT_EQ(readFile(kState), "{\"port\":8443}");
  EXPECT_EQ(httpsGet(8443, "/api/v1/ping", agent().token()).body, kPing);
  EXPECT_EQ(presentedCertificate(7443), stranger.cert);
  EXPECT_GT(holder.handshakes(), 0);
  EXPECT_FALSE(holder.sawServerName());
}

// The API's largest body passes the front: nginx's own limit would answer a
// China list over 1 MiB with its HTML 413.
TEST_F(HTTPSFront, ChinaListOverOneMebibyteThroughTheFront) {
  ASSERT_TRUE(start());
  ASSERT_EQ(put(pair_.cert, pair_.key, 7443).status, 200);
  std::string list;
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      list += "10." + std::to_string(x) + "." + std::to_string(y) + ".0/24 1;\n";
    }
  }
  ASSERT_GT(list.size(), 1u << 20);
  const std::string bodyFile = tmp().path() + "/china.json";
  ASSERT_TRUE(support::writeFile(bodyFile, nlohmann::json{{"content", list}}.dump()));
  auto upload = [&](const std::string& url) {
    return support::runToEnd(
               {"/usr/bin/curl", "-sk", "--noproxy", "*", "--max-time", "60", "-X", "PUT", "-w",
                "\n%{http_code}", "-H", "Authorization: Bearer " + agent().token(), "-H",
                "Content-Type: application/json", "--data-binary", "@" + bodyFile, url},
               {})
        .out;
  };
  const std::string out = upload("https://127.0.0.1:7443/api/v1/china-cidr");
  // nginx's own limit no longer answers.
  EXPECT_FALSE(out.ends_with("\n413")) << out.substr(0, 400);
  if (!upload("http://127.0.0.1:7700/api/v1/china-cidr").ends_with("\n200")) {
    GTEST_SKIP() << "the agent's listener itself refuses this body";
  }
  EXPECT_TRUE(out.ends_with("\n200")) << out.substr(0, 400);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out.substr(0, 400);
}

TEST_F(HTTPSFront, PortNginxRefusesLeavesTheWorkingFrontInPlace) {
  ASSERT_TRUE(start());
  ASSERT_EQ(put(pair_.cert, pair_.key).status, 200);
  ASSERT_TRUE(
      support::writeFile(nginx().confDir() + "/taken.conf",
                         "server {\n    listen 8443 default_server;\n    return 204;\n}\n"));

  auto r = put(pair_.cert, pair_.key, 8443);
  EXPECT_EQ(r.status, 502);
  const std::string err = errorOf(r);
  // The running master is the test: its refusal names nginx's line.
  EXPECT_TRUE(
      err.starts_with("端口 8443 不可用: nginx config rejected: " + nginx().wrapper() + ": "))
      << r.body;
  EXPECT_NE(err.find("duplicate default server for 0.0.0.0:8443"), std::string::npos) << r.body;
  EXPECT_EQ(readFile(front()), frontFile(7443));
  EXPECT_EQ(readFile(kState), "{\"port\":7443}");
  EXPECT_EQ(httpsGet(7443, "/api/v1/ping", agent().token()).body, kPing);
}

// A failed upload of another pair over a working front: the front keeps
// presenting the pair it had, byte for byte the files it had.
TEST_F(HTTPSFront, FailedUploadOfAnotherPairLeavesTheWorkingPairServed) {
  ASSERT_TRUE(start());
  ASSERT_EQ(put(pair_.cert, pair_.key).status, 200);
  ASSERT_TRUE(
      support::writeFile(nginx().confDir() + "/taken.conf",
                         "server {\n    listen 8443 default_server;\n    return 204;\n}\n"));
  CertFiles other = otherPair("other.test");

  // Refused by nginx's test.
  auto r = put(other.cert, other.key, 8443);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(readFile(front()), frontFile(7443));
  EXPECT_EQ(readFile(kTLSDir + "/agent.crt"), pair_.cert);
  EXPECT_EQ(readFile(kTLSDir + "/agent.key"), pair_.key);
  EXPECT_EQ(mode(kTLSDir + "/agent.key"), 0600u);
  EXPECT_EQ(presentedCertificate(7443), pair_.cert);

  // Accepted by nginx, failing the self-check after the reload.
  CertFiles stranger = otherPair("stranger.test");
  {
    TLSServer holder(stranger, TLSServer::Mode::kTLS, 9443);
    r = put(other.cert, other.key, 9443);
  }
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(readFile(front()), frontFile(7443));
  EXPECT_EQ(readFile(kTLSDir + "/agent.crt"), pair_.cert);
  EXPECT_EQ(readFile(kTLSDir + "/agent.key"), pair_.key);
  EXPECT_EQ(readFile(kState), "{\"port\":7443}");
  EXPECT_EQ(presentedCertificate(7443), pair_.cert);
  EXPECT_EQ(httpsGet(7443, "/api/v1/ping", agent().token()).body, kPing);
}

TEST_F(HTTPSFront, KeyOfAnotherCertificateIsRefusedAndNothingWritten) {
  ASSERT_TRUE(start());
  CertFiles other = otherPair("other.test");
  auto r = put(pair_.cert, other.key);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"证书或私钥格式无效\"}\n");
  EXPECT_FALSE(fileExists(kTLSDir));
  EXPECT_FALSE(fileExists(front()));
  EXPECT_FALSE(fileExists(kState));
}

TEST_F(HTTPSFront, CertificateTextLedByItsKeyFailsTheSelfCheckOnEveryPort) {
  ASSERT_TRUE(start());
  const std::string ledByKey = pair_.key + pair_.cert;
  auto r = put(ledByKey, pair_.key);
  EXPECT_EQ(r.status, 502);
  // Only the last candidate is reported; the pin expected is the key
  // block's, while nginx presents the certificate.
  const std::string err = errorOf(r);
  const std::string head = "端口 9443 不可用: 本机 https://127.0.0.1:9443 证书指纹不匹配：期望 " +
                           firstBlockDigest(pair_.keyPath, tmp().sub("keyblock")) + "，实际 " +
                           certPin(pair_.certPath) + "；监听 :9443：";
  ASSERT_TRUE(err.starts_with(head)) << r.body;
  EXPECT_NE(err.find("\"nginx\"", head.size()), std::string::npos) << r.body;
  EXPECT_EQ(err.find("7443"), std::string::npos) << r.body;
  EXPECT_EQ(err.find("8443"), std::string::npos) << r.body;
  EXPECT_FALSE(fileExists(front()));
  EXPECT_FALSE(fileExists(kState));
  // A failed attempt leaves no pair behind: there was none before it.
  EXPECT_FALSE(fileExists(kTLSDir + "/agent.crt"));
  EXPECT_FALSE(fileExists(kTLSDir + "/agent.key"));
  EXPECT_EQ(call("GET").body, "{\"enabled\":false,\"not_after\":\"\",\"port\":0}\n");
}

TEST_F(HTTPSFront, DeleteWithoutAFrontRunsNoNginxAndClearsAStaleState) {
  // Every nginx run of the agent passes through this wrapper's log.
  const std::string log = tmp().sub("nginx-runs");
  const std::string counting = tmp().sub("counting-nginx");
  ASSERT_TRUE(support::writeFile(
      counting, "#!/bin/sh\necho \"$*\" >> " + log + "\nexec " + nginx().wrapper() + " \"$@\"\n",
      0755));
  AgentOptions o = agentOptions();
  for (std::string& e : o.env) {
    if (e.starts_with("ZENTROP_AGENT_NGINX_BIN=")) {
      e = "ZENTROP_AGENT_NGINX_BIN=" + counting;
    }
  }
  o.args = {"-nginx-conf-dir", nginx().confDir()};
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(support::writeFile(kState, "{\"port\":7443}", 0640));

  const std::string before = readFile(log);
  auto r = call("DELETE");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(fileExists(kState));
  EXPECT_EQ(readFile(log), before);

  // The agent does run nginx through the wrapper.
  EXPECT_EQ(agent().request("POST", "/api/v1/nginx/reload").status, 200);
  EXPECT_NE(readFile(log), before);
}

}  // namespace
}  // namespace e2e
