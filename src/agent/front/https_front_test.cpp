#include "agent/front/https_front.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "agent/app.h"
#include "base/json.h"
#include "base/text.h"
#include "fsutil/versions.h"
#include "support/nginx_prefix.h"
#include "support/temp_dir.h"
#include "support/temp_server.h"
#include "support/tls.h"
#include "tls/certificate.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using support::CertFiles;
using support::KeyForm;
using support::makeCert;
using support::readFile;
using support::TempDir;
using support::TLSServer;
using support::writeFile;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(RenderHTTPSProxy, TwentyTwoLines) {
  const std::string want =
      "# Managed by zentrop-agent. Do not edit.\n"
      "server {\n"
      "    listen 7443 ssl default_server;\n"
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
  std::string got = renderHTTPSProxy(7443, "/etc/zentrop-agent/tls/agent.crt",
                                     "/etc/zentrop-agent/tls/agent.key");
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 22);
}

TEST(CandidateHTTPSPorts, AutomaticOrRequested) {
  struct Case {
    int64_t requested;
    std::vector<int64_t> want;
  } cases[] = {
      {0, {7443, 8443, 9443}},
      {-5, {7443, 8443, 9443}},
      {443, {443}},
      {65535, {65535}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidateHTTPSPorts(c.requested), c.want) << c.requested;
  }
}

