#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fetch/fetch.h"

// How a request and its answer cross the pipe between the agent and its
// download helper (helper.h). A frame is a 4-byte little-endian length and
// that many bytes; inside it, integers are little-endian, texts and lists are
// a 4-byte count followed by their bytes or items. Both ends are built from
// the same source: the first byte of each frame tells the two kinds apart and
// versions them.
namespace fetch::wire {

// A frame longer than this is refused by both ends (a reply holds at most
// maxBody bytes of body, 4 MiB by default, plus its headers).
inline constexpr size_t kMaxFrame = 64u << 20;

std::string encodeRequest(const Request& req);
// Errors: a frame that is not a request of this version, or is cut short.
base::Result<Request> decodeRequest(std::string_view frame);

// A reply carries either the response or the error fetch::request gave
// (kind and message).
std::string encodeReply(const base::Result<Response>& reply);
// The outer error: a frame that is not a reply of this version, or is cut
// short; the inner result is the helper's answer.
base::Result<base::Result<Response>> decodeReply(std::string_view frame);

// The 4-byte length that goes in front of a frame of n bytes.
std::string frameHeader(size_t n);
// The length a frame header announces.
size_t frameLength(const char header[4]);

}  // namespace fetch::wire
