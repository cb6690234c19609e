#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

// What kind of failure an Error is; survives wrapping so the HTTP edge can
// still tell "does not exist" from "permission denied" after several layers.
enum class ErrorKind {
  kInternal,
  kNotFound,
  kPermission,
  kInvalid,
  kExternal,
  kConflict,  // the request clashes with what is there (HTTP 409)
  // The agent cannot take the request now: a state it must clear first, such
  // as an earlier change of nginx's files that is not yet undone (HTTP 503).
  kUnavailable,
};

// An error value: a kind and a message. Wrapping puts context in front of the
// message ("context: cause") and keeps the cause's kind.
class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error internal(std::string message) { return {ErrorKind::kInternal, std::move(message)}; }
  static Error invalid(std::string message) { return {ErrorKind::kInvalid, std::move(message)}; }
  static Error external(std::string message) { return {ErrorKind::kExternal, std::move(message)}; }
  static Error notFound(std::string message) { return {ErrorKind::kNotFound, std::move(message)}; }
  static Error conflict(std::string message) { return {ErrorKind::kConflict, std::move(message)}; }
  static Error unavailable(std::string message) {
    return {ErrorKind::kUnavailable, std::move(message)};
  }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool isNotFound() const { return kind_ == ErrorKind::kNotFound; }
  bool isPermission() const { return kind_ == ErrorKind::kPermission; }
  // The errno an errnoError was made from (kept through wrapping); 0 for
  // any other error.
  int errnum() const { return errnum_; }

  // "context: message", same kind.
  Error wrap(std::string_view context) const;
  // The message with text put in front verbatim (no separator added), same kind.
  Error prefixed(std::string_view prefix) const;

 private:
  friend Error errnoError(std::string_view op, std::string_view path, int err);
  friend Error errnoError(std::string_view op, int err);

  ErrorKind kind_ = ErrorKind::kInternal;
  std::string message_;
  int errnum_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The one place that turns errno into an Error: "op path: reason" in the
// platform's lower-case wording (e.g. "open /x: no such file or directory").
// ENOENT maps to kNotFound, EACCES and EPERM to kPermission.
Error errnoError(std::string_view op, std::string_view path, int err);
// Without a path: "op: reason".
Error errnoError(std::string_view op, int err);

}  // namespace base
