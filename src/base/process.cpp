/*
 * Starts child programs and collects their output and exit status under a deadline. runProgram
 * resolves argv[0] through programPath and lookPath, then spawns the child with posix_spawn into a
 * process group of its own. The child's standard input comes from /dev/null and its output goes
 * into one pipe. The pipe is read and the child reaped against a single end time; if either runs
 * out, the whole group is killed and the child reaped. recordExit and cause turn the wait status
 * into the result and its text.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {

namespace {

// stat follows symbolic links. The check is true for a regular file with any execute bit set
// (owner, group or other); whether this process may run it is not checked.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// sigdescr_np gives a description such as "Killed", lower-cased here so cause() reads "signal:
// killed". A number it does not know becomes "signal 99".
std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// An argv[0] with a slash is returned unchecked, so exec reports its own error for it; a bare name
// goes through lookPath. An empty return means failure, with res->startError already set.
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

// The pointers alias argv's strings, so argv must outlive every use of the result. The trailing
// null ends the array, as execve and posix_spawn require.
std::vector<char*> execArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    out.push_back(const_cast<char*>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left becomes 1 ms rather than a zero-timeout poll. It also caps at 60 s, so
// 90 s left gives 60000 and the caller simply polls again.
int msUntil(Clock::time_point end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads fd until end of file or until end passes; false: the time ran out.
bool readUntil(int fd, Clock::time_point end, std::string* out) {
  char buf[16384];
  for (;;) {
    if (Clock::now() >= end) {
      return false;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, msUntil(end));
    // A poll error other than EINTR ends the reading as if at end of file, so the caller goes on
    // to reap the child instead of reporting a timeout.
    if (n < 0 && errno != EINTR) {
      return true;
    }
    // A timeout or EINTR loops back to the deadline check at the top.
    if (n <= 0) {
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return true;
    }
  }
}

// Reaps pid unless end passes first; false: it is still running.
bool waitUntil(int pid, Clock::time_point end, int* status) {
  // Polls with WNOHANG, sleeping 1, 2, 4, 8 ms and so on, capped at 50 ms and never past end. A
  // quick exit is noticed early without spinning.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = ::waitpid(pid, status, WNOHANG);
    // A waitpid error other than EINTR, such as ECHILD, counts as reaped, and status is left as
    // waitpid left it.
    if (rc == pid || (rc < 0 && errno != EINTR)) {
      return true;
    }
    if (Clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Blocks until pid is reaped, retrying on EINTR. On any other error it returns a status of 0,
// which recordExit reads as a normal exit with code 0.
int waitChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      break;
    }
  }
  return status;
}

// Whole seconds print as seconds: 60000 ms gives "60 s", while 200 ms gives "200 ms" and 1500 ms
// gives "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + " s";
  }
  return std::to_string(d.count()) + " ms";
}

// A status that is neither an exit nor a signal leaves exitCode at -1 and signal at 0.
void recordExit(int status, RunResult* res) {
  res->started = true;
  if (WIFEXITED(status)) {
    res->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res->signal = WTERMSIG(status);
  }
}

}  // namespace

// The deadline check comes before the signal check: a child killed at its deadline also carries
// SIGKILL, and it should read as a timeout rather than "signal: killed".
std::string RunResult::cause() const {
  if (!started) {
    return startError;
  }
  if (expired.count() != 0) {
    return "no exit within the " + durationText(expired) + " deadline; killed";
  }
  if (signal != 0) {
    return "signal: " + signalName(signal);
  }
  return "exit status " + std::to_string(exitCode);
}

std::chrono::milliseconds defaultDeadline(std::string_view program) {
  using std::chrono::seconds;
  struct Row {
    std::string_view name;
    std::chrono::milliseconds deadline;
  };
  // nginx -t and -T resolve the host names of upstreams and proxy_pass, each
  // lookup with its own resolver timeouts. systemctl restart waits for a
  // unit's stop and start, which systemd gives 90 s each by default.
  // firewall-cmd --reload rebuilds the whole rule set. The rest answer from
  // memory or a small file.
  static constexpr Row kRows[] = {
      {"nginx", seconds(60)}, {"systemctl", seconds(200)}, {"firewall-cmd", seconds(60)},
      {"ufw", seconds(30)},   {"journalctl", seconds(15)}, {"frps", seconds(10)},
      {"ss", seconds(10)},    {"pgrep", seconds(10)},      {"pkill", seconds(10)},
  };
  // Only the base name counts, so "/usr/sbin/nginx" matches "nginx". Any program not in the table
  // gets 30 s.
  size_t slash = program.rfind('/');
  std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  for (const Row& r : kRows) {
    if (base == r.name) {
      return r.deadline;
    }
  }
  return seconds(30);
}

// Without PATH in the environment, a fixed list of system directories is searched. An empty entry,
// as in "a::b", means the current directory, as in a shell. The first executable candidate in PATH
// order wins.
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
  // A group of its own, so that a deadline kills whatever the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv = execArgv(argv);

  pid_t pid;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, so rc is what goes to
    // errnoError.
    res.startError = "fork/exec " + exe + ": " + errnoError("", rc).message().substr(2);
    return res;
  }
  // The parent's copy of the write end must close before reading; otherwise the pipe never reaches
  // end of file, even after the child exits.
  writeEnd.reset();
  // One end time bounds both the reading and the reaping, so the whole run is held to a single
  // deadline.
  const std::chrono::milliseconds deadline =
      opts.deadline.count() > 0 ? opts.deadline : defaultDeadline(argv[0]);
  const Clock::time_point end = Clock::now() + deadline;
  int status = 0;
  // A false from either helper falls through to the kills. SIGKILL to -pid reaches every process
  // left in the child's group, such as a grandchild still holding the pipe open, and then the
  // child itself is killed and reaped.
  if (readUntil(readEnd.get(), end, &res.output) && waitUntil(pid, end, &status)) {
    recordExit(status, &res);
    return res;
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  recordExit(waitChild(pid), &res);
  res.expired = deadline;
  return res;
}

}  // namespace base
