/*
 * Tests ACME cryptography against independent checks: fixed base64url vectors, RFC 7638's worked
 * thumbprint example, and OpenSSL verification with a public key rebuilt only from the account
 * JWK, as a CA would. publicFromJwk and verifyRaw undo what AccountKey does, turning the JWK back
 * into an EVP_PKEY and raw R||S back into DER. A format mistake in either direction therefore
 * fails verification.
 */
#include "acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <memory>

namespace acme {
namespace {

TEST(Base64url, RoundTripsEveryTailLength) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url(c.in), c.out) << c.in;
    EXPECT_EQ(base64urlDecode(c.out).value(), c.in) << c.out;
  }
  // The decoder also takes the standard alphabet with '=' padding, where '+' and '/' decode like
  // '-' and '_'.
  EXPECT_EQ(base64urlDecode("+/8=").value(), "\xfb\xff");
  // A space is in neither alphabet, so decoding fails instead of skipping it.
  EXPECT_FALSE(base64urlDecode("a b").has_value());
}

// The RSA key and thumbprint of RFC 7638's worked example.
TEST(JwkThumbprint, MatchesThePublishedExample) {
  // alg and kid are not required RSA members, so they must not affect the thumbprint.
  base::SortedJson jwk{
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
       "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
       "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
       "bFTWhAI4vMQ"
       "Fh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"}};
  EXPECT_EQ(jwkThumbprint(jwk).value(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  // An EC JWK without x and y is refused.
  EXPECT_FALSE(jwkThumbprint(base::SortedJson{{"kty", "EC"}, {"crv", "P-256"}}).has_value());
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The public half of the account key rebuilt from its JWK, as the CA does.
std::unique_ptr<EVP_PKEY, PkeyFree> publicFromJwk(const base::SortedJson& jwk) {
  const std::string x = base64urlDecode(jwk["x"].get<std::string>()).value();
  const std::string y = base64urlDecode(jwk["y"].get<std::string>()).value();
  // 0x04 marks an uncompressed point; the 32-byte x and y follow, giving 65 bytes.
  std::string point = "\x04" + x + y;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()), OSSL_PARAM_END};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* k = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // The parameters describe only a public point, so EVP_PKEY_PUBLIC_KEY builds a key usable for
  // verification.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(k);
  return key;
}

bool verifyRaw(EVP_PKEY* pub, std::string_view data, std::string_view raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig frees them. R is read from the
  // first 32 bytes and S from the next 32.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Re-encoding as DER gives EVP_DigestVerify the form it expects for ECDSA, so a raw signature
  // with swapped or misaligned halves fails.
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
      EVP_DigestVerify(ctx, der, derLen, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(AccountKey, SignatureIsRawRAndSVerifiableWithTheJwk) {
  auto key = AccountKey::generate().value();
  auto pub = publicFromJwk(key.jwk());
  // Many signatures, so that R or S with leading zero bytes (about one in
  // 128) shows up: DER would shorten them, the raw form must not.
  for (int i = 0; i < 300; ++i) {
    const std::string data = "payload " + std::to_string(i);
    auto sig = key.sign(data).value();
    ASSERT_EQ(sig.size(), 64u);
    ASSERT_TRUE(verifyRaw(pub.get(), data, sig)) << i;
  }
}

TEST(AccountKey, PemRoundTripKeepsTheKeyAndRefusesOthers) {
  auto key = AccountKey::generate().value();
  // A round trip through PEM must keep the same public point, hence the same JWK and thumbprint.
  auto again = AccountKey::fromPem(key.pem().value()).value();
  EXPECT_EQ(again.jwk(), key.jwk());
  EXPECT_EQ(again.thumbprint(), key.thumbprint());
  // 32 coordinate bytes encode to 43 unpadded characters: ten full groups give 40, the 2-byte tail
  // gives 3.
  EXPECT_EQ(key.jwk()["x"].get<std::string>().size(), 43u);

  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string rsaPem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(rsa);
  // A readable RSA PEM key is still refused because ecJwk accepts only P-256 EC keys.
  EXPECT_FALSE(AccountKey::fromPem(rsaPem).has_value());
  EXPECT_FALSE(AccountKey::fromPem("not a key").has_value());
}

TEST(SignRequest, ProtectedHeaderCarriesJwkOrKidAndSignsTheInput) {
  auto key = AccountKey::generate().value();
  auto pub = publicFromJwk(key.jwk());
  // The empty kid must put jwk in the header and the other kid must put kid there, never both.
  for (std::string kid : {"", "https://ca/acct/1"}) {
    auto text = signRequest(key, kid, "NONCE", "https://ca/new-order", "{\"a\":1}").value();
    auto jws = base::SortedJson::parse(text);
    auto header =
        base::SortedJson::parse(base64urlDecode(jws["protected"].get<std::string>()).value());
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "NONCE");
    EXPECT_EQ(header["url"], "https://ca/new-order");
    EXPECT_EQ(header.contains("jwk"), kid.empty()) << kid;
    EXPECT_EQ(header.contains("kid"), !kid.empty()) << kid;
    EXPECT_EQ(base64urlDecode(jws["payload"].get<std::string>()).value(), "{\"a\":1}");
    const std::string input =
        jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    // Verification runs over the exact protected "." payload text as received, as a server would
    // check it.
    EXPECT_TRUE(
        verifyRaw(pub.get(), input, base64urlDecode(jws["signature"].get<std::string>()).value()));
  }
  // POST-as-GET: an empty payload member.
  auto get = base::SortedJson::parse(signRequest(key, "k", "n", "u", "").value());
  EXPECT_EQ(get["payload"], "");
}

TEST(ExternalAccountBinding, IsAnHs256JwsOverTheAccountJwk) {
  auto key = AccountKey::generate().value();
  const std::string hmacKey = "secret-hmac-key-bytes";
  auto eab =
      externalAccountBinding(key, "kid-1", base64url(hmacKey), "https://ca/new-acct").value();
  auto header =
      base::SortedJson::parse(base64urlDecode(eab["protected"].get<std::string>()).value());
  EXPECT_EQ(header,
            (base::SortedJson{{"alg", "HS256"}, {"kid", "kid-1"}, {"url", "https://ca/new-acct"}}));
  EXPECT_EQ(base::SortedJson::parse(base64urlDecode(eab["payload"].get<std::string>()).value()),
            key.jwk());
  const std::string input =
      eab["protected"].get<std::string>() + "." + eab["payload"].get<std::string>();
  unsigned char mac[32];
  unsigned int len = 0;
  // The HMAC is recomputed from the raw key bytes, so the test also checks that the base64url key
  // given to externalAccountBinding was decoded.
  HMAC(EVP_sha256(), hmacKey.data(), static_cast<int>(hmacKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  EXPECT_EQ(eab["signature"], base64url(std::string_view(reinterpret_cast<char*>(mac), len)));
  // '*' is in neither alphabet, so the HMAC key cannot be decoded and the binding fails.
  EXPECT_FALSE(externalAccountBinding(key, "kid-1", "***", "u").has_value());
}

}  // namespace
}  // namespace acme
