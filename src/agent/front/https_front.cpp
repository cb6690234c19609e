/*
 * Installs, checks and removes an nginx TLS server that forwards /api/v1/ to this agent, and
 * reports its state. A PUT validates the certificate and key, then configure hands each candidate
 * port to apply. apply writes the pair and the server file inside one nginx change and applies it.
 * After that change ends, apply connects to the port over TLS and compares the SHA-256 of the
 * presented certificate with the uploaded pin, reverting to the kept snapshot on a mismatch. Only
 * a passed check writes the port to the state file, which GET reads and DELETE unlinks. The member
 * mutex serialises PUT and DELETE, while GET reads files without it.
 */
#include "agent/front/https_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/config.h"
#include "agent/nginx/change.h"
#include "agent/nginx/confdir.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"
#include "fsutil/versions.h"
#include "nginxtmpl/fragments.h"
#include "tls/certificate.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// Deleters that let unique_ptr free the OpenSSL context and connection on every return path of
// fetchPeerCertificate.
struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Blocks SIGPIPE in this thread while a socket is written through OpenSSL (it
// writes with plain write(2)), and discards a SIGPIPE raised meanwhile, so a
// peer that drops the connection cannot end the process.
class SigpipeGuard {
 public:
  // Notes whether SIGPIPE was already pending before blocking it, so the destructor consumes only
  // a SIGPIPE raised while the guard was held and leaves an earlier one in place.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // The pending SIGPIPE is taken with a zero-timeout sigtimedwait while it is still blocked;
  // restoring the old mask first would deliver it.
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero = {};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Picks the reason from three sources in order: the OpenSSL reason of the last queued error, then
// the errno saved right after SSL_connect for a syscall failure, then "EOF" when neither applies,
// as when the peer closes without any error queued. The queue is cleared so later OpenSSL calls on
// this thread start empty.
std::string handshakeError(SSL* ssl, int ret, int savedErrno) {
  int e = SSL_get_error(ssl, ret);
  unsigned long code = ERR_peek_last_error();
  std::string why;
  if (code != 0 && ERR_reason_error_string(code) != nullptr) {
    why = ERR_reason_error_string(code);
  } else if (e == SSL_ERROR_SYSCALL && savedErrno != 0) {
    why = base::errnoError("read", savedErrno).message();
  } else {
    why = "EOF";
  }
  ERR_clear_error();
  return "tls handshake: " + why;
}

// Connects and completes a TLS handshake to 127.0.0.1:port by the deadline;
// returns the DER of the first certificate the server presented, or "" when
// it presented none. The connection is closed before returning.
base::Result<std::string> fetchPeerCertificate(int64_t port, Clock::time_point deadline) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  SigpipeGuard guard;
  // One deadline covers the connect and every wait of the handshake loop, so a server that accepts
  // but never answers fails at the deadline instead of hanging.
  auto fd = base::connectLoopback(static_cast<int>(port), deadline);
  if (!fd) {
    return base::fail(fd.error().wrap("dial tcp " + addr));
  }

  // Errors left by earlier OpenSSL calls on this thread are dropped, so handshakeError's
  // ERR_peek_last_error sees only this handshake's.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    ERR_clear_error();
    return base::fail(base::Error::internal("tls: cannot create context"));
  }
  // A server that offers only TLS 1.1 or lower fails the handshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The pin comparison takes the place of chain and name verification.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1) {
    ERR_clear_error();
    return base::fail(base::Error::internal("tls: cannot create connection"));
  }
  // No host name is set, so no server name is sent and nginx answers with the default server of
  // the port, which renderHTTPSProxy declares.
  SSL_set_connect_state(ssl.get());
  for (;;) {
    // errno is reset so a value left from an earlier call is not reported as the handshake's
    // cause.
    errno = 0;
    int r = SSL_connect(ssl.get());
    if (r == 1) {
      break;
    }
    int savedErrno = errno;
    int e = SSL_get_error(ssl.get(), r);
    // On WANT_READ or WANT_WRITE the socket is polled in that direction until the deadline and
    // SSL_connect is retried; any other result ends the probe with handshakeError's text.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = base::waitFd(fd->get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
          !w) {
        ERR_clear_error();
        return base::fail(w.error().wrap("tls handshake"));
      }
      continue;
    }
    return base::fail(base::Error::external(handshakeError(ssl.get(), r, savedErrno)));
  }

  std::string der;
  // Only the first certificate the server sent is encoded. i2d_X509 allocates buf, and a length of
  // 0 or less leaves der empty, which probeHTTPSPin reports as no certificate.
  if (X509* peer = SSL_get0_peer_certificate(ssl.get()); peer != nullptr) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(peer, &buf);
    if (n > 0) {
      der.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    OPENSSL_free(buf);
  }
  SSL_shutdown(ssl.get());  // one close_notify, not awaited
  ERR_clear_error();
  return der;
}

}  // namespace

