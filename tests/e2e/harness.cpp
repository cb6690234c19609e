#include "e2e/harness.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace e2e {

namespace {

std::string mountError(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

bool inSandbox() {
  const char* v = std::getenv("ZENTROP_E2E_SANDBOX");
  return v != nullptr && std::string(v) == "1" && getpid() == 1;
}

std::string hideSystemNginx() {
  if (!inSandbox()) {
    return "refusing to change /usr/sbin outside the sandbox";
  }
  // The real /usr/sbin stays reachable read-only under real/, and a view of
  // symlinks into it, minus nginx, is mounted over /usr/sbin. Both live on a
  // tmpfs of their own outside every TempDir, so no clean-up ever walks into
  // the real directory; the mounts end with the sandbox.
  const std::string root = "/tmp/.hidden-sbin";
  const std::string real = root + "/real";
  const std::string view = root + "/view";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return mountError("mount tmpfs " + root);
  }
  std::filesystem::create_directories(real, ec);
  std::filesystem::create_directories(view, ec);
  if (mount("/usr/sbin", real.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, real.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return mountError("bind /usr/sbin read-only");
  }
  for (const auto& e : std::filesystem::directory_iterator(real, ec)) {
    std::string name = e.path().filename();
    if (name == "nginx") {
      continue;
    }
    if (symlink((real + "/" + name).c_str(), (view + "/" + name).c_str()) != 0) {
      return mountError("symlink " + name);
    }
  }
  if (mount(view.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0) {
    return mountError("bind view over /usr/sbin");
  }
  return "";
}

AgentTest::AgentTest() : tmp_("e2e"), tools_(tmp_.sub("standins")) {}

void AgentTest::SetUp() {
  ASSERT_TRUE(inSandbox()) << "end-to-end tests run one by one inside tests/e2e/sandbox.sh "
                              "(ctest does this); running them directly could touch the host";
  tools_.defineHostTools();
}

void AgentTest::TearDown() {
  // The agent goes before nginx, as on a real host.
  agent_.reset();
  nginx_.reset();
}

AgentOptions AgentTest::agentOptions() const {
  AgentOptions o;
  o.pathFront = {tools_.binDir()};
  if (nginx_) {
    o.env.push_back("ZENTROP_AGENT_NGINX_BIN=" + nginx_->wrapper());
    o.env.push_back("ZENTROP_AGENT_NGINX_LOG_DIR=" + nginx_->logDir());
  }
  return o;
}

support::NginxOptions AgentTest::nginxOptions() {
  support::NginxOptions o;
  o.user = "www-data";
  o.defaultServerPort = 8081;
  o.defaultServerReturn = "404";
  o.accessLog = true;
  o.workerConnections = 512;
  return o;
}

::testing::AssertionResult AgentTest::startNginx(support::NginxOptions opts) {
  // nginx daemonises; adopting the master lets stop() reap it.
  support::becomeSubreaper();
  opts.dir = tmp_.sub("nginx");
  if (!support::makeDirs(opts.dir)) {
    return ::testing::AssertionFailure() << "cannot create " << opts.dir;
  }
  nginx_ = std::make_unique<support::NginxPrefix>(std::move(opts));
  std::string err = nginx_->start();
  if (!err.empty()) {
    return ::testing::AssertionFailure() << err;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AgentTest::startAgent(AgentOptions opts) {
  std::string scratch = tmp_.sub("agent");
  support::makeDirs(scratch);
  agent_ = std::make_unique<AgentProcess>(std::move(opts), scratch);
  return agent_->start();
}

}  // namespace e2e
