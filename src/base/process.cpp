#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string programPath(const std::vector<std::string>& argv, RunResult* res) {
  if (argv.empty() || argv[0].empty()) {
    res->startError = "exec: no command";
    return "";
  }
  if (argv[0].find('/') != std::string::npos) {
    return argv[0];
  }
  std::string exe = lookPath(argv[0]);
  if (exe.empty()) {
    res->startError = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
  }
  return exe;
}

std::vector<char*> execArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    out.push_back(const_cast<char*>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

void readToEnd(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

int waitChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      break;
    }
  }
  return status;
}

void recordExit(int status, RunResult* res) {
  res->started = true;
  if (WIFEXITED(status)) {
    res->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res->signal = WTERMSIG(status);
  }
}

}  // namespace

std::string RunResult::cause() const {
  if (!started) {
    return startError;
  }
  if (signal != 0) {
    return "signal: " + signalName(signal);
  }
  return "exit status " + std::to_string(exitCode);
}

std::string lookPath(std::string_view name) {
  if (name.empty()) {
    return "";
  }
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return isExecutableFile(p) ? p : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs =
      path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (std::string_view dir : split(dirs, ':')) {
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate(dir);
    candidate.push_back('/');
    candidate.append(name);
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return "";
}

RunResult runProgram(const std::vector<std::string>& argv, RunOptions opts) {
  RunResult res;
  const std::string exe = programPath(argv, &res);
  if (exe.empty()) {
    return res;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.startError = errnoError("pipe", errno).message();
    return res;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  if (opts.mergeStderr) {
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing but the three standard descriptors reaches the child, whatever
  // flags the rest of the process's descriptors carry.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv = execArgv(argv);

  pid_t pid;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.startError = "fork/exec " + exe + ": " + errnoError("", rc).message().substr(2);
    return res;
  }
  writeEnd.reset();
  readToEnd(readEnd.get(), &res.output);
  recordExit(waitChild(pid), &res);
  return res;
}

}  // namespace base