std::string httpsProxyStatePath(const std::string& dataDir) {
  return base::pathJoin(dataDir, kHTTPSStateFile);
}

// A read failure, text that is not exactly one JSON value, a failed decode, or a port of 0 or less
// all give a default state with false. accept runs first, so trailing text such as "{...}x" is
// refused.
std::pair<HTTPSProxyState, bool> readHTTPSProxyState(const std::string& dataDir) {
  auto text = base::readFile(httpsProxyStatePath(dataDir));
  if (!text || !nlohmann::json::accept(*text)) {
    return {{}, false};
  }
  HTTPSProxyState st;
  if (!base::decodeObject(*text, {{"port", &st.Port}}) || st.Port <= 0) {
    return {{}, false};
  }
  return {st, true};
}

base::Result<void> writeHTTPSProxyState(const std::string& dataDir, HTTPSProxyState state) {
  if (base::trimSpace(dataDir).empty()) {
    return {};
  }
  // The JSON is built by hand; the port is an integer, so nothing needs escaping.
  return fsutil::atomicWrite(httpsProxyStatePath(dataDir),
                             "{\"port\":" + std::to_string(state.Port) + "}", 0640);
}

// Negative requests also mean automatic here, but put rejects them first, so from the API only 0
// reaches the three-port list.
std::vector<int64_t> candidateHTTPSPorts(int64_t requested) {
  if (requested <= 0) {
    return {7443, 8443, 9443};
  }
  return {requested};
}

std::string frontUpstream(std::string_view listenAddr) {
  auto split = base::splitHostPort(base::trimSpace(listenAddr));
  if (!split) {
    return "127.0.0.1:7700";
  }
  const auto& [host, port] = *split;
  // The IPv6 loopback needs brackets to be written with a port in proxy_pass.
  if (host == "::1") {
    return "[::1]:" + port;
  }
  return "127.0.0.1:" + port;
}

std::string renderHTTPSProxy(int64_t port, const std::string& certPath, const std::string& keyPath,
                             std::string_view upstream) {
  std::string out = kManagedMarker;
  out += "server {\n    listen " + std::to_string(port) + " ssl default_server;\n";
  out += "    server_name _;\n";
  // With TLS13Only false the front offers TLS 1.2 and 1.3, matching the self-check's minimum of
  // TLS 1.2.
  out += nginxtmpl::SSLDirectives({.CertPath = certPath, .KeyPath = keyPath, .TLS13Only = false});
  // The API's largest body (the China list) and its longest handler (an frps
  // installation: two checksum fetches of 30 s, a 600 s download, a service
  // restart of up to 180 s) must pass the front unchanged. A body streams
  // through as it arrives, so the agent checks the token before 16 MiB of
  // it have been taken in.
  out += "    client_max_body_size 16m;\n";
  // Request buffering is off so a body passes on as it arrives. The 900 s timeouts cover the
  // handler sum in the comment above: 30 + 30 + 600 + 180 = 840 s. The Authorization header is set
  // explicitly so the agent receives the bearer token.
  out +=
      "\n\n"
      "    location /api/v1/ {\n"
      "        proxy_pass http://" +
      std::string(upstream) +
      ";\n"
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
  return out;
}

// The hash covers the raw bytes of the first block whatever its label. For a CERTIFICATE block
// those are the DER that fetchPeerCertificate returns, so the pins compare directly. A key block
// placed first yields a pin no server can present.
base::Result<std::string> certificatePin(std::string_view certPEM) {
  auto block = tls::firstPEMBlock(certPEM);
  if (!block) {
    return base::fail(base::Error::invalid("证书 PEM 解码失败"));
  }
  return base::hexLower(base::sha256(block->bytes));
}

// Any outcome of checkKeyPair other than kMatch counts as a mismatch.
bool keyPairMatches(std::string_view certPEM, std::string_view keyPEM) {
  return tls::checkKeyPair(certPEM, keyPEM) == tls::KeyPair::kMatch;
}

// Three failures get distinct texts: no connection or handshake, no certificate, and a different
// pin. Each text ends with the ss hint. The pins are compared ignoring ASCII case, so an
// upper-case want still passes.
base::Result<void> probeHTTPSPin(base::Runner& runner, int64_t port, std::string_view want,
                                 std::chrono::milliseconds limit) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto der = fetchPeerCertificate(port, Clock::now() + limit);
  if (!der) {
    return base::fail(base::Error::external("本机 https://" + addr + " 自检失败：" +
                                            der.error().message() + "；" +
                                            portListenerHint(runner, port)));
  }
  if (der->empty()) {
    return base::fail(base::Error::external("本机 https://" + addr + " 未返回证书；" +
                                            portListenerHint(runner, port)));
  }
  std::string got = base::hexLower(base::sha256(*der));
  if (!base::equalFoldASCII(got, want)) {
    return base::fail(base::Error::external("本机 https://" + addr + " 证书指纹不匹配：期望 " +
                                            std::string(want) + "，实际 " + got + "；" +
                                            portListenerHint(runner, port)));
  }
  return {};
}

