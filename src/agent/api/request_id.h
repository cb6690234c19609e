#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Request ids: every reply carries one in X-Request-Id, and every log line
// written while its request is handled carries the same id, so a controller
// can name the lines of the agent's log that belong to one of its calls.
namespace agent::api {

inline constexpr size_t kMaxRequestIdBytes = 128;

// Whether a client's X-Request-Id value is echoed as it is: 1 to 128 bytes,
// each a visible ASCII character (0x21-0x7E). Such a value can neither break
// the reply's frame nor split a log line's "request_id=<id>" field.
bool saneRequestId(std::string_view id);

// A fresh id: 32 lower-case hexadecimal characters. Unique within the process
// (a counter through a bijective mix) and unlikely to repeat across processes
// (the mix is keyed once per process from the random source). Thread-safe;
// no system call after the first.
std::string newRequestId();

// The id of a request that sent fieldCount X-Request-Id fields, the first
// with value first: that value when it is the only one and sane, otherwise
// a fresh id.
std::string requestIdFor(size_t fieldCount, std::string_view first);

}  // namespace agent::api
