/*
 * Implements ACME cryptography with OpenSSL: base64url coding, the P-256 account key and its JWK,
 * ES256 request signing, JWK thumbprints and the HMAC external account binding. An AccountKey is
 * built only by generate or fromPem, and both pass the key through ecJwk, so the key and its JWK
 * are made together. signRequest and externalAccountBinding both sign base64url(header) "."
 * base64url(payload). signRequest signs with AccountKey::sign, whose DER output ecdsaDerToRaw
 * turns into fixed-width R||S.
 */
#include "acme/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <array>

#include "base/crypto.h"

namespace acme {

namespace {

// Index i encodes the 6-bit value i; positions 62 and 63 hold '-' and '_', the URL-safe
// replacements for '+' and '/'.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Writes one public-point coordinate big-endian into exactly 32 bytes, left-padded with zeros.
// BN_bn2binpad returns -1 for a number longer than 32 bytes, which fails the check.
base::Result<std::string> coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
    return base::fail(base::Error::invalid("account key: no EC public point"));
  }
  std::unique_ptr<BIGNUM, BnDeleter> bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return base::fail(base::Error::invalid("account key: coordinate longer than 32 bytes"));
  }
  return out;
}

base::Result<base::SortedJson> ecJwk(EVP_PKEY* key) {
  char curve[64] = {0};
  size_t len = 0;
  // OpenSSL names the P-256 curve "prime256v1", so a non-EC key or any other curve is refused
  // before the coordinates are read.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) !=
          1 ||
      std::string_view(curve) != "prime256v1") {
    return base::fail(base::Error::invalid("account key: not an ECDSA P-256 key"));
  }
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) {
    return base::fail(x.error());
  }
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) {
    return base::fail(y.error());
  }
  return base::SortedJson{
      {"crv", "P-256"}, {"kty", "EC"}, {"x", base64url(*x)}, {"y", base64url(*y)}};
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string base64url(std::string_view bytes) {
  std::string out;
  // For 32 bytes the reservation is (128+2)/3 = 43, the exact unpadded length: ten full groups
  // give 40 characters and the 2-byte tail gives 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte tail yields 2 characters and a 2-byte tail yields 3; no '=' padding is appended.
  if (bytes.size() - i == 1) {
    const uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> base64urlDecode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits to acc, and whenever 8 are pending the top 8 become a byte. For
  // "Zg" (25, then 32), acc becomes 1632 with 12 bits, emitting (1632>>4)&0xff = 'f'. The 4
  // leftover bits are dropped. Bits shifted out of acc's top were already emitted.
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else if (c == '=') {
      // '=' ends decoding: padding and anything after it are ignored.
      break;
    } else {
      return base::fail(base::Error::invalid("not base64url text"));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

base::Result<AccountKey> AccountKey::generate() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) {
    return base::fail(base::Error::internal("generating a P-256 key failed"));
  }
  auto jwk = ecJwk(key.get());
  if (!jwk) {
    return base::fail(jwk.error());
  }
  return AccountKey(std::move(key), std::move(*jwk));
}

base::Result<AccountKey> AccountKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return base::fail(base::Error::invalid("account key: not a PEM private key"));
  }
  auto jwk = ecJwk(key.get());
  if (!jwk) {
    return base::fail(jwk.error());
  }
  return AccountKey(std::move(key), std::move(*jwk));
}

