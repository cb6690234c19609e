/*
 * Checks generateKeyPem and makeCsr by parsing the DER request back with OpenSSL. The
 * self-signature must verify with the embedded key, and the key must have the requested type and
 * size. The common name must be the first name only when it fits 64 characters, and the
 * subjectAltName must list every name in order. Empty name lists, unreadable keys and unknown
 * key-type names must be refused.
 */
#include "acme/csr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace acme {
namespace {

// Collects the DNS entries of every subjectAltName extension in encoded order, skipping other
// extensions and other general-name types. The request's extension stack and each decoded name
// list are freed before returning.
std::vector<std::string> sanNames(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) {
      continue;
    }
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type == GEN_DNS) {
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         ASN1_STRING_length(gn->d.dNSName));
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

TEST(Csr, SignedByTheKeyAndNamesEveryDomain) {
  const std::vector<std::string> names = {"shop.example.com", "www.shop.example.com"};
  for (KeyType type : {KeyType::kEc256, KeyType::kRsa2048}) {
    const std::string label(keyTypeName(type));
    auto pem = generateKeyPem(type).value();
    auto der = makeCsr(pem, names).value();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr) << label;
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    // X509_REQ_verify returns 1 only when the signature checks out against the public key the
    // request carries. That shows makeCsr signed with the key read from the PEM.
    EXPECT_EQ(X509_REQ_verify(req, pub), 1) << label;
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), type == KeyType::kEc256 ? EVP_PKEY_EC : EVP_PKEY_RSA)
        << label;
    EXPECT_EQ(EVP_PKEY_get_bits(pub), type == KeyType::kEc256 ? 256 : 2048) << label;
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "shop.example.com") << label;
    EXPECT_EQ(sanNames(req), names) << label;
    X509_REQ_free(req);
  }
}

// A first name longer than a common name may be goes in the subjectAltName
// only; one of exactly 64 characters is still the CN.
TEST(Csr, NameLongerThanACommonNameIsLeftOutOfTheSubject) {
  // 52 letters plus the 12 characters of ".example.com" make 64, the limit; one more letter makes
  // 65.
  const std::string at64 = std::string(52, 'a') + ".example.com";
  const std::string at65 = std::string(53, 'a') + ".example.com";
  ASSERT_EQ(at64.size(), 64u);
  for (const std::string& first : {at64, at65}) {
    auto der = makeCsr(generateKeyPem(KeyType::kEc256).value(), {first, "b.example.com"}).value();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    char cn[256] = {0};
    const int n =
        X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    if (first.size() <= 64) {
      EXPECT_EQ(cn, first);
    } else {
      // X509_NAME_get_text_by_NID returns -1 when the subject has no common name entry at all.
      EXPECT_EQ(n, -1) << cn;
    }
    EXPECT_EQ(sanNames(req), (std::vector<std::string>{first, "b.example.com"}));
    X509_REQ_free(req);
  }
}

TEST(Csr, RefusesNoNamesAndUnreadableKeys) {
  EXPECT_FALSE(makeCsr(generateKeyPem(KeyType::kEc256).value(), {}).has_value());
  // "garbage" holds no PEM block, so reading the private key fails and makeCsr returns an error.
  EXPECT_FALSE(makeCsr("garbage", {"a.example.com"}).has_value());
  KeyType t;
  EXPECT_FALSE(parseKeyType("ec384", &t));
  EXPECT_TRUE(parseKeyType("rsa2048", &t));
  EXPECT_EQ(t, KeyType::kRsa2048);
}

}  // namespace
}  // namespace acme
