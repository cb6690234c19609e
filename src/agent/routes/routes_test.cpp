#include "agent/routes/routes.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/routes/limits.h"
#include "base/json.h"
#include "base/text.h"
#include "fsutil/versions.h"
#include "support/route_env.h"

namespace agent {
namespace {

using support::fileExists;
using support::readFile;
using support::replyJson;
using support::route;
using support::RouteEnv;
using support::versionNames;
using support::with;
using support::writeFile;

constexpr const char* kChinaMessage =
    "启用「仅中国大陆 IP」前需先同步中国 IP 段（请在公网反代页触发同步后重试）";

// Answers one connection with a canned reply, then closes it.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The request head received (valid once the probe returned).
  const std::string& head() const { return head_; }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      return;
    }
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      head_.append(buf, static_cast<size_t>(n));
    }
    (void)::write(c, reply_.data(), reply_.size());
    ::close(c);
  }

  std::string reply_;
  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(StrayRouteCopies, ConfigurationFileLinesNamingTheSameRouteElsewhere) {
  const std::string dump =
      "nginx: the configuration file /p/nginx.conf syntax is ok\n"
      "# configuration file /p/nginx.conf:\n"
      "  # configuration file /old/zentrop-a.example.conf:  \n"
      "# configuration file /p/conf.d/zentrop-a.example.conf:\n"
      "# configuration file /other/zentrop-a.example.conf\n"
      "# configuration file /old/zentrop-a.example.conf:\n"
      "# configuration file /old/zentrop-b.example.conf:\n"
      "# configuration file /old/xzentrop-a.example.conf:\n"
      "include /x/zentrop-a.example.conf;  # configuration file /y/zentrop-a.example.conf:\n";
  EXPECT_EQ(
      strayRouteCopies(dump, "/p/conf.d/zentrop-a.example.conf", "zentrop-a.example.conf"),
      (std::vector<std::string>{"/old/zentrop-a.example.conf", "/other/zentrop-a.example.conf"}));
  EXPECT_TRUE(strayRouteCopies("", "/p/zentrop-a.example.conf", "zentrop-a.example.conf").empty());
  // Many routes in one pass find what each alone finds.
  const std::vector<std::string> paths = {
      "/p/conf.d/zentrop-a.example.conf", "/p/conf.d/zentrop-b.example.conf",
      "/old/zentrop-a.example.conf", "/p/conf.d/zentrop-c.conf"};
  const auto all = strayRouteCopiesOf(dump, paths);
  ASSERT_EQ(all.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(all[i], strayRouteCopies(dump, paths[i], base::pathBase(paths[i]))) << paths[i];
  }
}

TEST(RouteDomainOf, OnlyRouteFileNames) {
  struct Case {
    const char* name;
    const char* domain;
  } cases[] = {
      {"zentrop-a.example.conf", "a.example"},
      {"zentrop-a-b.example.conf", "a-b.example"},
      {"zentropagent-limits.conf", ""},
      {"zentropagent-china.conf", ""},
      {"zentrop-.conf", ""},
      {"zentrop-a.example.conf.bak", ""},
      {"default.conf", ""},
      {"Zentrop-a.example.conf", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeDomainOf(c.name), c.domain) << c.name;
  }
}

TEST(RouteFilesInDump, FullPathAnywhereInTheDump) {
  const std::string dump =
      "# configuration file /c/nginx.conf:\n"
      "include /c/conf.d/zentrop-inc.example.conf;\n"
      "# configuration file /c/conf.d/zentrop-a.example.conf:\n"
      "# configuration file /c/conf.d/zentrop-a.example.conf.d/x.conf:\n"
      "# configuration file /c/conf.d/zentrop-b.example.conf:\n"
      "# configuration file /other/zentrop-c.example.conf:\n"
      "# configuration file /c/conf.d/zentrop-x.zentrop-d.example.conf:\n"
      "/c/conf.d/zentrop-e.example.con";
  const std::vector<std::string> domains = {"a.example", "b.example",         "c.example",
                                            "d.example", "e.example",         "inc.example",
                                            "a",         "a.example.conf.d/x"};
  const std::vector<bool> want = {true, true, false, false, false, true, false, true};
  for (const std::string dir : {"/c/conf.d", "/c/conf.d/", "/c/./conf.d"}) {
    EXPECT_EQ(routeFilesInDump(dump, dir, domains), want) << dir;
  }
  EXPECT_EQ(routeFilesInDump("", "/c/conf.d", domains), std::vector<bool>(domains.size(), false));
}

