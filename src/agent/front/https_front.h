#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/api/route.h"
#include "agent/nginx/nginx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/runner.h"

// The nginx HTTPS front for the agent's own API: its server file, the state
// file of a working front, and the self-check that the port presents exactly
// the uploaded certificate.
namespace agent {

inline constexpr const char* kHTTPSFrontFile = "zentropagent-https.conf";
inline constexpr const char* kHTTPSStateFile = "https_transport.json";
inline constexpr const char* kHTTPSCertFile = "agent.crt";
inline constexpr const char* kHTTPSKeyFile = "agent.key";

// The persisted state of a working HTTPS front.
struct HTTPSProxyState {
  int64_t Port = 0;
};

// The state file in dataDir; (state, true) only when it reads, decodes and
// holds a port greater than 0, else ({0}, false). Needs no lock.
std::pair<HTTPSProxyState, bool> readHTTPSProxyState(const std::string& dataDir);

// Writes {"port":N} (no white space, no line end) into dataDir with mode 0640,
// atomically. A blank dataDir writes nothing and succeeds.
base::Result<void> writeHTTPSProxyState(const std::string& dataDir, HTTPSProxyState state);

// dataDir joined with the state file name.
std::string httpsProxyStatePath(const std::string& dataDir);

// Ports to try for a requested port: 7443, 8443, 9443 when it is 0 or less,
// else the requested port alone.
std::vector<int64_t> candidateHTTPSPorts(int64_t requested);

// The front's server file: the managed marker, a default TLS server on port
// with the two files, forwarding /api/v1/ to the agent at upstream.
std::string renderHTTPSProxy(int64_t port, const std::string& certPath, const std::string& keyPath,
                             std::string_view upstream = "127.0.0.1:7700");

// Where the front reaches this agent: the loopback address on the port the
// agent listens on ("127.0.0.1:7700" for the default listen address; "[::1]:P"
// when the agent listens on ::1 only). The bearer token of every request goes
// there, so it must be this agent and nothing else that holds some other port.
std::string frontUpstream(std::string_view listenAddr);

// SHA-256 of the bytes of the first PEM block of certPEM (whatever its type),
// 64 lower-case hexadecimal characters. Error: "证书 PEM 解码失败".
base::Result<std::string> certificatePin(std::string_view certPEM);

// certPEM holds a CERTIFICATE block (other blocks are skipped), the first one
// parses as X.509, keyPEM holds a private key in PKCS #1, PKCS #8 or SEC 1
// form, and that key belongs to the first certificate. Chain, dates and host
// names are not checked.
bool keyPairMatches(std::string_view certPEM, std::string_view keyPEM);

// One self-check connection: TLS (1.2 or later, no server name, no
// verification) to 127.0.0.1:port within limit for connect and handshake; the
// pin of the first presented certificate must equal want, ignoring case. The
// error texts name the address, the cause and portListenerHint(runner, port).
inline constexpr std::chrono::milliseconds kProbeLimit{3000};
base::Result<void> probeHTTPSPin(base::Runner& runner, int64_t port, std::string_view want,
                                 std::chrono::milliseconds limit = kProbeLimit);

// probeHTTPSPin at once, then every interval until window has passed; the
// error of the last probe.
base::Result<void> verifyHTTPSProxy(
    base::Runner& runner, int64_t port, std::string_view want,
    std::chrono::milliseconds window = std::chrono::seconds(5),
    std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// What listens on port, from `ss -tlnp` run by runner; informational only.
std::string portListenerHint(base::Runner& runner, int64_t port);
// The hint from captured `ss -tlnp` output.
std::string listenerHintFromOutput(std::string_view ssOutput, int64_t port);

namespace front {

// The HTTPS front component. Its own lock serialises the front's operations;
// each nginx change inside one holds the change lock only while it writes,
// tests and reloads, and the TLS self-check runs after that lock is released.
class Front {
 public:
  // tlsDir holds the certificate and key the front serves; dataDir the state
  // file; listenAddr is where this agent listens (the front forwards there);
  // runner runs `ss` for the hints that name what holds a port.
  Front(nginx::Nginx& nginx, std::string tlsDir, std::string dataDir, std::string listenAddr,
        base::Runner& runner);

  api::RouteTable routes();

  api::Reply put(const api::Request& req) EXCLUDES(mu_);
  api::Reply get(const api::Request& req);
  api::Reply remove(const api::Request& req) EXCLUDES(mu_);

  // The state of a working front, for the status report; needs no lock.
  std::pair<HTTPSProxyState, bool> state() const;

 private:
  // Tries the candidate ports in turn; the port that worked.
  base::Result<int64_t> configure(const std::string& certPEM, const std::string& keyPEM,
                                  int64_t port) REQUIRES(mu_);
  base::Result<void> apply(const std::string& certPEM, const std::string& keyPEM, int64_t port)
      REQUIRES(mu_);
  base::Result<void> removeFront() REQUIRES(mu_);

  nginx::Nginx& nginx_;
  const std::string tlsDir_;
  const std::string dataDir_;
  const std::string listenAddr_;
  base::Runner& runner_;
  // Serialises put and delete; taken before the change lock, never after it.
  base::Mutex mu_;
};

}  // namespace front

}  // namespace agent
