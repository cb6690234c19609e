#include "tls/certificate.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <limits>
#include <memory>

#include "base/file.h"
#include "base/text.h"

namespace tls {

namespace {

// Reads PEM blocks from text with OpenSSL's PEM reader. A block the reader
// rejects (bad base64, an END line of another type, ...) is passed over and
// reading goes on after it; at most limit blocks are read.
std::vector<PEMBlock> readPEMBlocks(std::string_view text, size_t limit) {
  std::vector<PEMBlock> blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return blocks;
  }
  while (blocks.size() < limit) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      blocks.push_back(PEMBlock{
          name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok != 1) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        break;  // no further block
      }
      if (BIO_eof(bio.get()) == 1) {
        break;
      }
    }
  }
  return blocks;
}

// The reason of the newest OpenSSL error of this thread (the queue is left
// empty), or fallback.
std::string takeOpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace

std::vector<PEMBlock> decodePEMBlocks(std::string_view text) {
  return readPEMBlocks(text, std::numeric_limits<size_t>::max());
}

std::optional<PEMBlock> firstPEMBlock(std::string_view text) {
  std::vector<PEMBlock> blocks = readPEMBlocks(text, 1);
  if (blocks.empty()) {
    return std::nullopt;
  }
  return std::move(blocks.front());
}

base::Result<std::chrono::sys_seconds> certificateNotAfter(std::string_view pem) {
  auto block = firstPEMBlock(pem);
  if (!block) {
    return base::fail(base::Error::invalid("不是有效的 PEM 证书"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const unsigned char* start = p;
  ERR_clear_error();
  std::unique_ptr<X509, void (*)(X509*)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())), X509_free);
  if (!cert) {
    return base::fail(base::Error::invalid("x509: " + takeOpenSSLReason("malformed certificate")));
  }
  if (static_cast<size_t>(p - start) != block->bytes.size()) {
    return base::fail(base::Error::invalid("x509: trailing data"));
  }
  struct tm tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return base::fail(base::Error::invalid("x509: " + takeOpenSSLReason("invalid expiry time")));
  }
  using namespace std::chrono;
  sys_days day =
      year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
  return sys_seconds(day) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

base::Result<std::chrono::sys_seconds> readCertificateNotAfter(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) {
    return base::fail(text.error());
  }
  return certificateNotAfter(*text);
}

int64_t daysLeft(std::chrono::sys_seconds expiry, base::SysTime now) {
  using namespace std::chrono;
  // Whole seconds of now plus its fraction; 128 bits keep year-9999 expiries
  // exact in nanoseconds.
  auto nowSec = floor<seconds>(now);
  auto frac = duration_cast<nanoseconds>(now - nowSec).count();
  __int128 diff = static_cast<__int128>((expiry - nowSec).count()) * 1000000000 - frac;
  return static_cast<int64_t>(diff / (static_cast<__int128>(86400) * 1000000000));
}

std::string formatExpiry(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(t - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

KeyPair checkKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  std::unique_ptr<X509, X509Free> cert;
  for (const PEMBlock& b : decodePEMBlocks(certPEM)) {
    if (b.type != "CERTIFICATE") {
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    const unsigned char* end = p + b.bytes.size();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size())));
    if (cert && p != end) {
      cert.reset();
    }
    break;
  }
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::vector<PEMBlock> keyBlocks = decodePEMBlocks(keyPEM);
  for (const PEMBlock& b : keyBlocks) {
    if (b.type != "PRIVATE KEY" && !base::endsWith(b.type, " PRIVATE KEY")) {
      continue;
    }
    // The first key block decides. A passphrase-protected key cannot be
    // checked (and nginx is given no passphrase).
    if (b.type != "ENCRYPTED PRIVATE KEY") {
      // PKCS #8, or the traditional forms: PKCS #1 for RSA and SEC 1 for EC.
      const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
      const unsigned char* end = p + b.bytes.size();
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.bytes.size())));
      if (key && p != end) {
        key.reset();
      }
    }
    break;
  }
  for (PEMBlock& b : keyBlocks) {
    OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
  }
  KeyPair out = KeyPair::kUnreadable;
  if (cert && key) {
    out = X509_check_private_key(cert.get(), key.get()) == 1 ? KeyPair::kMatch : KeyPair::kMismatch;
  }
  ERR_clear_error();
  return out;
}

}  // namespace tls