TEST(CertificatePin, DigestOfTheFirstBlock) {
  TempDir tmp;
  CertFiles f = makeCert(tmp.path(), "pin.test");
  // "sha256 Fingerprint=AB:CD:..."
  std::string fp =
      support::openssl({"x509", "-in", f.certPath, "-noout", "-fingerprint", "-sha256"});
  std::string want;
  for (char c : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  ASSERT_EQ(want.size(), 64u);
  auto pin = certificatePin(f.cert);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, want);
  EXPECT_EQ(*certificatePin(f.cert + makeCert(tmp.path(), "other.test").cert), want);

  // Whatever the first block is, it is pinned: a key pasted first gives a pin
  // that no server can present.
  auto keyFirst = certificatePin(f.key + f.cert);
  ASSERT_TRUE(keyFirst);
  EXPECT_NE(*keyFirst, want);

  auto none = certificatePin("no pem here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "证书 PEM 解码失败");
}

TEST(KeyPairMatches, FormsAndMismatches) {
  TempDir tmp;
  CertFiles rsa1 = makeCert(tmp.path(), "rsa1", 30, KeyForm::kRSAPKCS1);
  CertFiles rsa8 = makeCert(tmp.path(), "rsa8", 30, KeyForm::kRSAPKCS8);
  CertFiles ec1 = makeCert(tmp.path(), "ec1", 30, KeyForm::kECSEC1);
  CertFiles ec8 = makeCert(tmp.path(), "ec8", 30, KeyForm::kECPKCS8);
  ASSERT_TRUE(base::contains(rsa1.key, "BEGIN RSA PRIVATE KEY"));
  ASSERT_TRUE(base::contains(ec1.key, "BEGIN EC PRIVATE KEY"));
  ASSERT_TRUE(base::contains(ec8.key, "BEGIN PRIVATE KEY"));
  support::openssl({"pkcs8", "-topk8", "-in", ec8.keyPath, "-v2", "aes-256-cbc", "-passout",
                    "pass:secret", "-out", tmp.sub("enc.key")});
  const std::string encrypted = readFile(tmp.sub("enc.key"));
  CertFiles old = makeCert(tmp.path(), "old", -1, KeyForm::kECSEC1);

  struct Case {
    const char* label;
    std::string cert;
    std::string key;
    bool want;
  } cases[] = {
      {"RSA, PKCS #1", rsa1.cert, rsa1.key, true},
      {"RSA, PKCS #8", rsa8.cert, rsa8.key, true},
      {"EC, SEC 1", ec1.cert, ec1.key, true},
      {"EC, PKCS #8", ec8.cert, ec8.key, true},
      {"chain: leaf then another certificate", ec8.cert + rsa1.cert, ec8.key, true},
      {"blocks of other types before the leaf are skipped", ec8.key + ec8.cert, ec8.key, true},
      {"dates are not checked", old.cert, old.key, true},
      {"junk around the key", ec1.cert, "key follows\n" + ec1.key + "trailer", true},
      {"key of another certificate", ec8.cert, ec1.key, false},
      {"RSA key, EC certificate", ec8.cert, rsa8.key, false},
      {"leaf not first", rsa1.cert + ec8.cert, ec8.key, false},
      {"no certificate block", ec8.key, ec8.key, false},
      {"no key block", ec8.cert, ec8.cert, false},
      {"encrypted key", ec8.cert, encrypted, false},
      {"garbage", "garbage", "garbage", false},
      {"corrupt certificate body",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", ec8.key, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyPairMatches(c.cert, c.key), c.want) << c.label;
  }
}

TEST(ListenerHint, SelectsLinesOfThePort) {
  const std::string ss =
      "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n"
      "LISTEN 0      511          0.0.0.0:7443       0.0.0.0:*    users:((\"nginx\",pid=9,fd=6))\n"
      "LISTEN 0      4096       127.0.0.1:17443      0.0.0.0:*    users:((\"x\",pid=1,fd=3))\n"
      "LISTEN 0      511             [::]:7443          [::]:*    users:((\"nginx\",pid=9,fd=7))\n"
      "  tcp   *:443\n";
  struct Case {
    int64_t port;
    std::string want;
  } cases[] = {
      {7443,
       "监听 :7443：LISTEN 0      511          0.0.0.0:7443       0.0.0.0:*    "
       "users:((\"nginx\",pid=9,fd=6)) | LISTEN 0      511             [::]:7443          [::]:*   "
       " "
       "users:((\"nginx\",pid=9,fd=7))"},
      {443, "监听 :443：tcp   *:443"},
      {8443, "未发现监听 :8443 的进程"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenerHintFromOutput(ss, c.port), c.want) << c.port;
  }
}

TEST(ListenerHint, RealSS) {
  TempDir tmp;
  TLSServer server(makeCert(tmp.path(), "ss.test"), TLSServer::Mode::kSilent);
  std::string hint = portListenerHint(base::systemRunner(), server.port());
  EXPECT_TRUE(base::startsWith(hint, "监听 :" + std::to_string(server.port()) + "：")) << hint;
  EXPECT_TRUE(base::contains(hint, "LISTEN")) << hint;
}

TEST(HTTPSProxyState, WriteAndRead) {
  TempDir tmp;
  mode_t umask = ::umask(0);
  ASSERT_TRUE(writeHTTPSProxyState(tmp.sub("data"), {.Port = 8443}));
  ::umask(umask);
  EXPECT_EQ(readFile(tmp.sub("data/https_transport.json")), "{\"port\":8443}");
  EXPECT_EQ(support::fileMode(tmp.sub("data/https_transport.json")), 0640u);
  auto [st, ok] = readHTTPSProxyState(tmp.sub("data"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(st.Port, 8443);

  EXPECT_TRUE(writeHTTPSProxyState("  ", {.Port = 1}));

  struct Case {
    const char* label;
    std::string content;  // "": no file
    int64_t port;
    bool ok;
  } cases[] = {
      {"missing", "", 0, false},
      {"port 0", "{\"port\":0}", 0, false},
      {"negative", "{\"port\":-3}", 0, false},
      {"not JSON", "{port:7443}", 0, false},
      {"text after the value", "{\"port\":7443}x", 0, false},
      {"string port", "{\"port\":\"7443\"}", 0, false},
      {"other keys ignored", "{\"x\":1,\"port\":9443}", 9443, true},
      {"key case ignored", "{\"PORT\":7443}", 7443, true},
  };
  for (const auto& c : cases) {
    ::unlink(tmp.sub("data/https_transport.json").c_str());
    if (!c.content.empty()) {
      writeFile(tmp.sub("data/https_transport.json"), c.content);
    }
    auto [got, gotOK] = readHTTPSProxyState(tmp.sub("data"));
    EXPECT_EQ(gotOK, c.ok) << c.label;
    EXPECT_EQ(got.Port, c.port) << c.label;
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  CertFiles served_ = makeCert(tmp_.path(), "served.test");
  CertFiles other_ = makeCert(tmp_.path(), "other.test");
  std::string servedPin_ = *certificatePin(served_.cert);
  std::string otherPin_ = *certificatePin(other_.cert);
};

TEST_F(ProbeTest, MatchingCertificatePasses) {
  TLSServer server(served_);
  std::string upper = servedPin_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& want : {servedPin_, upper}) {
    auto r = probeHTTPSPin(base::systemRunner(), server.port(), want);
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.waitForHandshakes(2), 2);
  EXPECT_FALSE(server.sawServerName());
}

TEST_F(ProbeTest, DifferentCertificateNamesBothPinsAndTheListener) {
  TLSServer server(other_);
  auto r = probeHTTPSPin(base::systemRunner(), server.port(), servedPin_);
  ASSERT_FALSE(r);
  const std::string prefix = "本机 https://" + addr(server.port()) + " 证书指纹不匹配：期望 " +
                             servedPin_ + "，实际 " + otherPin_ +
                             "；监听 :" + std::to_string(server.port()) + "：";
  EXPECT_TRUE(base::startsWith(r.error().message(), prefix)) << r.error().message();

  // A certificate text whose first block is the key passes the pair check
  // but can never match what a server presents.
  const std::string keyFirst = other_.key + other_.cert;
  EXPECT_TRUE(keyPairMatches(keyFirst, other_.key));
  EXPECT_FALSE(probeHTTPSPin(base::systemRunner(), server.port(), *certificatePin(keyFirst)));
}

TEST_F(ProbeTest, ConnectionAndHandshakeFailures) {
  const int closed = support::freeLoopbackPort();
  TLSServer hangUp(served_, TLSServer::Mode::kCloseAtOnce);
  TLSServer silent(served_, TLSServer::Mode::kSilent);
  TLSServer tls11(served_, TLSServer::Mode::kTLS, 0, TLS1_1_VERSION);
  struct Case {
    const char* label;
    int port;
    std::string wantPrefix;
    std::string wantPart;
  } cases[] = {
      {"refused", closed,
       "本机 https://" + addr(closed) + " 自检失败：dial tcp " + addr(closed) +
           ": connect: connection refused；未发现监听 :" + std::to_string(closed) + " 的进程",
       ""},
      {"peer hangs up", hangUp.port(),
       "本机 https://" + addr(hangUp.port()) + " 自检失败：tls handshake: ", "；监听 :"},
      {"no handshake within the limit", silent.port(),
       "本机 https://" + addr(silent.port()) + " 自检失败：tls handshake: i/o timeout；监听 :", ""},
      {"TLS 1.1 only", tls11.port(),
       "本机 https://" + addr(tls11.port()) + " 自检失败：tls handshake: ", ""},
  };
  for (const auto& c : cases) {
    auto r = probeHTTPSPin(base::systemRunner(), c.port, servedPin_, milliseconds(400));
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(base::startsWith(r.error().message(), c.wantPrefix))
        << c.label << ": " << r.error().message();
    EXPECT_TRUE(base::contains(r.error().message(), c.wantPart))
        << c.label << ": " << r.error().message();
  }
  EXPECT_EQ(tls11.handshakes(), 0);
}

TEST_F(ProbeTest, VerifyRetriesUntilTheServerAnswers) {
  const int port = support::freeLoopbackPort();
  std::unique_ptr<TLSServer> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(milliseconds(700));
    late = std::make_unique<TLSServer>(served_, TLSServer::Mode::kTLS, port);
  });
  auto r = verifyHTTPSProxy(base::systemRunner(), port, servedPin_);
  starter.join();
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(ProbeTest, VerifyGivesUpWithTheLastProbeError) {
  TLSServer server(other_);
  // A window of fifteen intervals: three probes fit in it however loaded the
  // machine is.
  auto r = verifyHTTPSProxy(base::systemRunner(), server.port(), servedPin_, milliseconds(1500),
                            milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::contains(r.error().message(), "证书指纹不匹配")) << r.error().message();
  EXPECT_GE(server.waitForHandshakes(3), 3);
}

// The handlers with a Server whose directories all lie in a temporary
// directory and whose nginx is the real one under a private prefix.
class HTTPSFrontTest : public ::testing::Test {
 protected:
  void SetUp() override { makeServer(nginx_.wrapper()); }

  void makeServer(const std::string& nginxBinary) {
    auto settings = support::tempServerSettings(tmp_.path());
    settings.cfg.NginxConfDir = nginx_.confDir();
    settings.cfg.NginxBinary = nginxBinary;
    settings.paths.TlsDir = tmp_.sub("etc/tls");
    settings.paths.NginxInstallPaths = {};
    settings.paths.NginxFixedDirs = {};
    server_ = support::createTempServer(settings);
    ASSERT_TRUE(server_);
  }

  api::Reply put(const std::string& cert, const std::string& key, int64_t port) {
    api::Request req;
    req.body = base::encodeJSON(base::Json{{"cert_pem", cert}, {"key_pem", key}, {"port", port}});
    return server_->front().put(req);
  }
  std::string front() const { return nginx_.confDir() + "/zentropagent-https.conf"; }
  std::string tls(const std::string& name) const { return tmp_.sub("etc/tls/" + name); }

  TempDir tmp_;
  support::NginxPrefix nginx_;
  CertFiles pair_ = makeCert(tmp_.path(), "front.test", 80);
  std::unique_ptr<App> server_;
};

TEST_F(HTTPSFrontTest, PutRefusesBadRequestsAndWritesNothing) {
  CertFiles other = makeCert(tmp_.path(), "other.test");
  struct Case {
    const char* label;
    std::string body;
    bool bodyFailed;
    std::string want;
  } cases[] = {
      {"port -1",
       base::encodeJSON(base::Json{{"cert_pem", pair_.cert}, {"key_pem", pair_.key}, {"port", -1}}),
       false, "端口需在 0-65535 之间，0 表示自动选择"},
      {"port 65536",
       base::encodeJSON(
           base::Json{{"cert_pem", pair_.cert}, {"key_pem", pair_.key}, {"port", 65536}}),
       false, "端口需在 0-65535 之间，0 表示自动选择"},
      {"port as text",
       base::encodeJSON(
           base::Json{{"cert_pem", pair_.cert}, {"key_pem", pair_.key}, {"port", "443"}}),
       false, "invalid JSON"},
      {"over the limit", "{}", true, "invalid JSON"},
      {"key of another certificate",
       base::encodeJSON(base::Json{{"cert_pem", pair_.cert}, {"key_pem", other.key}}), false,
       "证书或私钥格式无效"},
      {"no key", base::encodeJSON(base::Json{{"cert_pem", pair_.cert}}), false,
       "证书或私钥格式无效"},
  };
  for (const auto& c : cases) {
    api::Request req;
    req.body = c.body;
    req.bodyFailed = c.bodyFailed;
    api::Reply r = server_->front().put(req);
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.want + "\"}\n") << c.label;
    EXPECT_FALSE(base::contains(r.body, "PRIVATE")) << c.label;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.sub("etc/tls")));
  EXPECT_FALSE(std::filesystem::exists(front()));
  EXPECT_TRUE(nginx_.runs().empty());
}

TEST_F(HTTPSFrontTest, PutWithoutNginx) {
  makeServer(tmp_.sub("no/nginx"));
  api::Reply r = put(pair_.cert, pair_.key, 0);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"VPS 未安装 Nginx，无法启用 HTTPS 直连\"}\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.sub("etc/tls")));
}

TEST_F(HTTPSFrontTest, GetReadsStateAndCertificateExpiry) {
  api::Reply off = server_->front().get(api::Request{});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"enabled\":false,\"not_after\":\"\",\"port\":0}\n");

  writeFile(tls("agent.crt"), pair_.cert);
  ASSERT_TRUE(writeHTTPSProxyState(tmp_.sub("data"), {.Port = 7443}));
  const std::string notAfter = tls::formatExpiry(*tls::readCertificateNotAfter(pair_.certPath));
  api::Reply on = server_->front().get(api::Request{});
  EXPECT_EQ(on.body, "{\"enabled\":true,\"not_after\":\"" + notAfter + "\",\"port\":7443}\n");
}

