#pragma once

// Test-only helpers: certificates made by the openssl command and a small
// TLS server on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/testing/nginx_prefix.h"
#include "base/process.h"

namespace agent::testing {

inline unsigned fileMode(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

// Runs openssl with args; a failed run fails the test with its output.
inline std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  base::RunResult r = base::runProgram(args);
  EXPECT_TRUE(r.ok()) << args[1] << ": " << r.cause() << ": " << r.output;
  return r.output;
}

enum class KeyForm { kRSAPKCS1, kRSAPKCS8, kECSEC1, kECPKCS8 };

// A private key file in the given form at path.
inline void makeKey(const std::string& path, KeyForm form) {
  switch (form) {
    case KeyForm::kRSAPKCS1:
      openssl({"genrsa", "-traditional", "-out", path, "2048"});
      break;
    case KeyForm::kRSAPKCS8:
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path});
      break;
    case KeyForm::kECSEC1:
      openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path});
      break;
    case KeyForm::kECPKCS8:
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
      break;
  }
}

struct CertFiles {
  std::string certPath;
  std::string keyPath;
  std::string cert;  // PEM text
  std::string key;   // PEM text
};

// A self-signed certificate valid for days from now (days < 0: expired a day
// ago), with a new key in form, written as dir/name.crt and .key.
inline CertFiles makeCert(const std::string& dir, const std::string& name, int days = 30,
                          KeyForm form = KeyForm::kECPKCS8) {
  CertFiles f{dir + "/" + name + ".crt", dir + "/" + name + ".key", "", ""};
  makeKey(f.keyPath, form);
  openssl({"req", "-x509", "-new", "-key", f.keyPath, "-subj", "/CN=" + name, "-days",
           std::to_string(days > 0 ? days : 1), "-out", f.certPath});
  if (days < 0) {
    // Re-signing with -days -1 puts not-after a day before now (OpenSSL 3.0
    // takes no explicit end date and no other negative count).
    openssl({"x509", "-in", f.certPath, "-key", f.keyPath, "-days", "-1", "-out", f.certPath});
  }
  f.cert = readFileOrEmpty(f.certPath);
  f.key = readFileOrEmpty(f.keyPath);
  return f;
}

// A server on 127.0.0.1 run by a thread until destruction.
//   kTLS: completes TLS handshakes with the given certificate and key;
//   kCloseAtOnce: accepts and closes without a word;
//   kSilent: never accepts (connections wait in the backlog).
class TLSServer {
 public:
  enum class Mode { kTLS, kCloseAtOnce, kSilent };

  TLSServer(const CertFiles& files, Mode mode = Mode::kTLS, int port = 0, int maxVersion = 0)
      : mode_(mode) {
    ::signal(SIGPIPE, SIG_IGN);  // a client may hang up mid-handshake
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "bind " << port;
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (mode_ == Mode::kTLS) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, files.certPath.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, files.keyPath.c_str(), SSL_FILETYPE_PEM), 1);
      if (maxVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx_, 0);
        SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        SSL_CTX_set_security_level(ctx_, 0);
      }
    }
    if (mode_ != Mode::kSilent) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~TLSServer() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  int handshakes() const { return handshakes_; }
  // The server counts a handshake when its own side completes, which can be
  // just after the client has already returned; wait (bounded) for n.
  int waitForHandshakes(int n) const {
    for (int i = 0; i < 200 && handshakes_ < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return handshakes_;
  }
  // A client sent a server name in any handshake.
  bool sawServerName() const { return sawServerName_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      if (mode_ == Mode::kTLS) {
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr) {
            sawServerName_ = true;
          }
          ++handshakes_;
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> sawServerName_{false};
  std::thread thread_;
};

}  // namespace agent::testing
