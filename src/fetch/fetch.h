#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// HTTP downloads and archive reading for the agent, done by
// libzentrop-fetch.so (libcurl and libarchive), which is opened on the first
// call rather than at start-up: only the frps installation and the vhost
// check need it, and those libraries pull about thirty more into the
// process. The library is looked for next to the running executable (a build
// tree), then in the directory it is installed to (fixed when the agent is
// configured, see libraryPath()).
namespace fetch {

struct GetRequest {
  std::string url;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  bool followRedirects = false;              // at most 10
  std::string protocols = "http,https";      // also for redirects
  std::string userAgent;                     // "" for none
  std::string hostHeader;                    // "" for the URL's host
  bool noProxy = false;                      // ignore proxy settings from the environment
};

enum class Outcome {
  kDone,     // the exchange completed
  kStopped,  // the body function stopped it
  kFailed,   // transport failure: error says why
};

struct GetResult {
  Outcome outcome = Outcome::kFailed;
  long status = 0;    // the last HTTP status received; 0 when none
  std::string error;  // libcurl's text for a failure
};

// Takes body bytes as they arrive with the status of their response; returns
// how many it took (fewer than offered stops the transfer).
using BodyFn = std::function<size_t(long status, std::string_view data)>;

// One GET. Fails only when the library cannot be loaded.
base::Result<GetResult> get(const GetRequest& req, const BodyFn& body);

struct Request {
  std::string method = "GET";  // "GET", "HEAD", "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string caFile;  // PEM trust anchors added to the system's; "" for none
  std::chrono::milliseconds timeout{30000};
  std::string protocols = "http,https";
  std::string userAgent;
  bool noProxy = false;
  size_t maxBody = 4 << 20;  // a longer body fails the exchange
};

struct Response {
  long status = 0;
  // The final response's headers, names lower-cased, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (lower case); "" when absent.
  std::string header(std::string_view name) const;
};

// One request; redirects are not followed. Errors: the library cannot be
// loaded, a transport failure (kExternal, libcurl's text), a body over
// maxBody.
base::Result<Response> request(const Request& req);

// Decides whether an archive entry is the one wanted; size < 0: unknown.
using SelectFn = std::function<bool(std::string_view name, int64_t size)>;
// Takes the selected entry's bytes; false stops reading.
using DataFn = std::function<bool(std::string_view data)>;

enum class Extracted { kYes, kNoEntry };

// Reads the gzip-compressed tar at path and hands the first entry select
// accepts to data. Errors: libarchive's text (kInvalid), or the library
// cannot be loaded.
base::Result<Extracted> extractTarGz(const std::string& path, const SelectFn& select,
                                     const DataFn& data);

// Where the library is looked for, in order.
std::vector<std::string> libraryPaths();

}  // namespace fetch