TEST_F(HTTPSFrontTest, DeleteWithoutFrontRunsNoNginx) {
  ASSERT_TRUE(writeHTTPSProxyState(tmp_.sub("data"), {.Port = 7443}));
  api::Reply r = server_->front().remove(api::Request{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.sub("data/https_transport.json")));
  EXPECT_TRUE(nginx_.runs().empty());
}

TEST_F(HTTPSFrontTest, TransactionThroughRealNginx) {
  ASSERT_EQ(nginx_.start(), "");
  // The stand-in /proc shows the master as nginx, without the details a
  // reload would watch: the master is signalled and not watched.
  writeFile(tmp_.sub("proc/" + std::to_string(nginx_.masterPid()) + "/comm"), "nginx\n");
  const int port = support::freeLoopbackPort();
  const int refused = support::freeLoopbackPort();
  const int held = support::freeLoopbackPort();
  // Another default server on `refused` makes nginx's test fail there.
  writeFile(nginx_.confDir() + "/other.conf", "server {\n    listen " + std::to_string(refused) +
                                                  " default_server;\n    return 204;\n}\n");

  // Refused before any front existed: the new file is removed again.
  api::Reply r = put(pair_.cert, pair_.key, refused);
  EXPECT_EQ(r.status, 502);
  const std::string rejected =
      "{\"error\":\"端口 " + std::to_string(refused) + " 不可用: nginx config rejected: ";
  EXPECT_TRUE(base::startsWith(r.body, rejected)) << r.body;
  EXPECT_TRUE(base::contains(r.body, "duplicate default server")) << r.body;
  EXPECT_FALSE(std::filesystem::exists(front()));
  EXPECT_FALSE(readHTTPSProxyState(tmp_.sub("data")).second);

  // A working front: files with their modes, the state, the served pin.
  mode_t umask = ::umask(0);
  r = put(pair_.cert, pair_.key, port);
  ::umask(umask);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"port\":" + std::to_string(port) + ",\"self_check\":\"ok\"}\n");
  const std::string working = renderHTTPSProxy(port, tls("agent.crt"), tls("agent.key"));
  EXPECT_EQ(readFile(front()), working);
  EXPECT_EQ(support::fileMode(front()), 0640u);
  EXPECT_EQ(support::fileMode(tmp_.sub("etc/tls")), 0750u);
  EXPECT_EQ(support::fileMode(tls("agent.crt")), 0640u);
  EXPECT_EQ(support::fileMode(tls("agent.key")), 0600u);
  EXPECT_EQ(readFile(tls("agent.key")), pair_.key);
  EXPECT_EQ(readFile(tmp_.sub("data/https_transport.json")),
            "{\"port\":" + std::to_string(port) + "}");
  EXPECT_TRUE(probeHTTPSPin(base::systemRunner(), port, *certificatePin(pair_.cert)));

  // Refused again: the working file is back, the state unchanged, and no
  // version was added by the change that did not take.
  r = put(pair_.cert, pair_.key, refused);
  EXPECT_TRUE(base::startsWith(r.body, rejected)) << r.body;
  EXPECT_EQ(readFile(front()), working);
  EXPECT_EQ(readHTTPSProxyState(tmp_.sub("data")).first.Port, port);
  auto versions = fsutil::ListVersions(front());
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 0u);

  // Another TLS server holds the port: the self-check meets its certificate.
  CertFiles stranger = makeCert(tmp_.path(), "stranger.test");
  {
    TLSServer holder(stranger, TLSServer::Mode::kTLS, held);
    r = put(pair_.cert, pair_.key, held);
  }
  EXPECT_EQ(r.status, 502);
  const std::string mismatch =
      "{\"error\":\"端口 " + std::to_string(held) + " 不可用: 本机 https://" + addr(held) +
      " 证书指纹不匹配：期望 " + *certificatePin(pair_.cert) + "，实际 " +
      *certificatePin(stranger.cert) + "；监听 :" + std::to_string(held) + "：";
  EXPECT_TRUE(base::startsWith(r.body, mismatch)) << r.body;
  EXPECT_FALSE(base::contains(r.body, "PRIVATE KEY"));
  EXPECT_EQ(readFile(front()), working);
  EXPECT_TRUE(probeHTTPSPin(base::systemRunner(), port, *certificatePin(pair_.cert)));

  // Switched off: file and state gone after a test and a reload; the TLS
  // files stay.
  nginx_.clearRuns();
  r = server_->front().remove(api::Request{});
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(front()));
  EXPECT_FALSE(std::filesystem::exists(tmp_.sub("data/https_transport.json")));
  EXPECT_TRUE(std::filesystem::exists(tls("agent.key")));
  // The test is nginx -T; the reload signals the master named by the pid file.
  EXPECT_EQ(nginx_.countRuns("-T"), 1);
  EXPECT_EQ(nginx_.countRuns("-s reload"), 0);
  EXPECT_TRUE(nginx_.masterAlive());
}

