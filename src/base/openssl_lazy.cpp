// The OpenSSL functions the agent calls, each forwarding to libcrypto or
// libssl, opened on the first call of one of its functions. The agent does
// not link OpenSSL: an idle agent never needs it, and relocating the two
// libraries at start-up alone (before any of their code runs) costs 1.7 MiB
// of resident memory. Certificates, the ACME client, digests and the frps
// checksum open libcrypto when first used, the HTTPS front's check libssl;
// they then stay (OpenSSL cannot be unloaded).
//
// Every OpenSSL function the agent's code calls needs its line below, with
// the declaration the OpenSSL headers give it (the compiler refuses any
// other): a missing one fails the link of zentrop-agent with an undefined
// reference. Macros such as OPENSSL_free, BIO_get_mem_data or the sk_*
// stack functions resolve to the functions they expand to. Compiled with
// hidden visibility, so nothing loaded later (libcurl's OpenSSL in the
// download helper, a test binary that links OpenSSL itself) binds to these.

#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifndef ZENTROP_OPENSSL_SOVERSION
#define ZENTROP_OPENSSL_SOVERSION "3"
#endif

namespace {

struct Library {
  const char* name;
  void* handle;
};

// The package depends on OpenSSL, so a library that cannot be opened is a
// broken installation and ends the process with the reason.
void* openLibrary(const char* name) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "fatal: cannot load %s: %s\n", name,
                 why != nullptr ? why : "dlopen failed");
    std::abort();
  }
  return h;
}

const Library& libcrypto() {
  static const Library lib{"libcrypto.so." ZENTROP_OPENSSL_SOVERSION,
                           openLibrary("libcrypto.so." ZENTROP_OPENSSL_SOVERSION)};
  return lib;
}

// libssl brings libcrypto with it.
const Library& libssl() {
  static const Library lib{"libssl.so." ZENTROP_OPENSSL_SOVERSION,
                           openLibrary("libssl.so." ZENTROP_OPENSSL_SOVERSION)};
  return lib;
}

void* symbol(const Library& lib, const char* name) {
  void* p = ::dlsym(lib.handle, name);
  if (p == nullptr) {
    std::fprintf(stderr, "fatal: %s has no %s\n", lib.name, name);
    std::abort();
  }
  return p;
}

}  // namespace

