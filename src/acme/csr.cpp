/*
 * Creates the certificate's own private key and the PKCS#10 signing request for it, using OpenSSL.
 * generateKeyPem makes an EC P-256 or RSA 2048 key and returns it as PEM text. makeCsr reads that
 * PEM back, puts the first name in the subject and every name in a subjectAltName extension, signs
 * with SHA-256 and returns DER bytes. Each OpenSSL object is held by a unique_ptr with one of the
 * deleters below, so every early return frees whatever was already built.
 */
#include "acme/csr.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "acme/jws.h"

namespace acme {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtsDeleter {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};

}  // namespace

// Leaves *out untouched when the text matches neither name, so a caller's prior value survives a
// false return.
bool parseKeyType(std::string_view text, KeyType* out) {
  if (text == "ec256") {
    *out = KeyType::kEc256;
    return true;
  }
  if (text == "rsa2048") {
    *out = KeyType::kRsa2048;
    return true;
  }
  return false;
}

std::string_view keyTypeName(KeyType type) { return type == KeyType::kEc256 ? "ec256" : "rsa2048"; }

base::Result<std::string> generateKeyPem(KeyType type) {
  Pkey key(type == KeyType::kEc256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(base::Error::internal("generating the certificate key failed"));
  }
  char* data = nullptr;
  // The memory BIO's PEM has no terminating NUL, so the string is built from the returned length
  // rather than read up to a NUL.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> makeCsr(std::string_view keyPem, const std::vector<std::string>& names) {
  if (names.empty()) {
    return base::fail(base::Error::invalid("CSR: no names"));
  }
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return base::fail(base::Error::invalid("CSR: the key is not a PEM private key"));
  }
  std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return base::fail(base::Error::internal("CSR: X509_REQ_new failed"));
  }
  // A common name holds 64 characters at most (RFC 5280 ub-common-name); a
  // longer first name goes in the subjectAltName only, as CAs accept.
  if (names[0].size() <= kMaxCommonName) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    // The first -1 makes OpenSSL measure the name up to its NUL; the second appends the entry at
    // the end of the subject.
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1,
                                   0) != 1) {
      return base::fail(base::Error::invalid("CSR: name " + names[0] + " refused as a CN"));
    }
  }
  std::string san;
  for (const std::string& n : names) {
    // For {"a.example.com", "b.example.com"} this builds "DNS:a.example.com,DNS:b.example.com",
    // the config syntax X509V3_EXT_conf_nid parses.
    san += (san.empty() ? "DNS:" : ",DNS:") + n;
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsDeleter> exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!exts || ext == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) == 0 ||
      X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
    // A successful push hands ext to the stack, which ExtsDeleter frees. Only when the push failed
    // and the stack is still empty does ext need its own free.
    if (ext != nullptr && sk_X509_EXTENSION_num(exts.get()) == 0) {
      X509_EXTENSION_free(ext);
    }
    return base::fail(base::Error::invalid("CSR: subjectAltName " + san + " refused"));
  }
  // The public key is set before signing because the signature covers the request body that
  // contains it.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return base::fail(base::Error::internal("CSR: signing failed"));
  }
  unsigned char* der = nullptr;
  // With der null, i2d allocates the output buffer itself, so it is released with OPENSSL_free
  // once copied into the string.
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) {
    return base::fail(base::Error::internal("CSR: encoding failed"));
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace acme
