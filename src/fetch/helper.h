#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "fetch/fetch.h"

// fetch::request in a child process: the download helper, the agent itself
// started with kHelperArg. Everything an exchange loads (libzentrop-fetch.so,
// libcurl and some thirty libraries behind it, their TLS state, the CA
// bundle) lives and dies with the child, so a process that has talked to a
// CA is back to its size at rest as soon as the helper ends; and a fault in
// those libraries cannot reach the agent's own memory.
namespace fetch {

// The argument (alone on the command line) that makes zentrop-agent a
// download helper.
inline constexpr std::string_view kHelperArg = "--fetch-helper";

using Handler = std::function<base::Result<Response>(const Request&)>;

// The helper's side: reads requests from in and answers each on out with
// handle's result, until in ends between two requests (status 0); a frame
// that cannot be read or a reply that cannot be written ends it with 1.
int serveHelper(int in, int out, const Handler& handle);

// The helper's process: serves standard input and standard output with
// fetch::request, with everything else that writes to standard output sent
// to standard error instead, so that nothing but replies reach the agent.
int runHelper();

// The agent's side: one child for any number of requests, started by the
// first and ended by the destructor. Not thread-safe; one order at a time
// holds one.
class Helper {
 public:
  // argv: the helper's command line; the default runs this executable with
  // kHelperArg.
  Helper();
  explicit Helper(std::vector<std::string> argv);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // As fetch::request. Errors besides those: the helper cannot be started
  // (kInternal), it ended or garbled its answer, or gave none within the
  // request's timeout and a grace of 15 s (kExternal); the child is then
  // killed, and the next request starts a new one.
  base::Result<Response> request(const Request& req);

  // The running child's process id; -1 when none runs.
  pid_t pid() const { return pid_; }
  // For a stop that cannot wait for an exchange: kills the child at work, if
  // any, so its request fails now, and makes every later request fail at
  // once. Thread-safe, unlike the rest.
  void interrupt() EXCLUDES(mu_);

 private:
  base::Result<void> start();
  // Closes the socket and reaps the child, killing it first when kill is set
  // or it does not end within a second of its input closing.
  void end(bool kill);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  base::UniqueFd sock_;  // the agent's end of the child's standard input and output
  base::Mutex mu_;
  // pid_ from its start until just before it is reaped, so that interrupt()
  // never signals a process id the system may have handed on.
  pid_t live_ GUARDED_BY(mu_) = -1;
  bool interrupted_ GUARDED_BY(mu_) = false;
};

}  // namespace fetch
