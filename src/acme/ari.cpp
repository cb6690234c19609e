/*
 * Builds the identifier an ACME CA knows a PEM certificate by, from its authority key id and
 * serial number. It also reads the suggested renewal window from a renewalInfo reply, bounds the
 * delay before asking again, and picks a renewal moment inside the window. parseRfc3339 is used
 * only by parseRenewalInfo, and renewalPick takes the window that parseRenewalInfo returns. The
 * functions share no state and need no particular call order.
 */
#include "acme/ari.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "acme/jws.h"
#include "base/json.h"

namespace acme {

namespace {

// "2025-01-02T04:00:00Z", with optional fractional seconds and a numeric
// offset instead of Z.
bool parseRfc3339(const std::string& text, std::chrono::sys_seconds* out) {
  struct tm tm{};
  // strptime stops after the seconds, and the fraction and zone are checked by hand below; a
  // fraction is skipped, so "04:00:00.5Z" gives 04:00:00.
  const char* p = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (p == nullptr) {
    return false;
  }
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') {
      return false;
    }
    while (*p >= '0' && *p <= '9') {
      ++p;
    }
  }
  long offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int hh = 0, mm = 0;
    // The offset must be exactly "hh:mm" up to the end of the text; "+05:30" gives 19800, which is
    // subtracted below so the result is UTC.
    if (std::sscanf(p + 1, "%2d:%2d", &hh, &mm) != 2 || std::string_view(p + 1).size() != 5) {
      return false;
    }
    offset = (*p == '-' ? -1 : 1) * (hh * 3600L + mm * 60L);
    p += 6;
  } else {
    return false;
  }
  if (*p != '\0') {
    return false;
  }
  *out = std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm) - offset));
  return true;
}

}  // namespace

base::Result<std::string> renewalCertId(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) {
    return base::fail(base::Error::invalid("renewal identifier: no certificate"));
  }
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
  if (aki == nullptr || ASN1_STRING_length(aki) <= 0) {
    return base::fail(
        base::Error::invalid("renewal identifier: the certificate has no authority key id"));
  }
  // The serial's DER content octets: the encoding without its tag and
  // length, keeping the leading zero a positive number with its high bit set
  // needs.
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &der);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  // This skips the tag and length octets: 2 for a short-form length, plus der[1] & 0x7f for the
  // long form. For example, 0x87654321 encodes as 02 05 00 87 65 43 21, and the content is 00 87
  // 65 43 21.
  size_t skip = 2;
  if (n >= 2 && (der[1] & 0x80) != 0) {
    skip += der[1] & 0x7f;
  }
  // A negative n means encoding failed; an empty content also fails.
  if (n <= 0 || static_cast<size_t>(n) <= skip) {
    return base::fail(base::Error::invalid("renewal identifier: unreadable serial number"));
  }
  const std::string content(reinterpret_cast<const char*>(der) + skip,
                            static_cast<size_t>(n) - skip);
  const std::string keyId(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                          static_cast<size_t>(ASN1_STRING_length(aki)));
  return base64url(keyId) + "." + base64url(content);
}

base::Result<RenewalWindow> parseRenewalInfo(std::string_view body) {
  try {
    auto j = base::SortedJson::parse(body);
    const auto& w = j.at("suggestedWindow");
    RenewalWindow out;
    // Missing keys or non-string values throw and end in the catch below.
    if (parseRfc3339(w.at("start").get<std::string>(), &out.start) &&
        parseRfc3339(w.at("end").get<std::string>(), &out.end) && out.start <= out.end) {
      return out;
    }
  } catch (const std::exception&) {
  }
  return base::fail(
      base::Error::external("ACME renewalInfo: no valid suggestedWindow in the reply"));
}

std::chrono::seconds renewalInfoRecheck(std::optional<std::chrono::seconds> retryAfter) {
  using std::chrono::seconds;
  // No retryAfter gives 6 h; any value is held between 60 s and 24 h, so 0 gives 60 s.
  return std::clamp(retryAfter.value_or(std::chrono::hours(6)), seconds(60),
                    seconds(std::chrono::hours(24)));
}

std::chrono::sys_seconds renewalPick(const RenewalWindow& w, std::chrono::sys_seconds now,
                                     double jitter) {
  if (w.end <= now) {
    return now;
  }
  // Any part of the window already past is left out. With a one-day window, now at 12 h into it
  // and jitter 0.5, from is now and the pick is 6 h later.
  const std::chrono::sys_seconds from = std::max(w.start, now);
  // The jitter is clamped so the pick never falls outside [from, end].
  const double j = std::clamp(jitter, 0.0, 1.0);
  return from + std::chrono::seconds(
                    static_cast<int64_t>(static_cast<double>((w.end - from).count()) * j));
}

}  // namespace acme
