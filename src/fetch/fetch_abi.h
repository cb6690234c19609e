#pragma once

// The C interface between the agent and libzentrop-fetch.so, the project's
// library that holds everything needing libcurl or libarchive. The agent
// opens it with dlopen on first use (see fetch.h), so neither library nor
// the thirty-odd libraries they pull in are loaded at start-up.
//
// The library exports one function, zentrop_fetch_api, returning a table of
// function pointers (zentrop_fetch_table). Both sides are built from this header; abi guards
// against a library left over from another build.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZENTROP_FETCH_ABI 2
#define ZENTROP_FETCH_ENTRY "zentrop_fetch_api"
#define ZENTROP_FETCH_ERROR_SIZE 256

// Receives body bytes as they arrive, with the HTTP status of the response
// they belong to (redirect bodies included). Returning fewer than n bytes
// stops the transfer.
typedef size_t (*zentrop_fetch_body_fn)(void* ctx, long status, const char* data, size_t n);

struct zentrop_fetch_get {
  const char* url;
  long timeout_ms;          // the whole exchange
  int follow_redirects;     // non-zero: follow up to 10
  const char* protocols;    // allowed schemes, also for redirects: "http,https"
  const char* user_agent;   // NULL: none
  const char* host_header;  // NULL: the URL's host
  int no_proxy;             // non-zero: ignore proxy settings from the environment
  zentrop_fetch_body_fn body;
  void* body_ctx;
};

enum zentrop_fetch_outcome {
  ZENTROP_FETCH_DONE = 0,     // the exchange completed
  ZENTROP_FETCH_STOPPED = 1,  // the body function stopped it
  ZENTROP_FETCH_FAILED = 2,   // transport failure; error says why
};

struct zentrop_fetch_get_result {
  int outcome;                           // enum zentrop_fetch_outcome
  long status;                           // the last HTTP status received; 0 when none
  char error[ZENTROP_FETCH_ERROR_SIZE];  // libcurl's text for a failure
};

// Decides whether an archive entry is the one wanted: non-zero to read it.
// size is the entry's size, -1 when the archive does not say.
typedef int (*zentrop_fetch_select_fn)(void* ctx, const char* name, int64_t size);
// Receives the selected entry's bytes; returning non-zero stops reading.
typedef int (*zentrop_fetch_data_fn)(void* ctx, const char* data, size_t n);

enum zentrop_fetch_extract_outcome {
  ZENTROP_FETCH_EXTRACTED = 0,    // an entry was selected and read to its end or stopped
  ZENTROP_FETCH_NO_ENTRY = 1,     // no entry was selected
  ZENTROP_FETCH_BAD_ARCHIVE = 2,  // error holds libarchive's text
};

// Receives one response header line as curl sees it ("Name: value\r\n",
// status lines included, for every response of the exchange).
typedef void (*zentrop_fetch_header_fn)(void* ctx, const char* line, size_t n);

// A request of any method with headers and a body (the ACME client's).
struct zentrop_fetch_request {
  const char* method;  // "GET", "HEAD", "POST"
  const char* url;
  long timeout_ms;             // the whole exchange
  const char* protocols;       // allowed schemes: "http,https"
  const char* user_agent;      // NULL: none
  int no_proxy;                // non-zero: ignore proxy settings from the environment
  const char* const* headers;  // "Name: value" lines
  size_t header_count;
  const char* body;  // NULL: none
  size_t body_size;
  const char* ca_file;            // PEM trust anchors added to the system's; NULL: none
  zentrop_fetch_body_fn on_body;  // required
  void* body_ctx;
  zentrop_fetch_header_fn on_header;  // NULL: headers are not wanted
  void* header_ctx;
};

struct zentrop_fetch_table {
  uint32_t abi;  // ZENTROP_FETCH_ABI
  // One GET (libcurl).
  void (*http_get)(const struct zentrop_fetch_get* req, struct zentrop_fetch_get_result* out);
  // Reads the gzip-compressed tar at path entry by entry and hands the first
  // selected entry's bytes to data (libarchive); an enum
  // zentrop_fetch_extract_outcome.
  int (*extract_tar_gz)(const char* path, zentrop_fetch_select_fn select,
                        zentrop_fetch_data_fn data, void* ctx, char* error, size_t error_size);
  // One request of any method (libcurl); redirects are not followed. Since
  // ABI 2.
  void (*http_request)(const struct zentrop_fetch_request* req,
                       struct zentrop_fetch_get_result* out);
};

// The library's one exported function.
const struct zentrop_fetch_table* zentrop_fetch_api(void);

#ifdef __cplusplus
}  // extern "C"
#endif