TEST(ProbeVhost, StatusAndTrimmedBodySnippet) {
  struct Case {
    const char* label;
    std::string reply;
    int status;
    std::string text;
  } cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n  hi\n ", 200, "hi"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope"},
      {"redirect is not followed",
       "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", 301, ""},
      {"body cut at 200 bytes before trimming",
       "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(60, ' ') +
           std::string(150, 'x') + std::string(190, 'y'),
       200, std::string(140, 'x')},
      {"body cut short by the peer",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\npartial", 502, "partial"},
  };
  for (const auto& c : cases) {
    OneShotServer srv(c.reply);
    VhostProbe p = probeVhost(srv.port(), "shop.example");
    EXPECT_EQ(p.status, c.status) << c.label;
    EXPECT_EQ(p.text, c.text) << c.label;
    EXPECT_NE(srv.head().find("\r\nHost: shop.example\r\n"), std::string::npos) << srv.head();
    EXPECT_TRUE(srv.head().starts_with("GET / HTTP/1.1\r\n")) << srv.head();
  }
}

TEST(ProbeVhost, FailedRequestGivesZeroAndTheReason) {
  const int port = support::freeLoopbackPort();
  VhostProbe p = probeVhost(port, "shop.example");
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.text.find(std::to_string(port)), std::string::npos) << p.text;
  EXPECT_EQ(probeVhost(70000, "shop.example").status, 0);
}

TEST(PutRoute, NewRouteThenReplacementsKeepPreviousContentAsVersions) {
  RouteEnv env;
  const std::string file = env.routeFile("shop.example");
  api::Reply r = env.put(route(" Shop.Example "));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"domain\":\"shop.example\",\"ok\":true,\"websocket\":false}\n");
  const std::string first = readFile(file);
  EXPECT_TRUE(first.starts_with("# Managed by zentrop-agent. Do not edit.\n")) << first;
  EXPECT_NE(first.find("server_name shop.example;"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), "{}");
  EXPECT_FALSE(fileExists(limitsFilePath(env.confDir())));
  EXPECT_EQ(env.nginx.countRuns("-s reload"), 1);

  api::Reply conf = env.call(&routes::Routes::routeConf, {{"domain", "SHOP.example"}});
  ASSERT_EQ(conf.status, 200);
  EXPECT_EQ(replyJson(conf), (base::Json{{"content", first}, {"domain", "shop.example"}}));

  // Steps of (request, versions afterwards): a version holds replaced
  // content, and only when the newest version differs from it.
  const base::Json second = with(route("shop.example"), {{"websocket", true}});
  struct Step {
    base::Json req;
    size_t versions;
  } steps[] = {{route("shop.example"), 1}, {route("shop.example"), 1}, {second, 1}, {second, 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_EQ(env.put(steps[i].req).status, 200) << i;
    EXPECT_EQ(versionNames(file).size(), steps[i].versions) << "after step " << i;
  }
  EXPECT_NE(readFile(file).find("proxy_set_header Upgrade"), std::string::npos);
}