// The deadline is checked after each probe, so at least one probe runs even with a zero window,
// and the error returned is the last probe's. With the defaults of 5 s and 500 ms, probes that
// fail at once run at most about eleven times. A probe that waits out its own 3 s limit leaves
// room for fewer.
base::Result<void> verifyHTTPSProxy(base::Runner& runner, int64_t port, std::string_view want,
                                    std::chrono::milliseconds window,
                                    std::chrono::milliseconds interval) {
  // nginx has just been told to reload; its new workers may need a moment.
  const auto deadline = Clock::now() + window;
  for (;;) {
    auto r = probeHTTPSPin(runner, port, want);
    if (r || Clock::now() > deadline) {
      return r;
    }
    std::this_thread::sleep_for(interval);
  }
}

std::string listenerHintFromOutput(std::string_view ssOutput, int64_t port) {
  const std::string s = ":" + std::to_string(port);
  std::vector<std::string> kept;
  for (std::string_view line : base::split(ssOutput, '\n')) {
    std::string_view trimmed = base::trimSpace(line);
    if (base::contains(line, s + " ") || base::endsWith(trimmed, s)) {
      kept.emplace_back(trimmed);
    }
  }
  if (kept.empty()) {
    return "未发现监听 " + s + " 的进程";
  }
  return "监听 " + s + "：" + base::join(kept, " | ");
}

// A failing ss gives a fixed text rather than an error, so the hint never replaces the failure it
// is appended to.
std::string portListenerHint(base::Runner& runner, int64_t port) {
  base::RunResult r = runner.run({"ss", "-tlnp"});
  if (!r.ok()) {
    return "无法读取端口监听信息";
  }
  return listenerHintFromOutput(r.output, port);
}

