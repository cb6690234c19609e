/*
 * Builds Error values: wrap and prefixed make new messages while keeping the kind and errnum, and
 * errnoError turns an errno into an "op path: reason" message whose kind comes from kindOf.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::wrap(std::string_view context) const {
  std::string msg;
  msg.reserve(context.size() + 2 + message_.size());
  msg.append(context).append(": ").append(message_);
  Error e(kind_, std::move(msg));
  // Copied by hand because the two-argument constructor leaves errnum_ at 0.
  e.errnum_ = errnum_;
  return e;
}

Error Error::prefixed(std::string_view prefix) const {
  std::string msg(prefix);
  msg += message_;
  Error e(kind_, std::move(msg));
  e.errnum_ = errnum_;
  return e;
}

namespace {

ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kInternal;
  }
}

std::string reason(int err) {
  std::string r = std::strerror(err);
  // Lower-cases only a leading ASCII capital, e.g. "No such file or directory" becomes "no such
  // file or directory".
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

}  // namespace

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg.append(" ").append(path).append(": ").append(reason(err));
  Error e(kindOf(err), std::move(msg));
  e.errnum_ = err;
  return e;
}

Error errnoError(std::string_view op, int err) {
  std::string msg(op);
  msg.append(": ").append(reason(err));
  Error e(kindOf(err), std::move(msg));
  e.errnum_ = err;
  return e;
}

}  // namespace base