TEST(PutRoute, DecodingAndValidationFailuresWriteNothing) {
  RouteEnv env;
  api::Request oversized;
  oversized.body = route("a.example").dump();
  oversized.bodyFailed = true;
  struct Case {
    const char* label;
    api::Reply reply;
    const char* error;
  } cases[] = {
      {"over the limit", env.server->routes().putRoute(oversized), "invalid JSON"},
      {"not JSON", env.call(&routes::Routes::putRoute, {}, "{\"domain\":"), "invalid JSON"},
      {"wrong type",
       env.call(&routes::Routes::putRoute, {}, "{\"domain\":\"a.example\",\"tls\":\"yes\"}"),
       "invalid JSON"},
      {"bad domain", env.put(route("a..example")), "invalid domain"},
      {"bad upstream", env.put(route("a.example", "1.2.3.4:80;")), "invalid upstream"},
      {"relative cert dir", env.put(with(route("a.example"), {{"tls", true}, {"cert_dir", "c"}})),
       "certificate directory must be absolute"},
      {"domain too long for its file names",
       env.put(route(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + "." + std::string(42, 'd') + ".example")),
       "invalid domain: a route's files can be named for at most 232 characters"},
      // A password that could never log in.
      {"password with a trailing blank",
       env.put(
           with(route("a.example"), {{"basic_auth_user", "u"}, {"basic_auth_password", "pw "}})),
       "invalid basic_auth_password: blanks at either end"},
      {"password with a leading tab",
       env.put(
           with(route("a.example"), {{"basic_auth_user", "u"}, {"basic_auth_password", "\tpw"}})),
       "invalid basic_auth_password: blanks at either end"},
      {"password with a NUL",
       env.put(with(route("a.example"),
                    {{"basic_auth_user", "u"}, {"basic_auth_password", std::string("p\0w", 3)}})),
       "invalid basic_auth_password: control character"},
      // Limits nginx's arithmetic cannot hold.
      {"rate of 2^61", env.put(with(route("a.example"), {{"rate_limit_rate", int64_t{1} << 61}})),
       "invalid rate_limit_rate: at most 100000"},
      {"rate just over", env.put(with(route("a.example"), {{"rate_limit_rate", 100001}})),
       "invalid rate_limit_rate: at most 100000"},
      {"burst of 18446744073709552",
       env.put(with(route("a.example"),
                    {{"rate_limit_rate", 1}, {"rate_limit_burst", 18446744073709552LL}})),
       "invalid rate_limit_burst: at most 1000000000"},
      {"connections over nginx's own limit",
       env.put(with(route("a.example"), {{"conn_limit_max", 65536}})),
       "invalid conn_limit_max: at most 65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 400) << c.label;
    EXPECT_EQ(replyJson(c.reply), (base::Json{{"error", c.error}})) << c.label;
  }
  EXPECT_FALSE(fileExists(env.routeFile("a.example")));
  EXPECT_TRUE(env.nginx.runs().empty());
}

// An upgrade: a-b.example's route file and the zone file as an earlier
// release wrote them, with zone names that a.b.example's would share. Any
// change moves the old route file to the new names, and both routes get
// limits of their own.
TEST(PutRoute, RouteFilesWithEarlierZoneNamesKeepLoading) {
  RouteEnv env;
  const base::Json limited = {{"rate_limit_rate", 5}, {"conn_limit_max", 2}};
  ASSERT_EQ(env.put(with(route("a-b.example"), limited)).status, 200);
  const std::string file = env.routeFile("a-b.example");
  const std::string current = readFile(file);
  const std::string legacy = legacyZoneKey("a-b.example");
  auto toLegacy = [&](std::string text) {
    for (size_t at; (at = text.find(zoneKey("a-b.example"))) != std::string::npos;) {
      text.replace(at, zoneKey("a-b.example").size(), legacy);
    }
    return text;
  };
  writeFile(file, toLegacy(current), 0640);
  const std::string zones = limitsFilePath(env.confDir());
  writeFile(zones, toLegacy(readFile(zones)), 0640);
  ASSERT_NE(readFile(file).find("zone=" + legacy + "_req"), std::string::npos);
  std::string out;
  ASSERT_TRUE(env.nginxAccepts(&out)) << out;

  // Any change: here another route without limits.
  api::Reply r = env.put(route("other.example"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(file), current);
  EXPECT_TRUE(env.nginxAccepts(&out)) << out;

  // The name the old file used is free for the domain that owns it now.
  r = env.put(with(route("a.b.example"), limited));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(readFile(env.routeFile("a.b.example")).find("zone=" + legacy + "_req"),
            std::string::npos);
  EXPECT_TRUE(env.nginxAccepts(&out)) << out;

  // A rollback to a version kept with the old names comes back with the new.
  writeFile(fsutil::VersionsDir(file) + "/20000101T000000.000-0000.conf", toLegacy(current), 0600);
  r = env.call(&routes::Routes::rollbackRoute,
               {{"domain", "a-b.example"}, {"name", "20000101T000000.000-0000.conf"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(file), current);
  EXPECT_TRUE(env.nginxAccepts(&out)) << out;
}

// A reader while a change waits for nginx's verdict sees the route in force,
// not the file under test: content, tag and versions.
TEST(PutRoute, ReadsDuringAChangeSeeTheRouteInForce) {
  RouteEnv env;
  ASSERT_EQ(env.put(route("a.example", "127.0.0.1:8081")).status, 200);
  ASSERT_EQ(env.put(route("a.example", "127.0.0.1:8082")).status, 200);
  api::Reply conf0 = env.call(&routes::Routes::routeConf, {{"domain", "a.example"}});
  api::Reply versions0 = env.call(&routes::Routes::routeVersions, {{"domain", "a.example"}});
  std::mutex mu;
  std::condition_variable cv;
  bool inTest = false, released = false;
  env.server->nginx().setChangeObserver([&](std::string_view step) {
    if (step != "test") {
      return;
    }
    std::unique_lock lock(mu);
    inTest = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  std::thread writer([&] { EXPECT_EQ(env.put(route("a.example", "127.0.0.1:8083")).status, 200); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inTest; });
  }
  ASSERT_NE(readFile(env.routeFile("a.example")).find("8083"), std::string::npos);
  api::Reply conf = env.call(&routes::Routes::routeConf, {{"domain", "a.example"}});
  api::Reply versions = env.call(&routes::Routes::routeVersions, {{"domain", "a.example"}});
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  writer.join();
  env.server->nginx().setChangeObserver(nullptr);
  EXPECT_EQ(conf.body, conf0.body);
  EXPECT_EQ(conf.headers, conf0.headers);
  EXPECT_EQ(versions.body, versions0.body);
  // Once the change took, readers see it.
  api::Reply after = env.call(&routes::Routes::routeConf, {{"domain", "a.example"}});
  EXPECT_NE(replyJson(after)["content"].get<std::string>().find("8083"), std::string::npos);
}

TEST(ServerNames, OtherFilesNamingADomain) {
  const std::string dump =
      "nginx: [warn] conflicting server name \"Taken.example\" on 0.0.0.0:80, ignored\n"
      "# configuration file /etc/nginx/nginx.conf:\nhttp { include conf.d/*.conf; }\n\n"
      "# configuration file /etc/nginx/conf.d/a.conf:\n"
      "server { server_name other.example TAKEN.example; } # server_name x.example\n\n"
      "# configuration file /etc/nginx/conf.d/b.conf:\n"
      "server { server_name \"taken.example\"; }\nserver { server_name taken.example.org; }\n\n"
      "# configuration file /etc/nginx/conf.d/zentrop-taken.example.conf:\n"
      "server { server_name taken.example; }\n";
  EXPECT_EQ(
      filesNamingServer(dump, "taken.example", "/etc/nginx/conf.d/zentrop-taken.example.conf"),
      (std::vector<std::string>{"/etc/nginx/conf.d/a.conf", "/etc/nginx/conf.d/b.conf"}));
  EXPECT_TRUE(filesNamingServer(dump, "x.example", "").empty()) << "a comment names nothing";
  EXPECT_TRUE(serverNameConflictWarned(dump, "taken.example"));
  EXPECT_FALSE(serverNameConflictWarned(dump, "other.example"));
}

// nginx picks a server block by name among those of one address and port:
// a block of the same name elsewhere is served beside the route and keeps
// nothing from it. The agent's own reading of the files (an assembled view,
// which holds no nginx warnings to go by) follows the same rule.
TEST(ServerNames, ShadowingFollowsNginxsListenSockets) {
  const std::string own = "/etc/nginx/conf.d/zentrop-d.example.conf";
  const std::string ownPlain = "server {\n    listen 80;\n    server_name d.example;\n}\n";
  const std::string ownTls =
      "server {\n    listen 80;\n    server_name d.example;\n    listen 443 ssl;\n}\n";
  struct Case {
    const char* label;
    std::string other;  // a.conf, read before the route
    std::string ownText;
    bool shadowed;
  } cases[] = {
      {"same port", "server { listen 80; server_name d.example; }", ownPlain, true},
      {"no listen is *:80", "server { server_name d.example; }", ownPlain, true},
      {"default_server does not matter",
       "server { listen *:80 default_server; server_name D.example; }", ownPlain, true},
      {"another port", "server { listen 8080; server_name d.example; }", ownPlain, false},
      {"a specific address", "server { listen 127.0.0.1:80; server_name d.example; }", ownPlain,
       false},
      {"IPv6 only", "server { listen [::]:80; server_name d.example; }", ownPlain, false},
      {"one of the route's two ports", "server { listen 443 ssl; server_name d.example; }", ownTls,
       true},
      {"another name on the same port", "server { listen 80; server_name e.example; }", ownPlain,
       false},
      {"the name in one block, the port in another",
       "server { listen 8080; server_name d.example; }\nserver { listen 80; server_name e.example; "
       "}",
       ownPlain, false},
  };
  for (const Case& c : cases) {
    const std::vector<nginx::DumpPart> parts = {
        {"/etc/nginx/nginx.conf", "http { include conf.d/*.conf; }", nullptr},
        {"/etc/nginx/conf.d/a.conf", c.other, nullptr},
        {own, c.ownText, nullptr},
        {"/etc/nginx/conf.d/zz.conf", "server { listen 80; server_name d.example; }", nullptr},
    };
    const nginx::DumpInfo view = nginx::assembleDump(parts);
    EXPECT_EQ(routeShadowedBy(view, "d.example", own, c.ownText),
              c.shadowed ? std::vector<std::string>{"/etc/nginx/conf.d/a.conf"}
                         : std::vector<std::string>{})
        << c.label;
  }
}

// A hand-written block that nginx reads first keeps the name: the route would
// not be served, so it is refused, by the dry run too, and nothing stays.
TEST(PutRoute, ShadowedByAnotherServerBlockIsRefused) {
  RouteEnv env;
  const std::string hand = env.confDir() + "/taken.conf";
  writeFile(hand, "server {\n    listen 80;\n    server_name taken.example;\n    return 204;\n}\n");
  api::Reply r = env.put(route("taken.example"));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(replyJson(r).value("error", ""),
            "nginx ignores the route: another server block is named taken.example in " + hand);
  EXPECT_FALSE(fileExists(env.routeFile("taken.example")));
  EXPECT_EQ(env.nginx.countRuns("-s reload"), 0);

  api::Request dry;
  dry.method = "PUT";
  dry.query = "dry_run=1";
  dry.body = route("taken.example").dump();
  const base::Json j = replyJson(env.server->routes().putRoute(dry));
  EXPECT_EQ(j.value("test_ok", true), false) << j.dump();
  EXPECT_NE(j.value("test_error", "").find(hand), std::string::npos) << j.dump();

  // A route nginx reads first is served: the other block is the one ignored.
  writeFile(env.confDir() + "/zz-late.conf",
            "server {\n    listen 80;\n    server_name first.example;\n    return 204;\n}\n");
  EXPECT_EQ(env.put(route("first.example")).status, 200);
}

// The longest domain a route takes is written in full; nginx's stock server
// name table is too small for it, and the refusal says what to raise.
TEST(PutRoute, LongestDomainIsWrittenAndNginxsLimitExplained) {
  RouteEnv env;
  const std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(32, 'd') + ".example";
  ASSERT_EQ(domain.size(), kMaxRouteDomain);
  ASSERT_EQ(env.put(route("short.example")).status, 200);
  api::Reply r = env.put(route(domain));
  ASSERT_EQ(r.status, 502) << r.body;
  const std::string error = replyJson(r).value("error", "");
  EXPECT_NE(error.find("could not build server_names_hash"), std::string::npos) << error;
  EXPECT_NE(error.find("set server_names_hash_bucket_size 128;"), std::string::npos) << error;
  EXPECT_EQ(error.find("too long ("), std::string::npos) << "no file name was too long: " << error;
  EXPECT_FALSE(fileExists(env.routeFile(domain)));
}

TEST(PutRoute, RejectedChangeRestoresRouteLimitStateAndZoneFile) {
  RouteEnv env;
  const std::string file = env.routeFile("a.example");
  ASSERT_EQ(
      env.put(with(route("a.example"), {{"rate_limit_rate", 10}, {"rate_limit_burst", 20}})).status,
      200);
  const std::string route0 = readFile(file);
  const std::string state0 = readFile(limitsStatePath(env.stateDir()));
  const std::string zone0 = readFile(limitsFilePath(env.confDir()));
  ASSERT_NE(zone0.find("zone=zentrop_a_example_req:10m rate=10r/s;"), std::string::npos) << zone0;

  // Drops the limits and names a port nginx refuses.
  api::Reply r = env.put(route("a.example", "127.0.0.1:99999"));
  EXPECT_EQ(r.status, 502);
  const std::string error = replyJson(r).value("error", "");
  EXPECT_TRUE(error.starts_with("nginx config rejected: ")) << error;
  EXPECT_NE(error.find("invalid port"), std::string::npos) << error;
  EXPECT_EQ(readFile(file), route0);
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), state0);
  EXPECT_EQ(readFile(limitsFilePath(env.confDir())), zone0);
  EXPECT_EQ(versionNames(file).size(), 0u) << "a change that did not take adds no version";
  std::string out;
  EXPECT_TRUE(env.nginxAccepts(&out)) << out;
  EXPECT_EQ(env.nginx.countRuns("-s reload"), 1);

  // A new route that nginx rejects leaves no file and no limit entry.
  r = env.put(with(route("b.example", "127.0.0.1:99999"), {{"conn_limit_max", 5}}));
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(fileExists(env.routeFile("b.example")));
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), state0);
  EXPECT_EQ(readFile(limitsFilePath(env.confDir())), zone0);
}

TEST(PutRoute, GeneratedPasswordIsShownOnceAndRemovedWhenTheWriteFails) {
  RouteEnv env;
  const std::string pwFile = env.stateDir() + "/basicauth/a.example.htpasswd";
  api::Reply r = env.put(with(route("a.example"), {{"basic_auth_user", " alice "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = replyJson(r);
  EXPECT_EQ(j.value("basic_auth_user", ""), "alice");
  EXPECT_TRUE(RE2::FullMatch(j.value("basic_auth_password", ""), "[0-9a-f]{16}")) << r.body;
  EXPECT_TRUE(r.body.starts_with("{\"basic_auth_password\":")) << r.body;
  const std::string pw = readFile(pwFile);
  EXPECT_TRUE(pw.starts_with("alice:$apr1$")) << pw;
  // nginx.conf names no user: the workers run in nginx's default group.
  struct stat st;
  ASSERT_EQ(::stat(pwFile.c_str(), &st), 0);
  if (struct group* g = ::getgrnam("nogroup")) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }

  r = env.put(with(route("a.example"), {{"basic_auth_user", "alice"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(replyJson(r).contains("basic_auth_password"));
  EXPECT_EQ(readFile(pwFile), pw);

  // Rejected by nginx: the password generated in that request goes again.
  const std::string bFile = env.stateDir() + "/basicauth/b.example.htpasswd";
  r = env.put(with(route("b.example", "127.0.0.1:99999"), {{"basic_auth_user", "bob"}}));
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(replyJson(r).contains("basic_auth_password")) << r.body;
  EXPECT_FALSE(fileExists(bFile));
}

TEST(PutRoute, FailedReloadKeepsTheTestedFileAndItsGeneratedPassword) {
  RouteEnv env;
  env.failReloads(true);
  api::Reply r = env.put(with(route("a.example"), {{"basic_auth_user", "alice"}}));
  EXPECT_EQ(r.status, 502);
  base::Json j = replyJson(r);
  const std::string error = j.value("error", "");
  EXPECT_TRUE(error.starts_with(env.binary() + ": exit status 1: nginx: [error] invalid PID"))
      << error;
  EXPECT_EQ(j.value("basic_auth_user", ""), "alice");
  const std::string password = j.value("basic_auth_password", "");
  ASSERT_EQ(password.size(), 16u) << r.body;
  EXPECT_TRUE(fileExists(env.routeFile("a.example")));
  const std::string pw = readFile(env.stateDir() + "/basicauth/a.example.htpasswd");
  ASSERT_TRUE(pw.starts_with("alice:$apr1$")) << pw;
  // The kept file verifies the password that was shown.
  const std::string hash = pw.substr(6, pw.size() - 7);
  EXPECT_EQ(apr1CryptWithSalt(password, hash.substr(6, 8)), hash);
}

TEST(PutRoute, ChinaOnlyNeedsTheListAndChangesNothingWithoutIt) {
  RouteEnv env;
  ASSERT_EQ(env.put(with(route("a.example"), {{"basic_auth_user", "alice"}})).status, 200);
  const std::string before = readFile(env.routeFile("a.example"));
  const std::string pw = readFile(env.stateDir() + "/basicauth/a.example.htpasswd");

  struct Case {
    const char* label;
    base::Json req;
  } cases[] = {
      {"existing route and password",
       with(route("a.example"),
            {{"china_only", true}, {"basic_auth_user", "alice"}, {"rate_limit_rate", 5}})},
      {"new route with a password to generate",
       with(route("b.example"), {{"china_only", true}, {"basic_auth_user", "bob"}})},
  };
  for (const auto& c : cases) {
    api::Reply r = env.put(c.req);
    EXPECT_EQ(r.status, 502) << c.label;
    EXPECT_EQ(replyJson(r), (base::Json{{"error", kChinaMessage}})) << c.label;
  }
  EXPECT_EQ(readFile(env.routeFile("a.example")), before);
  EXPECT_EQ(readFile(env.stateDir() + "/basicauth/a.example.htpasswd"), pw);
  EXPECT_FALSE(fileExists(env.stateDir() + "/basicauth/b.example.htpasswd"));
  EXPECT_FALSE(fileExists(env.routeFile("b.example")));
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), "{}");
}

TEST(PutRoute, CheckRequestKeysFollowTheVhostReply) {
  RouteEnv env;
  OneShotServer srv("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno route\n");
  api::Reply r = env.put(with(route("a.example"), {{"vhost_port", srv.port()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"domain\":\"a.example\",\"ok\":true,\"probe_body_snip\":\"no "
            "route\",\"probe_notfound\":true,"
            "\"probe_ok\":false,\"probe_status\":404,\"websocket\":false}\n");

  r = env.put(with(route("a.example"), {{"vhost_port", support::freeLoopbackPort()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = replyJson(r);
  EXPECT_EQ(j["probe_status"], 0);
  EXPECT_EQ(j["probe_ok"], false);
  EXPECT_EQ(j["probe_notfound"], false);
  EXPECT_FALSE(j.value("probe_body_snip", "").empty());
}

TEST(PutRoute, SweepRemovesManagedCopiesLoadedFromElsewhere) {
  RouteEnv env;
  const std::string other = env.nginx.path("other");
  env.nginx.writeNginxConf("    include " + env.confDir() + "/*.conf;\n    include " + other +
                           "/*.conf;\n");
  writeFile(other + "/zentrop-a.example.conf",
            std::string(kManagedMarker) + "server { listen 127.0.0.1:1; }\n");
  writeFile(other + "/zentrop-b.example.conf", "# mine\nserver { listen 127.0.0.1:1; }\n");
  writeFile(other + "/keep.conf", std::string(kManagedMarker));
  ASSERT_EQ(env.put(route("a.example")).status, 200);
  ASSERT_EQ(env.put(route("b.example")).status, 200);
  EXPECT_FALSE(fileExists(other + "/zentrop-a.example.conf"));
  EXPECT_TRUE(fileExists(other + "/zentrop-b.example.conf"));
  EXPECT_TRUE(fileExists(other + "/keep.conf"));
}

TEST(PutRoute, UnreadableLimitStateFailsWithoutTouchingIt) {
  RouteEnv env;
  const std::string state = limitsStatePath(env.stateDir());
  writeFile(state, "null", 0640);
  api::Reply r = env.put(route("a.example"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(replyJson(r).value("error", ""),
            "读取限流状态失败，已保留原文件: 限流状态文件内容为空对象: " + state);
  EXPECT_EQ(readFile(state), "null");
  EXPECT_FALSE(fileExists(env.routeFile("a.example")));

  r = env.call(&routes::Routes::deleteRoute, {{"domain", "a.example"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(readFile(state), "null");
}

TEST(PutRoute, MissingNginxIsRefusedBeforeAnythingElse) {
  RouteEnv env;
  auto s = env.serverWithoutNginx();
  ASSERT_NE(s, nullptr);
  api::Request req;
  req.body = route("a.example").dump();
  api::Reply r = s->routes().putRoute(req);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      replyJson(r).value("error", ""),
      "VPS 未安装 Nginx（或不在常见路径）：请先安装（apt install nginx / yum install nginx），"
      "或在「公网反代」页点「一键安装 Nginx」后再部署");
  EXPECT_FALSE(fileExists(env.routeFile("a.example")));
}

TEST(RouteListing, OneDumpPerListingAndOnlyRouteFiles) {
  RouteEnv env;
  EXPECT_EQ(env.call(&routes::Routes::list).body, "[]\n");
  EXPECT_EQ(env.server->routes().routeNames(), std::nullopt);

  for (const char* d : {"b.example", "a-b.example", "a.example"}) {
    ASSERT_EQ(env.put(with(route(d), {{"rate_limit_rate", 1}})).status, 200);
  }
  std::filesystem::create_directories(env.routeFile("dir.example"));
  // Only a.example stays included.
  env.nginx.writeNginxConf("    include " + env.confDir() + "/zentropagent-*.conf;\n    include " +
                           env.routeFile("a.example") + ";\n");
  env.nginx.clearRuns();
  api::Reply r = env.call(&routes::Routes::list);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "[{\"domain\":\"a-b.example\",\"drift\":null,\"file_exists\":true,\"loaded\":false,"
            "\"syntax_ok\":true},"
            "{\"domain\":\"a.example\",\"drift\":null,\"file_exists\":true,\"loaded\":true,"
            "\"syntax_ok\":true},"
            "{\"domain\":\"b.example\",\"drift\":null,\"file_exists\":true,\"loaded\":false,"
            "\"syntax_ok\":true}]\n");
  EXPECT_EQ(env.nginx.runs(), (std::vector<std::string>{"-T"}));
  EXPECT_EQ(env.server->routes().routeNames(),
            (std::vector<std::string>{"a-b.example", "a.example", "b.example"}));

  env.nginx.writeNginxConf("    broken;\n");
  base::Json items = replyJson(env.call(&routes::Routes::list));
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    EXPECT_EQ(item["syntax_ok"], false);
    EXPECT_EQ(item["loaded"], false);
  }
}

TEST(RouteListing, UnreadableDirectoryListsNothing) {
  RouteEnv env;
  std::filesystem::remove_all(env.confDir());
  EXPECT_EQ(env.call(&routes::Routes::list).body, "[]\n");
  EXPECT_EQ(env.server->routes().routeNames(), std::vector<std::string>{});
}

// A route file of the release before the challenge location gets it in the
// change it is given, as a PUT would write it: the old text kept as a
// version with the login and limits in force, so a rollback restores all.
// Other files and domains stay as they are.
TEST(ChallengeLocation, EarlierRouteFilesAreRewrittenAndVersioned) {
  RouteEnv env;
  const base::Json login = {
      {"basic_auth_user", "alice"}, {"basic_auth_password", "s3cret-pass"}, {"rate_limit_rate", 5}};
  ASSERT_EQ(env.put(with(route("old.example"), login)).status, 200);
  ASSERT_EQ(env.put(route("new.example")).status, 200);
  const std::string file = env.routeFile("old.example");
  const std::string current = readFile(file);
  const std::string challenge = current.substr(
      current.find("    location ^~ /.well-known/acme-challenge/"),
      current.find("    location / {") - current.find("    location ^~ /.well-known/"));
  std::string earlier = current;
  earlier.erase(earlier.find(challenge), challenge.size());
  writeFile(file, earlier, 0640);
  const std::string password = readFile(basicAuthFilePath(env.stateDir(), "old.example"));
  const std::string newer = readFile(env.routeFile("new.example"));

  {
    nginx::Change change(env.server->nginx());
    auto n = env.server->routes().addChallengeLocations(
        change, {"old.example", "new.example", "none.example"});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1u);
    ASSERT_TRUE(change.apply());
  }
  EXPECT_EQ(readFile(file), current);
  EXPECT_EQ(readFile(env.routeFile("new.example")), newer);
  EXPECT_TRUE(versionNames(env.routeFile("new.example")).empty());
  const std::vector<std::string> versions = versionNames(file);
  ASSERT_EQ(versions.size(), 1u);
  std::string out;
  EXPECT_TRUE(env.nginxAccepts(&out)) << out;

  // The login changes; the rollback brings back the earlier text and its
  // login.
  ASSERT_EQ(
      env.put(with(route("old.example"), with(login, {{"basic_auth_password", "other-pass"}})))
          .status,
      200);
  api::Reply r =
      env.call(&routes::Routes::rollbackRoute, {{"domain", "old.example"}, {"name", versions[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(file), earlier);
  EXPECT_EQ(readFile(basicAuthFilePath(env.stateDir(), "old.example")), password);
}

TEST(DeleteRoute, RemovesFileLimitsAndVersionsThenReloads) {
  RouteEnv env;
  const std::string file = env.routeFile("shop.example");
  ASSERT_EQ(env.put(with(route("shop.example"), {{"conn_limit_max", 3}})).status, 200);
  ASSERT_EQ(env.put(with(route("shop.example"), {{"conn_limit_max", 4}})).status, 200);
  ASSERT_EQ(env.put(with(route("keep.example"), {{"rate_limit_rate", 2}})).status, 200);
  ASSERT_EQ(versionNames(file).size(), 1u);
  env.nginx.clearRuns();

  api::Reply r = env.call(&routes::Routes::deleteRoute, {{"domain", "Shop.Example "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"domain\":\"shop.example\",\"ok\":true}\n");
  EXPECT_FALSE(fileExists(file));
  EXPECT_FALSE(fileExists(env.confDir() + "/.zentrop-shop.example.conf.versions"));
  EXPECT_EQ(readFile(limitsStatePath(env.stateDir())), "{\"keep.example\":{\"rate\":2}}");
  EXPECT_EQ(readFile(limitsFilePath(env.confDir())).find("shop"), std::string::npos);
  EXPECT_EQ(env.nginx.runs(), (std::vector<std::string>{"-T", "-s reload"}));

  struct Case {
    const char* label;
    const char* domain;
    int status;
    std::string body;
  } cases[] = {
      {"unknown route", "none.example", 200, "{\"domain\":\"none.example\",\"ok\":true}\n"},
      {"invalid domain", "a..b", 400, "{\"error\":\"invalid domain\"}\n"},
  };
  for (const auto& c : cases) {
    r = env.call(&routes::Routes::deleteRoute, {{"domain", c.domain}});
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
  }
  env.failReloads(true);
  r = env.call(&routes::Routes::deleteRoute, {{"domain", "keep.example"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(fileExists(env.routeFile("keep.example")));
}

TEST(RouteConf, InvalidAndMissingRoutes) {
  RouteEnv env;
  struct Case {
    const char* domain;
    int status;
    const char* error;
  } cases[] = {{"a..b", 400, "invalid domain"},
               {"localhost", 400, "invalid domain"},
               {"none.example", 404, "该域名尚未部署反代"}};
  for (const auto& c : cases) {
    api::Reply r = env.call(&routes::Routes::routeConf, {{"domain", c.domain}});
    EXPECT_EQ(r.status, c.status) << c.domain;
    EXPECT_EQ(replyJson(r), (base::Json{{"error", c.error}})) << c.domain;
  }
}

// A restart before detection finished: the managed directory is unknown, and
// a file of the route's name sits in the working directory. A read finds no
// route; a delete finds the directory as a write does.
TEST(UnknownManagedDirectory, ReadAndDeleteNeverUseABareFileName) {
  RouteEnv env(std::string(""));
  const std::string cwd = std::filesystem::current_path();
  const std::string work = env.tmp.sub("cwd");
  writeFile(work + "/zentrop-a.example.conf", "# Managed by zentrop-agent. Do not edit.\nbare\n");
  const std::string state = limitsStatePath(env.stateDir());
  writeFile(state, "{\"a.example\":{\"rate\":1}}", 0640);
  std::filesystem::current_path(work);
  api::Reply conf = env.call(&routes::Routes::routeConf, {{"domain", "a.example"}});
  api::Reply del = env.call(&routes::Routes::deleteRoute, {{"domain", "a.example"}});
  std::filesystem::current_path(cwd);

  EXPECT_EQ(conf.status, 404);
  EXPECT_EQ(replyJson(conf), (base::Json{{"error", "该域名尚未部署反代"}}));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(env.server->nginx().confDir().current(), env.confDir());
  EXPECT_TRUE(fileExists(work + "/zentrop-a.example.conf"));
  EXPECT_FALSE(fileExists(work + "/zentropagent-limits.conf"));
  EXPECT_EQ(readFile(state), "{}");
}

}  // namespace
}  // namespace agent