namespace front {

Front::Front(nginx::Nginx& nginx, std::string tlsDir, std::string dataDir, std::string listenAddr,
             base::Runner& runner)
    : nginx_(nginx),
      tlsDir_(std::move(tlsDir)),
      dataDir_(std::move(dataDir)),
      listenAddr_(std::move(listenAddr)),
      runner_(runner) {}

// Each handler captures this, so the Front must outlive the returned table.
api::RouteTable Front::routes() {
  return {
      {"PUT", "/api/v1/transport/https", 2097152, [this](const auto& r) { return put(r); }},
      {"GET", "/api/v1/transport/https", 0, [this](const auto& r) { return get(r); }},
      {"DELETE", "/api/v1/transport/https", 0, [this](const auto& r) { return remove(r); }},
  };
}

std::pair<HTTPSProxyState, bool> Front::state() const { return readHTTPSProxyState(dataDir_); }

// The pin is computed before any file is touched. A pin error is returned from the callback passed
// to change.apply rather than here.
base::Result<void> Front::apply(const std::string& certPEM, const std::string& keyPEM,
                                int64_t port) {
  auto pin = certificatePin(certPEM);
  nginx::Snapshot before;
  {
    // The change exists only inside this block, so whatever it holds is released before
    // verifyHTTPSProxy runs.
    nginx::Change change(nginx_);
    change.countAs(nginx::ChangeKind::kFront);
    auto dir = nginx_.confDir().resolve();
    if (!dir) {
      return base::fail(dir.error());
    }
    if (auto r = change.makeDir(tlsDir_, 0750); !r) {
      return r;
    }
    const std::string certPath = base::pathJoin(tlsDir_, kHTTPSCertFile);
    const std::string keyPath = base::pathJoin(tlsDir_, kHTTPSKeyFile);
    const std::string front = base::pathJoin(*dir, kHTTPSFrontFile);
    // The pair and the server file go back together when nginx does not take
    // them: a working front keeps serving the pair it had.
    for (auto r : {change.write(certPath, certPEM, 0640), change.write(keyPath, keyPEM, 0600)}) {
      if (!r) {
        return r;
      }
    }
    // An existing front file is saved through saveVersion before it is replaced. A missing file
    // skips this, and a read error ends apply.
    if (auto current = base::readFileIfExists(front); !current) {
      return base::fail(current.error());
    } else if (*current) {
      if (auto v = nginx::saveVersion(change, front, **current, 10); !v) {
        return base::fail(v.error());
      }
    }
    if (auto r = change.write(
            front, renderHTTPSProxy(port, certPath, keyPath, frontUpstream(listenAddr_)), 0640);
        !r) {
      return r;
    }
    auto applied = change.apply([&]() -> base::Result<void> {
      if (!pin) {
        return base::fail(pin.error());
      }
      return {};
    });
    if (!applied) {
      // When nginx refuses the change, its message is kept and the listeners of the port are
      // appended.
      if (change.refused()) {
        // Most often the port is held by another program: name it.
        return base::fail(base::Error(applied.error().kind(), applied.error().message() + "；" +
                                                                  portListenerHint(runner_, port)));
      }
      return applied;
    }
    // The snapshot that revert restores if the self-check fails.
    before = change.kept();
  }
  // The self-check takes seconds: it runs without the change lock, and a
  // front that fails it is taken back by a change of its own.
  if (auto r = verifyHTTPSProxy(runner_, port, *pin); !r) {
    (void)nginx_.revert(before);
    return r;
  }
  // The front works from here on; a state write failure is reported but
  // nothing is rolled back.
  return writeHTTPSProxyState(dataDir_, {.Port = port});
}

// Candidates are tried in order, and the first that applies is returned. For port 0 that means
// 7443, then 8443, then 9443. When all fail, only the last error is returned, prefixed with its
// port. The list is never empty, so last is always set.
base::Result<int64_t> Front::configure(const std::string& certPEM, const std::string& keyPEM,
                                       int64_t port) {
  base::Error last;
  for (int64_t candidate : candidateHTTPSPorts(port)) {
    auto r = apply(certPEM, keyPEM, candidate);
    if (r) {
      return candidate;
    }
    last = r.error().wrap("端口 " + std::to_string(candidate) + " 不可用");
  }
  return base::fail(last);
}

base::Result<void> Front::removeFront() {
  nginx::Change change(nginx_);
  change.countAs(nginx::ChangeKind::kFront);
  auto dir = nginx_.confDir().resolve();
  if (!dir) {
    return base::fail(dir.error());
  }
  const std::string front = base::pathJoin(*dir, kHTTPSFrontFile);
  const std::string statePath = httpsProxyStatePath(dataDir_);
  struct stat st;
  // When the front file is absent, only the state file is unlinked and nginx is never run. Any
  // other stat failure goes on to the removal.
  if (::stat(front.c_str(), &st) != 0 && errno == ENOENT) {
    ::unlink(statePath.c_str());
    return {};
  }
  if (auto r = change.remove(front); !r) {
    return r;
  }
  if (auto r = change.apply(); !r) {
    return r;
  }
  ::unlink(statePath.c_str());
  return {};
}

api::Reply Front::put(const api::Request& req) {
  std::string certPEM, keyPEM;
  int64_t port = 0;
  // Checks run in this order before the lock is taken and before anything is written: JSON, port
  // range, key pair, then nginx presence. A refused request leaves no file behind.
  if (req.bodyFailed ||
      !base::decodeObject(req.body,
                          {{"cert_pem", &certPEM}, {"key_pem", &keyPEM}, {"port", &port}})) {
    return api::errorReply(400, "invalid JSON");
  }
  // 0 asks for automatic port selection.
  if (port < 0 || port > 65535) {
    return api::errorReply(400, "端口需在 0-65535 之间，0 表示自动选择");
  }
  if (!keyPairMatches(certPEM, keyPEM)) {
    return api::errorReply(400, "证书或私钥格式无效");
  }
  if (nginx_.probe().Missing) {
    return api::errorReply(502, "VPS 未安装 Nginx，无法启用 HTTPS 直连");
  }
  // The lock is taken only after validation, so bad requests never wait behind a running change.
  base::MutexLock lock(mu_);
  auto chosen = configure(certPEM, keyPEM, port);
  if (!chosen) {
    return api::errorReply(502, chosen.error());
  }
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["port"] = *chosen;
  reply["self_check"] = "ok";
  return api::writeJSON(200, reply);
}

api::Reply Front::get(const api::Request&) {
  // Runs without the lock. enabled comes from the state file alone, and not_after is empty when
  // the served certificate cannot be read.
  auto [state, enabled] = readHTTPSProxyState(dataDir_);
  auto expiry = tls::readCertificateNotAfter(base::pathJoin(tlsDir_, kHTTPSCertFile));
  base::Json reply = base::Json::object();
  reply["enabled"] = enabled;
  reply["not_after"] = expiry ? tls::formatExpiry(*expiry) : std::string();
  reply["port"] = state.Port;
  return api::writeJSON(200, reply);
}

api::Reply Front::remove(const api::Request&) {
  // Held across the whole removal, so a concurrent PUT cannot reinstall the front between the
  // removal and the state unlink.
  base::MutexLock lock(mu_);
  if (auto r = removeFront(); !r) {
    return api::errorReply(502, r.error());
  }
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  return api::writeJSON(200, reply);
}

}  // namespace front

}  // namespace agent