// Defines name with the given parameters, forwarding the arguments to the
// function of that name in lib (looked up once).
#define ZENTROP_OPENSSL(lib, ret, name, params, args)                                 \
  extern "C" ret name params {                                                        \
    static const auto real = reinterpret_cast<decltype(&name)>(symbol(lib(), #name)); \
    return real args;                                                                 \
  }
#define ZENTROP_CRYPTO(ret, name, params, args) ZENTROP_OPENSSL(libcrypto, ret, name, params, args)
#define ZENTROP_SSL(ret, name, params, args) ZENTROP_OPENSSL(libssl, ret, name, params, args)

// libcrypto
ZENTROP_CRYPTO(const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* x), (x))
ZENTROP_CRYPTO(int, ASN1_STRING_length, (const ASN1_STRING* x), (x))
ZENTROP_CRYPTO(int, ASN1_TIME_to_tm, (const ASN1_TIME* s, struct tm* tm), (s, tm))
ZENTROP_CRYPTO(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
ZENTROP_CRYPTO(int, BIO_free, (BIO * a), (a))
ZENTROP_CRYPTO(BIO*, BIO_new, (const BIO_METHOD* type), (type))
ZENTROP_CRYPTO(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
ZENTROP_CRYPTO(const BIO_METHOD*, BIO_s_mem, (void), ())
ZENTROP_CRYPTO(int, BN_bn2binpad, (const BIGNUM* a, unsigned char* to, int tolen), (a, to, tolen))
ZENTROP_CRYPTO(void, BN_free, (BIGNUM * a), (a))
ZENTROP_CRYPTO(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
ZENTROP_CRYPTO(void, ECDSA_SIG_free, (ECDSA_SIG * sig), (sig))
ZENTROP_CRYPTO(const BIGNUM*, ECDSA_SIG_get0_r, (const ECDSA_SIG* sig), (sig))
ZENTROP_CRYPTO(const BIGNUM*, ECDSA_SIG_get0_s, (const ECDSA_SIG* sig), (sig))
ZENTROP_CRYPTO(void, ERR_clear_error, (void), ())
ZENTROP_CRYPTO(unsigned long, ERR_peek_last_error, (void), ())
ZENTROP_CRYPTO(const char*, ERR_reason_error_string, (unsigned long e), (e))
ZENTROP_CRYPTO(int, EVP_Digest,
               (const void* data, size_t count, unsigned char* md, unsigned int* size,
                const EVP_MD* type, ENGINE* impl),
               (data, count, md, size, type, impl))
ZENTROP_CRYPTO(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
               (ctx, md, s))
ZENTROP_CRYPTO(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
               (ctx, type, impl))
ZENTROP_CRYPTO(int, EVP_DigestSign,
               (EVP_MD_CTX * ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs,
                size_t tbslen),
               (ctx, sigret, siglen, tbs, tbslen))
ZENTROP_CRYPTO(int, EVP_DigestSignInit,
               (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                EVP_PKEY* pkey),
               (ctx, pctx, type, e, pkey))
ZENTROP_CRYPTO(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
ZENTROP_CRYPTO(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
ZENTROP_CRYPTO(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
ZENTROP_CRYPTO(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
ZENTROP_CRYPTO(EVP_MD*, EVP_MD_fetch,
               (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
               (ctx, algorithm, properties))
ZENTROP_CRYPTO(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
ZENTROP_CRYPTO(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey))
ZENTROP_CRYPTO(int, EVP_PKEY_get_bn_param,
               (const EVP_PKEY* pkey, const char* key_name, BIGNUM** bn), (pkey, key_name, bn))
ZENTROP_CRYPTO(int, EVP_PKEY_get_utf8_string_param,
               (const EVP_PKEY* pkey, const char* key_name, char* str, size_t max_buf_sz,
                size_t* out_sz),
               (pkey, key_name, str, max_buf_sz, out_sz))
ZENTROP_CRYPTO(const EVP_MD*, EVP_md5, (void), ())
ZENTROP_CRYPTO(const EVP_MD*, EVP_sha256, (void), ())
ZENTROP_CRYPTO(unsigned char*, HMAC,
               (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                size_t data_len, unsigned char* md, unsigned int* md_len),
               (evp_md, key, key_len, data, data_len, md, md_len))
ZENTROP_CRYPTO(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
ZENTROP_CRYPTO(OPENSSL_STACK*, OPENSSL_sk_new_null, (void), ())
ZENTROP_CRYPTO(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st))
ZENTROP_CRYPTO(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, void (*func)(void*)), (st, func))
ZENTROP_CRYPTO(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data), (st, data))
ZENTROP_CRYPTO(int, PEM_read_bio,
               (BIO * bp, char** name, char** header, unsigned char** data, long* len),
               (bp, name, header, data, len))
ZENTROP_CRYPTO(EVP_PKEY*, PEM_read_bio_PrivateKey,
               (BIO * out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u))
ZENTROP_CRYPTO(X509*, PEM_read_bio_X509, (BIO * out, X509** x, pem_password_cb* cb, void* u),
               (out, x, cb, u))
ZENTROP_CRYPTO(int, PEM_write_bio_PrivateKey,
               (BIO * out, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr,
                int klen, pem_password_cb* cb, void* u),
               (out, x, enc, kstr, klen, cb, u))
ZENTROP_CRYPTO(X509_EXTENSION*, X509V3_EXT_conf_nid,
               (LHASH_OF(CONF_VALUE) * conf, X509V3_CTX* ctx, int ext_nid, const char* value),
               (conf, ctx, ext_nid, value))
ZENTROP_CRYPTO(void, X509_EXTENSION_free, (X509_EXTENSION * a), (a))
ZENTROP_CRYPTO(int, X509_NAME_add_entry_by_txt,
               (X509_NAME * name, const char* field, int type, const unsigned char* bytes, int len,
                int loc, int set),
               (name, field, type, bytes, len, loc, set))
ZENTROP_CRYPTO(int, X509_REQ_add_extensions,
               (X509_REQ * req, const STACK_OF(X509_EXTENSION) * exts), (req, exts))
ZENTROP_CRYPTO(void, X509_REQ_free, (X509_REQ * a), (a))
ZENTROP_CRYPTO(X509_NAME*, X509_REQ_get_subject_name, (const X509_REQ* req), (req))
ZENTROP_CRYPTO(X509_REQ*, X509_REQ_new, (void), ())
ZENTROP_CRYPTO(int, X509_REQ_set_pubkey, (X509_REQ * x, EVP_PKEY* pkey), (x, pkey))
ZENTROP_CRYPTO(int, X509_REQ_set_version, (X509_REQ * x, long version), (x, version))
ZENTROP_CRYPTO(int, X509_REQ_sign, (X509_REQ * x, EVP_PKEY* pkey, const EVP_MD* md), (x, pkey, md))
ZENTROP_CRYPTO(int, X509_check_private_key, (const X509* cert, const EVP_PKEY* pkey), (cert, pkey))
ZENTROP_CRYPTO(void, X509_free, (X509 * a), (a))
ZENTROP_CRYPTO(const ASN1_OCTET_STRING*, X509_get0_authority_key_id, (X509 * x), (x))
ZENTROP_CRYPTO(const ASN1_TIME*, X509_get0_notAfter, (const X509* x), (x))
ZENTROP_CRYPTO(const ASN1_INTEGER*, X509_get0_serialNumber, (const X509* x), (x))
ZENTROP_CRYPTO(EVP_PKEY*, d2i_AutoPrivateKey,
               (EVP_PKEY * *a, const unsigned char** pp, long length), (a, pp, length))
ZENTROP_CRYPTO(ECDSA_SIG*, d2i_ECDSA_SIG, (ECDSA_SIG * *a, const unsigned char** pp, long length),
               (a, pp, length))
ZENTROP_CRYPTO(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))
ZENTROP_CRYPTO(int, i2d_ASN1_INTEGER, (const ASN1_INTEGER* a, unsigned char** out), (a, out))
ZENTROP_CRYPTO(int, i2d_X509, (const X509* a, unsigned char** out), (a, out))
ZENTROP_CRYPTO(int, i2d_X509_REQ, (const X509_REQ* a, unsigned char** out), (a, out))

// libssl
ZENTROP_SSL(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
            (ctx, cmd, larg, parg))
ZENTROP_SSL(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
ZENTROP_SSL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
ZENTROP_SSL(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
            (ctx, mode, callback))
ZENTROP_SSL(int, SSL_connect, (SSL * ssl), (ssl))
ZENTROP_SSL(void, SSL_free, (SSL * ssl), (ssl))
ZENTROP_SSL(X509*, SSL_get0_peer_certificate, (const SSL* s), (s))
ZENTROP_SSL(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
ZENTROP_SSL(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
ZENTROP_SSL(void, SSL_set_connect_state, (SSL * s), (s))
ZENTROP_SSL(int, SSL_set_fd, (SSL * s, int fd), (s, fd))
ZENTROP_SSL(int, SSL_shutdown, (SSL * s), (s))
ZENTROP_SSL(const SSL_METHOD*, TLS_client_method, (void), ())

// Variadic: the argument after type depends on it, as in OpenSSL's own
// definition (EVP_EC_gen passes the curve's name, EVP_RSA_gen the bits).
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type,
                                       ...) {
  static const auto real =
      reinterpret_cast<decltype(&EVP_PKEY_Q_keygen)>(symbol(libcrypto(), "EVP_PKEY_Q_keygen"));
  va_list ap;
  va_start(ap, type);
  EVP_PKEY* key = nullptr;
  if (::strcasecmp(type, "RSA") == 0) {
    key = real(libctx, propq, type, va_arg(ap, size_t));
  } else if (::strcasecmp(type, "EC") == 0) {
    key = real(libctx, propq, type, va_arg(ap, char*));
  } else {
    key = real(libctx, propq, type);
  }
  va_end(ap);
  return key;
}
