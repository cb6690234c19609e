// libzentrop-fetch.so: the agent's HTTP downloads and archive reading, linked
// normally against libcurl and libarchive. Loaded by the agent on first use
// (fetch.cpp); see fetch_abi.h.

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fetch/fetch_abi.h"

namespace {

// Going through "%s" keeps a % in the text from being interpreted; snprintf truncates to size-1
// and terminates, size 0 writes nothing, and a null text becomes "".
void copyError(char* dst, size_t size, const char* text) {
  if (size == 0) {
    return;
  }
  std::snprintf(dst, size, "%s", text != nullptr ? text : "");
}

// One deleter type for both curl kinds, so a unique_ptr can own either.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Per-transfer state passed as WRITEDATA. stopped separates a stop by the body function from other
// write errors.
struct Transfer {
  CURL* curl;
  zentrop_fetch_body_fn body;
  void* bodyCtx;
  bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  long status = 0;
  // The status is queried for every chunk, so with redirects each body is tagged with the response
  // it belongs to.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const size_t took = t->body(t->bodyCtx, status, data, n);
  if (took != n) {
    t->stopped = true;
    return 0;  // fewer bytes than offered: curl ends the transfer
  }
  return n;
}

// A fresh curl handle for one transfer, with curl set up once per process
// and out marked failed until the transfer says otherwise; nullptr (out's
// error says why) when curl gives none.
std::unique_ptr<CURL, CurlDeleter> startTransfer(zentrop_fetch_get_result* out) {
  static std::once_flag once;
  // call_once runs the global curl setup exactly once, even when the first transfers start
  // concurrently.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Reset first, so every early return leaves FAILED with status 0.
  out->outcome = ZENTROP_FETCH_FAILED;
  out->status = 0;
  out->error[0] = '\0';
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    copyError(out->error, sizeof out->error, "curl_easy_init failed");
  }
  return curl;
}

void httpGet(const zentrop_fetch_get* req, zentrop_fetch_get_result* out) {
  std::unique_ptr<CURL, CurlDeleter> curl = startTransfer(out);
  if (!curl) {
    return;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  if (req->host_header != nullptr) {
    // The custom Host line replaces the one curl derives from the URL. The list must outlive
    // curl_easy_perform, which is why its owner is declared here.
    headers.reset(curl_slist_append(nullptr, (std::string("Host: ") + req->host_header).c_str()));
  }
  // curl writes details of a failure here; the buffer must outlive perform.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{curl.get(), req->body, req->body_ctx};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req->url);
  if (req->follow_redirects != 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // At most 10 redirects, restricted to the same schemes as the first URL.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req->protocols);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req->protocols);
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  if (req->no_proxy != 0) {
    // An empty proxy string disables proxies, including those named by environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req->timeout_ms);
  // Keeps curl from using signals for timeouts, which a multi-threaded process cannot allow.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req->user_agent != nullptr) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, req->user_agent);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // Read even after a failure, so the last status received is reported; it is 0 when there was
  // none.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out->status);
  if (rc == CURLE_OK) {
    out->outcome = ZENTROP_FETCH_DONE;
  } else if (rc == CURLE_WRITE_ERROR && t.stopped) {
    out->outcome = ZENTROP_FETCH_STOPPED;
  } else {
    copyError(out->error, sizeof out->error, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
}

struct HeaderSink {
  zentrop_fetch_header_fn fn;
  void* ctx;
};

size_t onHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* h = static_cast<HeaderSink*>(userdata);
  // The whole count is always returned, so header lines never stop the transfer.
  h->fn(h->ctx, data, size * nmemb);
  return size * nmemb;
}

void httpRequest(const zentrop_fetch_request* req, zentrop_fetch_get_result* out) {
  std::unique_ptr<CURL, CurlDeleter> curl = startTransfer(out);
  if (!curl) {
    return;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (size_t i = 0; i < req->header_count; ++i) {
    // curl_slist_append returns the list head, which is the same pointer once the list is
    // non-empty, or null with the old list intact. release() before reset() keeps reset from
    // freeing the list that next still heads.
    curl_slist* next = curl_slist_append(headers.get(), req->headers[i]);
    if (next == nullptr) {
      copyError(out->error, sizeof out->error, "curl_slist_append failed");
      return;
    }
    headers.release();
    headers.reset(next);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{curl.get(), req->on_body, req->body_ctx};
  HeaderSink sink{req->on_header, req->header_ctx};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req->url);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req->protocols);
  // A null method is treated as GET.
  const std::string method = req->method != nullptr ? req->method : "GET";
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req->body != nullptr ? req->body : "");
    // An explicit size sends bodies containing NUL bytes whole; curl reads from req->body without
    // copying it, so the body must outlive perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->body_size));
  } else if (method != "GET") {
    // method is a local that lives until perform returns.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  if (req->no_proxy != 0) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  // CAINFO names the extra anchors; the system's stay in force through
  // CAPATH, libcurl's default directory of hashed certificates.
  if (req->ca_file != nullptr) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req->ca_file);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req->timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req->user_agent != nullptr) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, req->user_agent);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req->on_header != nullptr) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out->status);
  if (rc == CURLE_OK) {
    out->outcome = ZENTROP_FETCH_DONE;
  } else if (rc == CURLE_WRITE_ERROR && t.stopped) {
    out->outcome = ZENTROP_FETCH_STOPPED;
  } else {
    copyError(out->error, sizeof out->error, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

int badArchive(struct archive* a, char* error, size_t size) {
  // Falls back to a generic text when libarchive gives none.
  const char* msg = a != nullptr ? archive_error_string(a) : nullptr;
  copyError(error, size, msg != nullptr ? msg : "archive read error");
  return ZENTROP_FETCH_BAD_ARCHIVE;
}

int extractTarGz(const char* path, zentrop_fetch_select_fn select, zentrop_fetch_data_fn data,
                 void* ctx, char* error, size_t errorSize) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) {
    copyError(error, errorSize, "archive_read_new failed");
    return ZENTROP_FETCH_BAD_ARCHIVE;
  }
  // Only the gzip filter and the tar format are registered.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path, 1 << 16) != ARCHIVE_OK) {
    return badArchive(a.get(), error, errorSize);
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    // Reaching the end with no entry selected gives NO_ENTRY.
    if (rc == ARCHIVE_EOF) {
      return ZENTROP_FETCH_NO_ENTRY;
    }
    // ARCHIVE_WARN is tolerated; any worse code ends the read as a bad archive.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return badArchive(a.get(), error, errorSize);
    }
    const char* name = archive_entry_pathname(entry);
    const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (select(ctx, name != nullptr ? name : "", size) == 0) {
      continue;
    }
    // A 64 KiB buffer on the stack, used only for the selected entry.
    char buf[1 << 16];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        return badArchive(a.get(), error, errorSize);
      }
      // The end of the entry and a stop request both count as EXTRACTED; entries after the first
      // selected one are never visited.
      if (n == 0 || data(ctx, buf, static_cast<size_t>(n)) != 0) {
        return ZENTROP_FETCH_EXTRACTED;
      }
    }
  }
}

// The table has static storage, so the pointer stays valid while the library is loaded; its
// initialisers must follow the struct's field order.
constexpr zentrop_fetch_table kApi = {ZENTROP_FETCH_ABI, httpGet, extractTarGz, httpRequest};

}  // namespace

// extern "C" gives the unmangled name that the entry-name macro spells, and default visibility
// lets dlsym find it even in a build with hidden symbols.
extern "C" __attribute__((visibility("default"))) const zentrop_fetch_table* zentrop_fetch_api(
    void) {
  return &kApi;
}
