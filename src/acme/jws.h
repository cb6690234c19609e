#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

typedef struct evp_pkey_st EVP_PKEY;

// The cryptography of the ACME protocol: base64url, the account key (ECDSA
// P-256) with its JWK and RFC 7638 thumbprint, ES256 signatures in JWS form
// (raw R||S, not DER), and the HMAC-signed external account binding.
namespace acme {

// Base64url without padding.
std::string base64url(std::string_view bytes);
// Accepts base64url or standard base64, with or without padding. Errors:
// kInvalid on a character outside both alphabets.
base::Result<std::string> base64urlDecode(std::string_view text);

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An ECDSA P-256 account key.
class AccountKey {
 public:
  static base::Result<AccountKey> generate();
  // Errors: kInvalid when the text is no PEM private key or not P-256.
  static base::Result<AccountKey> fromPem(std::string_view pem);

  // PKCS#8 PEM of the private key.
  base::Result<std::string> pem() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}, members in the order
  // RFC 7638 hashes them.
  const base::SortedJson& jwk() const { return jwk_; }
  // base64url(SHA-256 of the canonical JWK).
  std::string thumbprint() const;
  // ES256 over data: 64 bytes, R then S, each left-padded to 32.
  base::Result<std::string> sign(std::string_view data) const;

 private:
  explicit AccountKey(Pkey key, base::SortedJson jwk)
      : key_(std::move(key)), jwk_(std::move(jwk)) {}
  Pkey key_;
  base::SortedJson jwk_;
};

// The RFC 7638 thumbprint of a JWK: SHA-256 over its required members (EC:
// crv, kty, x, y; RSA: e, kty, n; oct: k, kty) in lexicographic order, no
// white space, then base64url. Errors: kInvalid on another key type or a
// missing member.
base::Result<std::string> jwkThumbprint(const base::SortedJson& jwk);

// Converts a DER ECDSA signature into R||S, each left-padded to size bytes.
base::Result<std::string> ecdsaDerToRaw(std::string_view der, size_t size);

// A flattened JWS (RFC 7515) in JSON text: protected header {"alg":"ES256",
// "nonce", "url"} plus "kid" when kid is not empty, else "jwk". payload is
// the JSON text to sign; "" makes a POST-as-GET. Errors: kInvalid when the
// nonce, url or kid is not UTF-8 text.
base::Result<std::string> signRequest(const AccountKey& key, std::string_view kid,
                                      std::string_view nonce, std::string_view url,
                                      std::string_view payload);

// The externalAccountBinding member of a new-account request: a JWS with
// alg HS256, kid keyId and url, whose payload is the account's JWK, signed
// with the HMAC key (given base64url-encoded, as CAs hand it out).
base::Result<base::SortedJson> externalAccountBinding(const AccountKey& key, std::string_view keyId,
                                                      std::string_view hmacKeyB64,
                                                      std::string_view url);

}  // namespace acme
