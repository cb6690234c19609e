/*
 * Opens the HTTP and archive library on first use and adapts its C function table to the C++
 * interface in fetch.h. load() runs once per process: it tries each path from libraryPaths() in
 * order and caches either the table or an error text, and api() turns that cache into the Result
 * that every public call checks first. request(), get() and extractTarGz() each fill a C struct,
 * point its callbacks at the file-local trampolines with a context struct on their own stack, and
 * map the library's outcome codes back to Results. The trampolines catch every exception, because
 * they run inside C frames.
 */
#include "fetch/fetch.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include "fetch/fetch_abi.h"

#ifndef ZENTROP_FETCH_LIBNAME
// Build flags may override this name; it is used both in the search paths and in the error texts.
#define ZENTROP_FETCH_LIBNAME "libzentrop-fetch.so"
#endif

namespace fetch {

namespace {

// The directory of the running executable; "" when unknown.
std::string executableDir() {
  std::error_code ec;
  // The error_code overload does not throw when /proc is unavailable; libraryPaths() then leaves
  // out the build-tree path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.parent_path().string();
}

// After load(), exactly one is set: api on success, error otherwise.
struct Loaded {
  const zentrop_fetch_table* api = nullptr;
  std::string error;
};

// Opens the library once; later calls get the same table or the same error.
const Loaded& load() {
  // A function-local static is initialised once, and concurrent first callers wait for it; a
  // failure is cached too, so a library that appears later is not seen until restart.
  static const Loaded loaded = [] {
    Loaded l;
    std::string tried;
    for (const std::string& path : libraryPaths()) {
      // A missing file moves on to the next path, and tried collects it ("a, b"); a file that is
      // present but unusable ends the search with its own error.
      if (::access(path.c_str(), F_OK) != 0) {
        tried += (tried.empty() ? "" : ", ") + path;
        continue;
      }
      // RTLD_NOW makes a missing dependency fail here, with dlerror's text; RTLD_LOCAL keeps
      // libcurl's symbols out of the global namespace. The handle is never closed, so the table
      // stays valid for the process's life.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        l.error = "cannot load " + path + ": " + (why != nullptr ? why : "dlopen failed");
        return l;
      }
      using Entry = const zentrop_fetch_table* (*)();
      auto entry = reinterpret_cast<Entry>(::dlsym(handle, ZENTROP_FETCH_ENTRY));
      const zentrop_fetch_table* api = entry != nullptr ? entry() : nullptr;
      // A table from another build may have a different layout, so a wrong abi is rejected like a
      // missing entry point.
      if (api == nullptr || api->abi != ZENTROP_FETCH_ABI) {
        l.error = "cannot load " + path + ": not a matching " ZENTROP_FETCH_LIBNAME;
        return l;
      }
      l.api = api;
      return l;
    }
    l.error = "cannot load " ZENTROP_FETCH_LIBNAME ": not found (tried " + tried + ")";
    return l;
  }();
  return loaded;
}

base::Result<const zentrop_fetch_table*> api() {
  const Loaded& l = load();
  if (l.api == nullptr) {
    return base::fail(base::Error::internal(l.error));
  }
  return l.api;
}

// Holds a pointer to the caller's BodyFn; it is valid only while http_get runs.
struct GetContext {
  const BodyFn* body;
};

// An exception returns 0, fewer than the n offered, which stops the transfer.
size_t onBody(void* ctx, long status, const char* data, size_t n) {
  // No exception may cross the library's C frames: one stops the transfer.
  try {
    auto* c = static_cast<GetContext*>(ctx);
    return (*c->body)(status, std::string_view(data, n));
  } catch (...) {
    return 0;
  }
}

struct ExtractContext {
  const SelectFn* select;
  const DataFn* data;
};

// An exception counts as "not this entry", so the library goes on to the next one.
int onSelect(void* ctx, const char* name, int64_t size) {
  try {
    auto* c = static_cast<ExtractContext*>(ctx);
    return (*c->select)(name, size) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Inverts the sense: DataFn true means keep reading, while the C callback stops on non-zero. An
// exception stops reading.
int onData(void* ctx, const char* data, size_t n) {
  try {
    auto* c = static_cast<ExtractContext*>(ctx);
    return (*c->data)(std::string_view(data, n)) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Shared by the body and header callbacks; tooLong separates a stop caused by the cap from other
// stops.
struct RequestContext {
  Response* res;
  size_t maxBody;
  bool tooLong = false;
};

size_t onRequestBody(void* ctx, long status, const char* data, size_t n) {
  try {
    auto* c = static_cast<RequestContext*>(ctx);
    // With maxBody 4194304, 4194000 bytes held and a 500-byte chunk, 4194500 exceeds the cap:
    // nothing of the chunk is kept and the transfer stops.
    if (c->res->body.size() + n > c->maxBody) {
      c->tooLong = true;
      return 0;
    }
    c->res->body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// Keeps the headers of the last response only: a status line (an interim
// 100 Continue, say) starts the list afresh.
void onRequestHeader(void* ctx, const char* line, size_t n) {
  try {
    auto* c = static_cast<RequestContext*>(ctx);
    std::string_view text(line, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    if (text.starts_with("HTTP/")) {
      c->res->headers.clear();
      return;
    }
    const size_t colon = text.find(':');
    // The blank line that ends the headers has no colon and is dropped here.
    if (colon == std::string_view::npos) {
      return;
    }
    // Names are lower-cased so that header() can match by exact comparison; the unsigned char cast
    // keeps tolower defined for bytes above 127.
    std::string name(text.substr(0, colon));
    for (char& ch : name) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    std::string_view value = text.substr(colon + 1);
    // "Content-Type:  text/plain \r\n" yields ("content-type", "text/plain").
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    c->res->headers.emplace_back(std::move(name), std::string(value));
  } catch (...) {
  }
}

}  // namespace

// A linear scan by exact match, so the name must be lower case; for a repeated header the first
// one wins.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

base::Result<Response> request(const Request& req) {
  auto lib = api();
  if (!lib) {
    return base::fail(lib.error());
  }
  Response res;
  RequestContext ctx{&res, req.maxBody};
  // The C structs point into req's strings and this vector, all of which outlive the http_request
  // call.
  std::vector<const char*> headers;
  headers.reserve(req.headers.size());
  for (const std::string& h : req.headers) {
    headers.push_back(h.c_str());
  }
  zentrop_fetch_request r{};
  r.method = req.method.c_str();
  r.url = req.url.c_str();
  r.timeout_ms = static_cast<long>(req.timeout.count());
  r.protocols = req.protocols.c_str();
  // An empty string becomes NULL, which the ABI reads as "none".
  r.user_agent = req.userAgent.empty() ? nullptr : req.userAgent.c_str();
  r.no_proxy = req.noProxy ? 1 : 0;
  r.headers = headers.data();
  r.header_count = headers.size();
  r.body = req.body.data();
  r.body_size = req.body.size();
  r.ca_file = req.caFile.empty() ? nullptr : req.caFile.c_str();
  r.on_body = onRequestBody;
  r.body_ctx = &ctx;
  r.on_header = onRequestHeader;
  r.header_ctx = &ctx;
  zentrop_fetch_get_result out{};
  (*lib)->http_request(&r, &out);
  // Checked before outcome, because a stop by the cap arrives as STOPPED with no error text.
  if (ctx.tooLong) {
    return base::fail(base::Error::external(req.method + " " + req.url + ": reply longer than " +
                                            std::to_string(req.maxBody) + " bytes"));
  }
  // Any other stop, including one from a caught exception, is reported as a failure.
  if (out.outcome != ZENTROP_FETCH_DONE) {
    return base::fail(base::Error::external(req.method + " " + req.url + ": " + out.error));
  }
  // Headers and body were already filled by the callbacks; status is set only on success.
  res.status = out.status;
  return res;
}

// The executable's directory comes first, then the configured install directory. If both are
// absent, the list is empty and load() reports "not found (tried )".
std::vector<std::string> libraryPaths() {
  std::vector<std::string> out;
  if (std::string dir = executableDir(); !dir.empty()) {
    out.push_back(dir + "/" ZENTROP_FETCH_LIBNAME);
  }
#ifdef ZENTROP_FETCH_INSTALL_DIR
  out.push_back(ZENTROP_FETCH_INSTALL_DIR "/" ZENTROP_FETCH_LIBNAME);
#endif
  return out;
}

base::Result<GetResult> get(const GetRequest& req, const BodyFn& body) {
  auto lib = api();
  if (!lib) {
    return base::fail(lib.error());
  }
  GetContext ctx{&body};
  zentrop_fetch_get r{};
  r.url = req.url.c_str();
  r.timeout_ms = static_cast<long>(req.timeout.count());
  r.follow_redirects = req.followRedirects ? 1 : 0;
  r.protocols = req.protocols.c_str();
  r.user_agent = req.userAgent.empty() ? nullptr : req.userAgent.c_str();
  r.host_header = req.hostHeader.empty() ? nullptr : req.hostHeader.c_str();
  r.no_proxy = req.noProxy ? 1 : 0;
  r.body = onBody;
  r.body_ctx = &ctx;
  zentrop_fetch_get_result out{};
  (*lib)->http_get(&r, &out);
  GetResult res;
  // Unlike request(), a transport failure is a successful Result whose outcome is kFailed; any
  // code other than DONE or STOPPED maps to kFailed.
  res.outcome = out.outcome == ZENTROP_FETCH_DONE      ? Outcome::kDone
                : out.outcome == ZENTROP_FETCH_STOPPED ? Outcome::kStopped
                                                       : Outcome::kFailed;
  res.status = out.status;
  res.error = out.error;
  return res;
}

base::Result<Extracted> extractTarGz(const std::string& path, const SelectFn& select,
                                     const DataFn& data) {
  auto lib = api();
  if (!lib) {
    return base::fail(lib.error());
  }
  ExtractContext ctx{&select, &data};
  // Zeroed so that a failure with no text yields "" and never leftover bytes.
  char error[ZENTROP_FETCH_ERROR_SIZE] = {0};
  int rc = (*lib)->extract_tar_gz(path.c_str(), onSelect, onData, &ctx, error, sizeof error);
  if (rc == ZENTROP_FETCH_EXTRACTED) {
    return Extracted::kYes;
  }
  if (rc == ZENTROP_FETCH_NO_ENTRY) {
    return Extracted::kNoEntry;
  }
  // BAD_ARCHIVE, or any unknown code, becomes kInvalid with the library's text.
  return base::fail(base::Error::invalid(error));
}

}  // namespace fetch
