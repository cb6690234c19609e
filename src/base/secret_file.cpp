/*
 * Reads a small secret only after fstat on the opened descriptor shows a regular, root- or
 * self-owned, owner-only file of at most kMaxSecret bytes, and returns it trimmed. It also clears
 * environment variables by overwriting each value before unsetting it.
 */
#include "base/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace base {

namespace {

constexpr size_t kMaxSecret = 4096;

std::string octal(unsigned mode) {
  char buf[8];
  // Masking to 07777 drops the file-type bits: st_mode 0100640 prints "0640".
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

Result<std::string> readSecretFile(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link, which the
  // branch below reports separately.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) {
      return fail(Error::invalid(path + " is a symbolic link; name the file itself"));
    }
    return fail(errnoError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(errnoError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error::invalid(path + " is not a regular file"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail(Error::invalid(path + " is owned by uid " + std::to_string(st.st_uid) +
                               "; it must belong to root (chown root " + path + ")"));
  }
  // 077 covers every group and other bit: 0600 and 0400 pass, while 0640 and 0602 fail.
  if ((st.st_mode & 077) != 0) {
    return fail(Error::invalid(path + " has mode " + octal(st.st_mode) +
                               ", which lets other users read it; it must be 0600 or stricter "
                               "(chmod 600 " +
                               path + ")"));
  }
  if (st.st_size > static_cast<off_t>(kMaxSecret)) {
    return fail(Error::invalid(path + " is larger than 4 KiB"));
  }
  // One byte more than the limit is read, so a file that grew after fstat is still caught by the
  // check after the loop.
  std::string text(kMaxSecret + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSecret) {
    return fail(Error::invalid(path + " is larger than 4 KiB"));
  }
  text.resize(got);
  std::string secret(trimSpace(text));
  // Wipes the untrimmed copy; only the returned trimmed string keeps the secret.
  std::memset(text.data(), 0, text.size());
  if (secret.empty()) {
    return fail(Error::invalid(path + " is empty"));
  }
  return secret;
}

void dropFromEnvironment(const char* name) {
  if (char* value = ::getenv(name); value != nullptr) {
    std::memset(value, 0, std::strlen(value));
  }
  ::unsetenv(name);
}

}  // namespace base
