/*
 * Makes keys and self-signed certificates with the openssl command and runs a loopback TLS
 * listener for client tests. makeCert calls makeKey for the chosen key form, signs a certificate
 * with that key and reads both files back. TLSServer binds a socket and, in kTLS mode, loads the
 * pair into an SSL_CTX; unless the mode is kSilent, a thread accepts connections, completing and
 * counting handshakes in kTLS mode and closing them at once otherwise. In kSilent mode connections
 * only queue unanswered. Tests wait through waitForHandshakes.
 */
#include "support/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/process.h"
#include "support/temp_dir.h"

namespace support {

std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  base::RunResult r = base::runProgram(args);
  // A failure is a test failure only; the output is returned anyway. args[1] is the openssl
  // subcommand.
  EXPECT_TRUE(r.ok()) << args[1] << ": " << r.cause() << ": " << r.output;
  return r.output;
}

void makeKey(const std::string& path, KeyForm form) {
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

CertFiles makeCert(const std::string& dir, const std::string& name, int days, KeyForm form) {
  CertFiles f{dir + "/" + name + ".crt", dir + "/" + name + ".key", "", ""};
  makeKey(f.keyPath, form);
  openssl({"req", "-x509", "-new", "-key", f.keyPath, "-subj", "/CN=" + name, "-days",
           std::to_string(days > 0 ? days : 1), "-out", f.certPath});
  if (days < 0) {
    // Re-signing with -days -1 puts not-after a day before now (OpenSSL 3.0
    // takes no explicit end date and no other negative count).
    openssl({"x509", "-in", f.certPath, "-key", f.keyPath, "-days", "-1", "-out", f.certPath});
  }
  f.cert = readFile(f.certPath);
  f.key = readFile(f.keyPath);
  return f;
}

TLSServer::TLSServer(const CertFiles& files, Mode mode, int port, int maxVersion) : mode_(mode) {
  ::signal(SIGPIPE, SIG_IGN);  // a client may hang up mid-handshake
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the real port into port_.
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "bind " << port;
  EXPECT_EQ(::listen(fd_, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (mode_ == Mode::kTLS) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, files.certPath.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, files.keyPath.c_str(), SSL_FILETYPE_PEM), 1);
    // 0 keeps the library's protocol defaults; otherwise the minimum is lifted, the maximum capped
    // and the security level lowered so an old protocol can still be agreed.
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

TLSServer::~TLSServer() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

// Waits at most 200 × 10 ms = 2 s and returns the count reached, which may be below n.
int TLSServer::waitForHandshakes(int n) const {
  for (int i = 0; i < 200 && handshakes_ < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return handshakes_;
}

void TLSServer::serve() {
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
      // A 2 s receive timeout keeps a client that stalls mid-handshake from holding the single
      // serving thread for long.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        // Server-name presence is recorded only for handshakes that complete.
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

}  // namespace support
