#include "fetch/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "fetch/wire.h"

extern char** environ;

namespace fetch {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Waits until fd is ready for events; false when the deadline passed first
// or poll failed.
bool ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

enum class Io { kOk, kEnd, kFailed };

// Reads exactly n bytes; kEnd when the input ended before the first byte.
Io readFull(int fd, char* buf, size_t n, const Deadline& deadline) {
  size_t got = 0;
  while (got < n) {
    if (!ready(fd, POLLIN, deadline)) {
      return Io::kFailed;
    }
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return r == 0 && got == 0 ? Io::kEnd : Io::kFailed;
    }
    got += static_cast<size_t>(r);
  }
  return Io::kOk;
}

bool writeFull(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    if (!ready(fd, POLLOUT, deadline)) {
      return false;
    }
    // A socket (the agent's end) reports a vanished peer as EPIPE rather
    // than with SIGPIPE, wherever this runs; a pipe (tests) is written.
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) {
      w = ::write(fd, data.data(), data.size());
    }
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool writeFrame(int fd, const std::string& frame, const Deadline& deadline) {
  return writeFull(fd, wire::frameHeader(frame.size()), deadline) && writeFull(fd, frame, deadline);
}

// One frame into out; kEnd only when the input ended between frames.
Io readFrame(int fd, std::string* out, const Deadline& deadline) {
  char header[4];
  if (Io r = readFull(fd, header, sizeof header, deadline); r != Io::kOk) {
    return r;
  }
  const size_t n = wire::frameLength(header);
  if (n > wire::kMaxFrame) {
    return Io::kFailed;
  }
  out->resize(n);
  return n == 0 || readFull(fd, out->data(), n, deadline) == Io::kOk ? Io::kOk : Io::kFailed;
}

// The agent's environment less its own settings (the token, the EAB key):
// the helper needs none of them, and proxy and CA settings pass through.
std::vector<std::string> helperEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ZENTROP_AGENT_")) {
      out.emplace_back(*e);
    }
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

int serveHelper(int in, int out, const Handler& handle) {
  std::string frame;
  for (;;) {
    const Io r = readFrame(in, &frame, std::nullopt);
    if (r == Io::kEnd) {
      return 0;
    }
    if (r != Io::kOk) {
      return 1;
    }
    auto req = wire::decodeRequest(frame);
    const base::Result<Response> res = req ? handle(*req) : base::fail(req.error());
    if (!writeFrame(out, wire::encodeReply(res), std::nullopt)) {
      return 1;
    }
  }
}

int runHelper() {
  // Replies go to the descriptor standard output was; anything a library
  // prints goes to the agent's log with standard error.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(2, 1) < 0) {
    return 1;
  }
  return serveHelper(0, out, [](const Request& req) { return fetch::request(req); });
}

Helper::Helper() : Helper({"/proc/self/exe", std::string(kHelperArg)}) {}

Helper::Helper(std::vector<std::string> argv) : argv_(std::move(argv)) {}

Helper::~Helper() { end(false); }

void Helper::interrupt() {
  base::MutexLock lock(mu_);
  interrupted_ = true;
  if (live_ > 0) {
    ::kill(live_, SIGKILL);
  }
}

base::Result<void> Helper::start() {
  {
    base::MutexLock lock(mu_);
    if (interrupted_) {
      return base::fail(base::Error::external("download helper: the agent is stopping"));
    }
  }
  // One socket for both directions: the child reads requests from it as
  // standard input and writes replies to it as standard output.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::fail(base::errnoError("socketpair", errno));
  }
  base::UniqueFd ours(fds[0]), theirs(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Whatever this thread blocks, the helper starts with no signal blocked;
  // SIGPIPE stays ignored so a vanished agent is a failed write, not a kill.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv_;
  std::vector<std::string> env = helperEnvironment();
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, args[0].c_str(), &fa, &attr, pointers(args).data(), pointers(env).data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::fail(base::errnoError("starting the download helper", args[0], rc));
  }
  pid_ = pid;
  sock_ = std::move(ours);
  base::MutexLock lock(mu_);
  live_ = pid;
  if (interrupted_) {
    ::kill(pid, SIGKILL);
  }
  return {};
}

void Helper::end(bool kill) {
  if (pid_ < 0) {
    return;
  }
  {
    base::MutexLock lock(mu_);
    live_ = -1;
  }
  sock_.reset();
  if (kill) {
    ::kill(pid_, SIGKILL);
  }
  // An idle helper ends at once when its input closes; one still busy gets
  // a second before it is killed.
  const auto until = Clock::now() + std::chrono::seconds(1);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      break;
    }
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
}

base::Result<Response> Helper::request(const Request& req) {
  if (pid_ < 0) {
    if (auto s = start(); !s) {
      return base::fail(s.error());
    }
  }
  const Deadline deadline = Clock::now() + req.timeout + std::chrono::seconds(15);
  std::string frame;
  if (!writeFrame(sock_.get(), wire::encodeRequest(req), deadline)) {
    end(true);
    return base::fail(
        base::Error::external(req.method + " " + req.url + ": download helper ended"));
  }
  const Io r = readFrame(sock_.get(), &frame, deadline);
  if (r != Io::kOk) {
    const bool late = Clock::now() >= *deadline;
    end(true);
    return base::fail(
        base::Error::external(req.method + " " + req.url + ": download helper " +
                              (late ? "gave no answer in time" : "ended without an answer")));
  }
  auto reply = wire::decodeReply(frame);
  if (!reply) {
    end(true);
    return base::fail(reply.error().wrap(req.method + " " + req.url));
  }
  return std::move(*reply);
}

}  // namespace fetch
