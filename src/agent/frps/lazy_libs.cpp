// libcurl and libarchive are loaded on first use instead of at start-up.
//
// Only two rare operations need them (the frps installation and the vhost
// check request), but linking them pulls about thirty further libraries into
// the process (GnuTLS, Kerberos, LDAP, ICU, libxml2, ...). Loading all of
// those at exec time doubled the agent's resident memory at rest and made
// start-up several times slower. The agent therefore defines the few entry
// points it calls; each one opens the real library with dlopen on first use
// and forwards to it. A host without the library sees the calls fail the way
// the libraries report failure themselves (a null handle or an error code).

#define CURL_DISABLE_TYPECHECK 1
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

class LazyLib {
 public:
  explicit LazyLib(const char* soname) : soname_(soname) {}

  void* symbol(const char* name) {
    std::call_once(once_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

LazyLib& curlLib() {
  static LazyLib lib("libcurl.so.4");
  return lib;
}

LazyLib& archiveLib() {
  static LazyLib lib("libarchive.so.13");
  return lib;
}

// Resolves name once; the function pointer type comes from the real prototype.
template <class Fn>
Fn resolve(LazyLib& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.symbol(name));
}

#define LAZY_FN(lib, name) \
  static const auto fn = resolve<decltype(&::name)>(lib(), #name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  LAZY_FN(curlLib, curl_global_init);
  return fn != nullptr ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  LAZY_FN(curlLib, curl_easy_init);
  return fn != nullptr ? fn() : nullptr;
}

// Every option takes exactly one argument whose type follows from the
// option's number range: long, object pointer, function pointer or curl_off_t.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto fn = reinterpret_cast<Setopt>(curlLib().symbol("curl_easy_setopt"));
  if (fn == nullptr) {
    return CURLE_FAILED_INIT;
  }
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = fn(curl, option, v);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* v = va_arg(ap, void*);
    rc = fn(curl, option, v);
  } else if (option < CURLOPTTYPE_OFF_T) {
    void (*v)(void) = va_arg(ap, void (*)(void));
    rc = fn(curl, option, v);
  } else if (option < CURLOPTTYPE_BLOB) {
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = fn(curl, option, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = fn(curl, option, v);
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  LAZY_FN(curlLib, curl_easy_perform);
  return fn != nullptr ? fn(curl) : CURLE_FAILED_INIT;
}

// Every info takes exactly one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto fn = reinterpret_cast<Getinfo>(curlLib().symbol("curl_easy_getinfo"));
  if (fn == nullptr) {
    return CURLE_FAILED_INIT;
  }
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}

void curl_easy_cleanup(CURL* curl) {
  LAZY_FN(curlLib, curl_easy_cleanup);
  if (fn != nullptr) {
    fn(curl);
  }
}

const char* curl_easy_strerror(CURLcode code) {
  LAZY_FN(curlLib, curl_easy_strerror);
  return fn != nullptr ? fn(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  LAZY_FN(curlLib, curl_slist_append);
  return fn != nullptr ? fn(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  LAZY_FN(curlLib, curl_slist_free_all);
  if (fn != nullptr) {
    fn(list);
  }
}

struct archive* archive_read_new(void) {
  LAZY_FN(archiveLib, archive_read_new);
  return fn != nullptr ? fn() : nullptr;
}

int archive_read_support_filter_gzip(struct archive* a) {
  LAZY_FN(archiveLib, archive_read_support_filter_gzip);
  return fn != nullptr ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  LAZY_FN(archiveLib, archive_read_support_format_tar);
  return fn != nullptr ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_open_filename(struct archive* a, const char* name, size_t block) {
  LAZY_FN(archiveLib, archive_read_open_filename);
  return fn != nullptr ? fn(a, name, block) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  LAZY_FN(archiveLib, archive_read_next_header);
  return fn != nullptr ? fn(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buf, size_t n) {
  LAZY_FN(archiveLib, archive_read_data);
  return fn != nullptr ? fn(a, buf, n) : ARCHIVE_FATAL;
}

int archive_read_free(struct archive* a) {
  LAZY_FN(archiveLib, archive_read_free);
  return fn != nullptr ? fn(a) : ARCHIVE_FATAL;
}

const char* archive_error_string(struct archive* a) {
  LAZY_FN(archiveLib, archive_error_string);
  return fn != nullptr ? fn(a) : "libarchive could not be loaded";
}

const char* archive_entry_pathname(struct archive_entry* e) {
  LAZY_FN(archiveLib, archive_entry_pathname);
  return fn != nullptr ? fn(e) : nullptr;
}

la_int64_t archive_entry_size(struct archive_entry* e) {
  LAZY_FN(archiveLib, archive_entry_size);
  return fn != nullptr ? fn(e) : 0;
}

int archive_entry_size_is_set(struct archive_entry* e) {
  LAZY_FN(archiveLib, archive_entry_size_is_set);
  return fn != nullptr ? fn(e) : 0;
}

}  // extern "C"
