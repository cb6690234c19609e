#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent::api {

// Told of every reply the listener sends, the frame's own refusals included,
// so that request counts can be kept outside the listener. Called on the I/O
// thread: an implementation must be quick and must not block.
class RequestObserver {
 public:
  // The request matched no row of the route table (or was refused before
  // its path was read).
  static constexpr size_t kNoRoute = SIZE_MAX;

  virtual ~RequestObserver() = default;
  // route: the index of the matched row of the route table, or kNoRoute.
  // method: the request's method when it is one HTTP defines, else "".
  // took: from the request's first byte to its reply being handed to the
  // socket.
  virtual void requestDone(size_t route, std::string_view method, int status,
                           std::chrono::steady_clock::duration took) noexcept = 0;
};

}  // namespace agent::api
