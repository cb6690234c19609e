/*
 * Runs the built agent as a child process for end-to-end tests, with a PATH, HOME, token and extra
 * variables assembled from AgentOptions, and with its standard output and error sent to files in a
 * scratch directory. start() spawns the child and polls GET /api/v1/ping until it answers 200,
 * gives up if the child exits first, and otherwise gives up at the deadline. request() and get()
 * add the bearer token and go through send(), which checks each real reply against the OpenAPI
 * document loaded once by apiDocument(). stop() sends SIGTERM and falls back to SIGKILL, and
 * runAgent() runs the binary to completion without a scratch directory.
 */
#include "e2e/agent_process.h"

#include <signal.h>

#include <thread>

#include "support/openapi_check.h"
#include "support/temp_dir.h"

namespace e2e {

namespace {

const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

const char* agentBinary() { return ZENTROP_AGENT_BIN; }

// Each pathFront directory is followed by a colon, and the system path comes last, so {"/a","/b"}
// yields "PATH=/a:/b:/usr/local/sbin:..." with /a searched first; an empty pathFront leaves just
// the system path.
std::vector<std::string> agentEnvironment(const AgentOptions& opts) {
  std::string path;
  for (const auto& d : opts.pathFront) {
    path += d + ":";
  }
  path += kSystemPath;
  std::vector<std::string> env = {"PATH=" + path, "HOME=/root"};
  // A nullopt token leaves ZENTROP_AGENT_TOKEN out of the environment entirely rather than setting
  // it to an empty value.
  if (opts.token) {
    env.push_back("ZENTROP_AGENT_TOKEN=" + *opts.token);
  }
  // Caller entries go after PATH, HOME and the token, so a duplicate key appears twice in the
  // list.
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  return env;
}

AgentProcess::AgentProcess(AgentOptions opts, std::string scratch)
    : opts_(std::move(opts)), scratch_(std::move(scratch)) {}

AgentProcess::~AgentProcess() = default;

const std::string& AgentProcess::token() const {
  // The static empty string keeps the returned reference valid when no token is set; request()
  // then sends "Bearer " with nothing after it.
  static const std::string empty;
  return opts_.token ? *opts_.token : empty;
}

::testing::AssertionResult AgentProcess::spawn() {
  std::vector<std::string> argv = {agentBinary()};
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  support::ChildSpec spec{argv, agentEnvironment(opts_), scratch_ + "/agent.stdout",
                          scratch_ + "/agent.stderr"};
  if (!child_.spawn(spec)) {
    return ::testing::AssertionFailure() << child_.error();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AgentProcess::start(std::chrono::milliseconds timeout) {
  if (auto r = spawn(); !r) {
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    // A zero timeout makes this a non-blocking poll, so a child that crashed at start-up is
    // reported at once with its stderr instead of after the full timeout.
    if (auto st = child_.wait(std::chrono::milliseconds(0))) {
      return ::testing::AssertionFailure()
             << "agent ended during start-up (" << st->describe() << "); stderr:\n"
             << stderrText();
    }
    HttpResponse r = get("/api/v1/ping");
    if (r.status == 200) {
      return ::testing::AssertionSuccess();
    }
    // Status 0 means no HTTP reply arrived, so the transport error is kept instead; whichever it
    // is only appears in the timeout message.
    last = r.status != 0 ? std::to_string(r.status) + " " + r.body : r.error;
    // The deadline is checked after a ping attempt, so even a zero timeout makes one attempt.
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "agent did not answer ping: " << last << "; stderr:\n"
                                           << stderrText();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HttpResponse AgentProcess::request(const std::string& method, const std::string& target,
                                   const std::string& body, Headers headers) {
  // The Authorization header is put first, and any headers the caller passed follow it.
  headers.insert(headers.begin(), {"Authorization", "Bearer " + token()});
  return send(support::HttpRequest{method, target, std::move(headers), body});
}

HttpResponse AgentProcess::send(const support::HttpRequest& req,
                                std::chrono::milliseconds timeout) {
  HttpResponse r = support::httpRequest(opts_.port, req, timeout);
  // Only real replies are checked against the document; a transport failure with status 0 is
  // returned unchecked.
  if (r.status != 0) {
    if (std::string fault = apiDocument().checkReply(req.method, req.target, r.status,
                                                     r.header("Content-Type"), r.body);
        !fault.empty()) {
      // ADD_FAILURE is non-fatal, so the test goes on and the caller still gets the reply.
      ADD_FAILURE() << "the reply disagrees with docs/openapi.yaml: " << fault;
    }
  }
  return r;
}

const support::ApiDocument& apiDocument() {
  // A function-local static is initialised once per process; if loading fails, the failure is
  // recorded in the current test and an empty JSON object is used as the document.
  static const support::ApiDocument doc = [] {
    auto loaded =
        support::ApiDocument::load(std::string(ZENTROP_SOURCE_DIR) + "/docs/openapi.yaml");
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      return support::ApiDocument(nlohmann::json::object());
    }
    return std::move(*loaded);
  }();
  return doc;
}

std::optional<support::ExitStatus> AgentProcess::stop(std::chrono::milliseconds timeout) {
  // If SIGTERM does not end the child in time, it is killed and reaped for up to 5 s, but the
  // first wait's result is returned, so nullopt still means SIGTERM alone was not enough.
  child_.signal(SIGTERM);
  auto st = child_.wait(timeout);
  if (!st) {
    child_.signal(SIGKILL);
    child_.wait(std::chrono::seconds(5));
  }
  return st;
}

std::optional<support::ExitStatus> AgentProcess::wait(std::chrono::milliseconds timeout) {
  return child_.wait(timeout);
}

std::string AgentProcess::stderrText() const {
  return support::readFile(scratch_ + "/agent.stderr");
}

std::string AgentProcess::stdoutText() const {
  return support::readFile(scratch_ + "/agent.stdout");
}

// Unlike AgentProcess, nothing is captured into scratch files; the output comes back through the
// returned Finished value.
support::Finished runAgent(const AgentOptions& opts, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {agentBinary()};
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  return support::runToEnd(argv, agentEnvironment(opts), timeout);
}

}  // namespace e2e