base::Result<std::string> AccountKey::pem() const {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(base::Error::internal("account key: writing PEM failed"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// jwk_ comes from ecJwk, which always sets crv, kty "EC", x and y as strings, so the EC lookup in
// jwkThumbprint finds all its members.
std::string AccountKey::thumbprint() const { return jwkThumbprint(jwk_).value(); }

base::Result<std::string> AccountKey::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum signature length
  // in len.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return base::fail(base::Error::internal("ES256 signing failed"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::fail(base::Error::internal("ES256 signing failed"));
  }
  // The DER length shrinks when R or S has leading zeros, so the string is cut to the length the
  // second call wrote. 32 is the P-256 field size, giving a 64-byte R||S.
  der.resize(len);
  return ecdsaDerToRaw(der, 32);
}

base::Result<std::string> jwkThumbprint(const base::SortedJson& jwk) {
  // Each row lists its kty's required members already in lexicographic order. Rows are padded to
  // four slots with empty names, which the loop skips.
  static const std::array<std::pair<std::string_view, std::array<std::string_view, 4>>, 3>
      kMembers = {{{"EC", {"crv", "kty", "x", "y"}},
                   {"RSA", {"e", "kty", "n", ""}},
                   {"oct", {"k", "kty", "", ""}}}};
  if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string()) {
    return base::fail(base::Error::invalid("JWK without kty"));
  }
  const std::string kty = jwk["kty"];
  for (const auto& [type, members] : kMembers) {
    if (type != kty) {
      continue;
    }
    base::SortedJson canonical = base::SortedJson::object();
    for (std::string_view m : members) {
      if (m.empty()) {
        continue;
      }
      const std::string name(m);
      if (!jwk.contains(name) || !jwk[name].is_string()) {
        return base::fail(base::Error::invalid("JWK without " + name));
      }
      // Only required members are copied, so extra members such as alg or kid leave the thumbprint
      // unchanged.
      canonical[name] = jwk[name];
    }
    // nlohmann's default dump is compact with keys in byte order: exactly
    // the canonical form for these ASCII members.
    return base64url(base::sha256(canonical.dump()));
  }
  return base::fail(base::Error::invalid("JWK of unknown kty " + kty));
}

base::Result<std::string> ecdsaDerToRaw(std::string_view der, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) {
    return base::fail(base::Error::invalid("not a DER ECDSA signature"));
  }
  std::string out(2 * size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad returns -1 when R or S needs more than size bytes; shorter values are zero-padded
  // on the left, so each half is exactly size bytes.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, static_cast<int>(size)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + size, static_cast<int>(size)) < 0) {
    return base::fail(base::Error::invalid("ECDSA signature value too long"));
  }
  return out;
}

base::Result<std::string> signRequest(const AccountKey& key, std::string_view kid,
                                      std::string_view nonce, std::string_view url,
                                      std::string_view payload) {
  base::SortedJson header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    header["jwk"] = key.jwk();
  } else {
    header["kid"] = kid;
  }
  std::string headerText;
  try {
    // nlohmann's dump throws on strings that are not valid UTF-8; the throw becomes a kInvalid
    // result.
    headerText = header.dump();
  } catch (const std::exception&) {
    return base::fail(base::Error::invalid("JWS: the nonce, URL or key id is not UTF-8 text"));
  }
  const std::string protectedB64 = base64url(headerText);
  const std::string payloadB64 = base64url(payload);
  // The signature covers the base64url texts joined by '.', so a verifier checks exactly the
  // encoded members it receives.
  auto sig = key.sign(protectedB64 + "." + payloadB64);
  if (!sig) {
    return base::fail(sig.error());
  }
  base::SortedJson jws{
      {"payload", payloadB64}, {"protected", protectedB64}, {"signature", base64url(*sig)}};
  return jws.dump();
}

base::Result<base::SortedJson> externalAccountBinding(const AccountKey& key, std::string_view keyId,
                                                      std::string_view hmacKeyB64,
                                                      std::string_view url) {
  auto hmacKey = base64urlDecode(hmacKeyB64);
  // An empty decoded key is refused as well, so an empty string or padding alone yields kInvalid.
  if (!hmacKey || hmacKey->empty()) {
    return base::fail(base::Error::invalid("EAB HMAC key: not base64url text"));
  }
  base::SortedJson header{{"alg", "HS256"}, {"kid", keyId}, {"url", url}};
  std::string headerText;
  try {
    headerText = header.dump();
  } catch (const std::exception&) {
    return base::fail(base::Error::invalid("EAB: the key id or URL is not UTF-8 text"));
  }
  const std::string signingInput = base64url(headerText) + "." + base64url(key.jwk().dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), hmacKey->data(), static_cast<int>(hmacKey->size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return base::fail(base::Error::internal("EAB: HMAC failed"));
  }
  // base64url output contains no '.', so the first dot separates the encoded header from the
  // encoded JWK, and the returned members are the exact bytes that were MACed.
  const size_t dot = signingInput.find('.');
  return base::SortedJson{
      {"payload", signingInput.substr(dot + 1)},
      {"protected", signingInput.substr(0, dot)},
      {"signature", base64url(std::string_view(reinterpret_cast<char*>(mac), macLen))}};
}

}  // namespace acme
