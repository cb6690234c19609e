#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Certificates made by the openssl command, and a small TLS server on
// loopback.
namespace support {

// Runs openssl with args; a failed run fails the current test with its
// output.
std::string openssl(std::vector<std::string> args);

enum class KeyForm { kRSAPKCS1, kRSAPKCS8, kECSEC1, kECPKCS8 };

// A private key file in the given form at path.
void makeKey(const std::string& path, KeyForm form);

struct CertFiles {
  std::string certPath;
  std::string keyPath;
  std::string cert;  // PEM text
  std::string key;   // PEM text
};

// A self-signed certificate valid for days from now (days < 0: expired a day
// ago), with a new key in form, written as dir/name.crt and .key.
CertFiles makeCert(const std::string& dir, const std::string& name, int days = 30,
                   KeyForm form = KeyForm::kECPKCS8);

// A server on 127.0.0.1 run by a thread until destruction.
//   kTLS: completes TLS handshakes with the given certificate and key;
//   kCloseAtOnce: accepts and closes without a word;
//   kSilent: never accepts (connections wait in the backlog).
class TLSServer {
 public:
  enum class Mode { kTLS, kCloseAtOnce, kSilent };

  TLSServer(const CertFiles& files, Mode mode = Mode::kTLS, int port = 0, int maxVersion = 0);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  int handshakes() const { return handshakes_; }
  // The server counts a handshake when its own side completes, which can be
  // just after the client has already returned; wait (bounded) for n.
  int waitForHandshakes(int n) const;
  // A client sent a server name in any handshake.
  bool sawServerName() const { return sawServerName_; }

 private:
  void serve();

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> sawServerName_{false};
  std::thread thread_;
};

}  // namespace support
