#include "base/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {

namespace {

enum Step { kStdio = 0, kUnshare, kPrivate, kMount, kExec };

// What a child reports through its status pipe when it could not reach exec.
struct ChildFailure {
  int step = 0;   // a Step
  int mount = 0;  // which mount failed, for kMount
  int err = 0;
};

[[noreturn]] void childFail(int status, Step step, int index) {
  ChildFailure f{step, index, errno};
  (void)!::write(status, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child between fork and exec: only system calls here, no
// allocation, since another thread of the parent may have held a lock.
[[noreturn]] void childMain(int out, int status, const char* exe, char* const* argv,
                            const std::vector<BindMount>& mounts) {
  auto fail = [status](Step step, int index) { childFail(status, step, index); };
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    fail(kStdio, 0);
  }
  // Every other descriptor closes at exec (the status pipe must stay open
  // until then to report a failure).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) {
    fail(kUnshare, 0);
  }
  // Without this a shared root would carry the bind mounts below back to
  // the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail(kPrivate, 0);
  }
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (::mount(mounts[i].source.c_str(), mounts[i].target.c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      fail(kMount, static_cast<int>(i));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
    ::signal(sig, SIG_DFL);
  }
  ::execve(exe, argv, environ);
  childFail(status, kExec, 0);
}

std::string describe(const ChildFailure& f, const std::string& exe,
                     const std::vector<BindMount>& mounts) {
  switch (f.step) {
    case kStdio:
      return errnoError("open /dev/null", f.err).message();
    case kUnshare:
      return errnoError("unshare mount namespace", f.err).message();
    case kPrivate:
      return errnoError("make / private", f.err).message();
    case kMount: {
      const BindMount& m = mounts.at(static_cast<size_t>(f.mount));
      return errnoError("bind " + m.source + " over", m.target, f.err).message();
    }
    default:
      return errnoError("fork/exec", exe, f.err).message();
  }
}

}  // namespace

RunResult runWithBindMounts(const std::vector<std::string>& argv,
                            const std::vector<BindMount>& mounts) {
  RunResult res;
  const std::string exe = programPath(argv, &res);
  if (exe.empty()) {
    return res;
  }
  std::vector<char*> cargv = execArgv(argv);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.startError = errnoError("pipe", errno).message();
    return res;
  }
  UniqueFd outRead(fds[0]), outWrite(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.startError = errnoError("pipe", errno).message();
    return res;
  }
  UniqueFd statusRead(fds[0]), statusWrite(fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    res.startError = errnoError("fork", errno).message();
    return res;
  }
  if (pid == 0) {
    childMain(outWrite.get(), statusWrite.get(), exe.c_str(), cargv.data(), mounts);
  }
  outWrite.reset();
  statusWrite.reset();

  readToEnd(outRead.get(), &res.output);
  ChildFailure failure;
  ssize_t got;
  while ((got = ::read(statusRead.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  const int status = waitChild(pid);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    res.startError = describe(failure, exe, mounts);
    return res;
  }
  recordExit(status, &res);
  return res;
}

}  // namespace base