TEST_F(HTTPSFrontTest, DeleteRejectedByNginxPutsTheFileBack) {
  const std::string content =
      renderHTTPSProxy(support::freeLoopbackPort(), tls("agent.crt"), tls("agent.key"));
  writeFile(front(), content);
  ASSERT_TRUE(writeHTTPSProxyState(tmp_.sub("data"), {.Port = 7443}));
  writeFile(nginx_.confDir() + "/broken.conf", "server { nonsense; }\n");
  api::Reply r = server_->front().remove(api::Request{});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(base::contains(r.body, "nonsense")) << r.body;
  EXPECT_FALSE(base::contains(r.body, "nginx config rejected")) << r.body;
  EXPECT_EQ(readFile(front()), content);
  EXPECT_TRUE(readHTTPSProxyState(tmp_.sub("data")).second);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(FrontUpstream, FollowsTheAgentsListenPort) {
  struct Case {
    const char* listen;
    const char* want;
  } cases[] = {
      {"127.0.0.1:7700", "127.0.0.1:7700"}, {"127.0.0.1:7800", "127.0.0.1:7800"},
      {"localhost:9000", "127.0.0.1:9000"}, {"0.0.0.0:7700", "127.0.0.1:7700"},
      {":7701", "127.0.0.1:7701"},          {"[::1]:7702", "[::1]:7702"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frontUpstream(c.listen), c.want) << c.listen;
  }
  EXPECT_NE(renderHTTPSProxy(7443, "/c", "/k", "127.0.0.1:7800")
                .find("        proxy_pass http://127.0.0.1:7800;\n"),
            std::string::npos);
}

}  // namespace
}  // namespace agent
