/*
 * Tests the htpasswd module at three levels. APR1 hashes are compared with `openssl passwd -apr1`
 * for the same password and salt, and the worker-group parser and planBasicAuthSecret are checked
 * on fixed inputs in a temporary state directory. When running as root, directory group sharing is
 * checked with stat, and the BasicAuthNginx fixture starts a real nginx on a Unix socket with
 * www-data workers to show that a password file is readable to them only once its group is shared.
 */
#include "agent/routes/basic_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, which alive relies on for processes whose /proc
// entry is gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using support::TempDir;

struct StatInfo {
  unsigned mode;
  gid_t gid;
};
StatInfo statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking drops the file-type bits, so a mode compares directly with 0750.
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_gid};
}

const RE2& apr1Form() {
  static const RE2 re(R"(^\$apr1\$[./0-9A-Za-z]{8}\$[./0-9A-Za-z]{22}$)");
  return re;
}

// The salt of an APR1 hash, so a hash can be checked against a password.
std::string saltOf(const std::string& hash) { return hash.substr(6, 8); }

TEST(Apr1, MatchesOpenSSL) {
  struct Case {
    const char* label;
    std::string password;
    std::string salt;
  };
  // Lengths 16 and 17 sit on either side of the 16-byte alternate-piece boundary, 40 needs three
  // pieces, and the last two cases cover salts longer and shorter than 8.
  const Case cases[] = {
      {"empty password", "", "abcdefgh"},
      {"short", "secret", "Zz0./9aQ"},
      {"exactly 16 bytes", "0123456789abcdef", "saltsalt"},
      {"17 bytes", "0123456789abcdefg", "xY3.k/9a"},
      {"40 bytes, three alternate pieces", std::string(40, 'p'), "12345678"},
      {"non-ascii utf-8", "p\xc3\xa4sswort-\xe5\xaf\x86\xe7\xa0\x81", "uTf8SaLt"},
      {"10-character salt uses 8", "pw", "abcdefghij"},
      {"short salt", "pw", "ab"},
  };
  for (const Case& c : cases) {
    base::RunResult r = base::runProgram(
        {"openssl", "passwd", "-apr1", "-salt", c.salt, c.password}, {.mergeStderr = false});
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.cause();
    EXPECT_EQ(apr1CryptWithSalt(c.password, c.salt), base::trimSpace(r.output)) << c.label;
  }
  // Only the first 8 salt bytes appear before the second "$".
  EXPECT_EQ(apr1CryptWithSalt("pw", "abcdefghij").substr(0, 15), "$apr1$abcdefgh$");
}

TEST(Apr1, FreshSaltEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string h = apr1Crypt("same");
    EXPECT_TRUE(RE2::FullMatch(h, apr1Form())) << h;
    // Hashing again with the salt read back from a hash reproduces it.
    EXPECT_EQ(apr1CryptWithSalt("same", saltOf(h)), h);
    seen.insert(h);
  }
  // Twenty distinct hashes of one password mean twenty distinct salts.
  EXPECT_EQ(seen.size(), 20u);
  const std::string salt = apr1RandomSalt(64);
  EXPECT_EQ(salt.size(), 64u);
  EXPECT_EQ(salt.find_first_not_of(kApr1Alphabet), std::string::npos);
}

TEST(NginxWorkerGroup, FromDump) {
  struct Case {
    const char* label;
    const char* dump;
    const char* want;
  };
  const Case cases[] = {
      {"debian default config",
       "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
       "nginx: configuration file /etc/nginx/nginx.conf test is successful\n"
       "# configuration file /etc/nginx/nginx.conf:\n"
       "user www-data;\nworker_processes auto;\nevents {\n}\n",
       "www-data"},
      {"user and group", "user  nginx   web ;\n", "web"},
      {"quoted", "user \"www-data\";", "www-data"},
      {"no user directive", "worker_processes 1;\nevents {}\nhttp { server { listen 80; } }\n",
       "nogroup"},
      {"empty dump", "", "nogroup"},
      {"commented out", "#user nobody;\n  # user x y;\nevents {}\n", "nogroup"},
      {"trailing comment", "user www-data; # the workers\n", "www-data"},
      {"after other directives on one line", "pid /run/n.pid; user a b; events {}", "b"},
      {"nested user-like directive ignored",
       "http { server { user evil; } }\n# configuration file /x:\nuser www-data;\n", "www-data"},
      {"hash inside a word is not a comment", "user a#b;\n", "a#b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nginxWorkerGroup(c.dump), c.want) << c.label;
  }
}

TEST(BasicAuthFiles, PlanKeepsAndRegenerates) {
  TempDir tmp;
  const std::string stateDir = tmp.path() + "/state";
  const std::string path = basicAuthFilePath(stateDir, "shop.example");
  EXPECT_EQ(path, tmp.path() + "/state/basicauth/shop.example.htpasswd");

  auto made = planBasicAuthSecret(stateDir, "shop.example", "alice", "");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path, path);
  EXPECT_TRUE(RE2::FullMatch(made->generated, "[0-9a-f]{16}")) << made->generated;
  const std::string first = made->content;
  // "alice:" is 6 bytes, a hash with an 8-symbol salt is 37, plus the newline.
  ASSERT_EQ(first.size(), 6u + 37u + 1u) << first;
  EXPECT_TRUE(first.starts_with("alice:$apr1$") && first.ends_with("\n")) << first;
  const std::string hash = first.substr(6, 37);
  EXPECT_EQ(apr1CryptWithSalt(made->generated, saltOf(hash)), hash);
  EXPECT_FALSE(fs::exists(path)) << "planning writes nothing";

  // The same user keeps the file; another user gets a password of its own.
  fs::create_directories(base::pathDir(path));
  std::ofstream(path) << first;
  auto again = planBasicAuthSecret(stateDir, "shop.example", "alice", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generated, "");
  EXPECT_EQ(again->content, first);
  // "alic" is a prefix of the stored name and must not count as holding it.
  for (const char* other : {"bob", "bo", "alic"}) {
    auto p = planBasicAuthSecret(stateDir, "shop.example", other, "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->generated.size(), 16u) << other;
    EXPECT_TRUE(p->content.starts_with(std::string(other) + ":$apr1$")) << p->content;
  }
  // An emptied file holds no user, so even alice gets a new password.
  std::ofstream(path, std::ios::trunc).close();
  auto regenerated = planBasicAuthSecret(stateDir, "shop.example", "alice", "");
  ASSERT_TRUE(regenerated);
  EXPECT_EQ(regenerated->generated.size(), 16u);

  // A given password is hashed afresh every time, never generated.
  std::string hashes[2];
  for (std::string& h : hashes) {
    auto given = planBasicAuthSecret(stateDir, "shop.example", "u", "pass word");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->generated, "");
    ASSERT_TRUE(given->content.starts_with("u:") && given->content.ends_with("\n"))
        << given->content;
    // Strips "u:" in front and the newline behind, leaving the hash.
    h = given->content.substr(2, given->content.size() - 3);
    EXPECT_EQ(apr1CryptWithSalt("pass word", saltOf(h)), h);
  }
  EXPECT_NE(hashes[0], hashes[1]);
}

TEST(BasicAuthFiles, ReaderGroupOnDirectories) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's group needs root";
  }
  TempDir tmp;
  const BasicAuthStore unknown{tmp.path() + "/s1", "no-such-group-zentrop"};
  ASSERT_TRUE(shareBasicAuthDirs(unknown));
  // An unknown group leaves the directory with the group it was created with, root's group 0 here.
  EXPECT_EQ(statOf(unknown.stateDir + "/basicauth").gid, 0u);

  const BasicAuthStore store{tmp.path() + "/s2", "www-data"};
  // Assumes the host's www-data group has id 33, as on Debian.
  const gid_t wwwData = 33;
  ASSERT_TRUE(shareBasicAuthDirs(store));
  for (const std::string& path : {store.stateDir, store.stateDir + "/basicauth"}) {
    EXPECT_EQ(statOf(path).gid, wwwData) << path;
    EXPECT_EQ(statOf(path).mode, 0750u) << path;
  }
  // A path that cannot become a directory is the platform's error.
  std::ofstream(tmp.path() + "/blocked").close();
  // A regular file where stateDir should be makes directory creation fail.
  EXPECT_FALSE(shareBasicAuthDirs({tmp.path() + "/blocked", ""}));
}

// Running and not yet a zombie (this sandbox's init reaps slowly).
bool alive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  // The state letter follows the last ") ", since the command name in parentheses may itself hold
  // ") "; an empty read counts as not alive.
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Real nginx with its workers running as www-data, as Debian runs them,
// serving a basic-auth location from a password file of this module.
class BasicAuthNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/sbin/nginx", X_OK) != 0) {
      GTEST_SKIP() << "needs root and /usr/sbin/nginx";
    }
    ::chmod(tmp_.path().c_str(), 0755);  // workers must reach the state directory
    store_.stateDir = tmp_.path() + "/state";
    const std::string p = tmp_.path();
    // Static content: "return" would answer before the access phase.
    fs::create_directory(p + "/www");
    std::ofstream(p + "/www/index.html") << "in";
    ::chmod((p + "/www/index.html").c_str(), 0644);
    // The pid file, error log, temp paths and listening socket all sit in the temp directory, and
    // the one location requires basic auth against this domain's password file under stateDir.
    std::ofstream(p + "/nginx.conf")
        << "user www-data;\nworker_processes 1;\npid " << p << "/nginx.pid;\nerror_log " << p
        << "/error.log;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << p << "/cb;\n  proxy_temp_path " << p << "/px;\n"
        << "  fastcgi_temp_path " << p << "/fc;\n  uwsgi_temp_path " << p << "/uw;\n"
        << "  scgi_temp_path " << p << "/sc;\n  server {\n    listen unix:" << p << "/sock;\n"
        << "    location / {\n      auth_basic \"Zentrop Protected\";\n"
        << "      auth_basic_user_file " << basicAuthFilePath(store_.stateDir, "a.example")
        << ";\n      root " << p << "/www;\n    }\n  }\n}\n";
    base::RunResult r = base::runProgram({"/usr/sbin/nginx", "-p", p, "-c", p + "/nginx.conf"});
    ASSERT_TRUE(r.ok()) << r.cause() << ": " << r.output;
    started_ = true;
    // This `nginx -T` dump, status lines included, is what the test feeds to nginxWorkerGroup.
    dump_ = base::runProgram({"/usr/sbin/nginx", "-p", p, "-c", p + "/nginx.conf", "-T"}).output;
  }
  void TearDown() override {
    if (!started_) {
      return;
    }
    // Stop the master and wait for it, so the directory goes away after it.
    const pid_t master = std::atoi(readFile(tmp_.path() + "/nginx.pid").c_str());
    if (master > 0 && ::kill(master, SIGTERM) == 0) {
      // Polls up to 250 times 20 ms, about five seconds, until the master is gone or a zombie.
      for (int i = 0; i < 250 && alive(master); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // The status code nginx answers for GET / with the given credentials.
  int get(const std::string& userPass) {
    // Base64 takes 4 symbols per started 3 bytes, plus room for the NUL that EVP_EncodeBlock
    // writes; "alice:s3cret" (12 bytes) needs 16 symbols in a 17-byte buffer, and the resize drops
    // the NUL.
    std::string b64(4 * ((userPass.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(userPass.data()),
                                  static_cast<int>(userPass.size()));
    b64.resize(n);
    const std::string req =
        "GET / HTTP/1.0\r\nHost: a.example\r\nAuthorization: Basic " + b64 + "\r\n\r\n";
    // Up to 50 tries 20 ms apart, in case the socket does not accept yet.
    for (int attempt = 0; attempt < 50; ++attempt) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string sock = tmp_.path() + "/sock";
      // Copying at most one byte short of sun_path keeps the zeroed address NUL-terminated.
      sock.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      (void)::write(fd, req.data(), req.size());
      std::string reply(64, '\0');
      const ssize_t got = ::read(fd, reply.data(), reply.size());
      ::close(fd);
      // The three-digit status follows "HTTP/1.1 " at offset 9; a short or different reply gives
      // -1.
      if (got >= 12 && reply.starts_with("HTTP/1.1 ")) {
        return std::atoi(reply.c_str() + 9);
      }
      return -1;
    }
    return -1;
  }

  TempDir tmp_;
  BasicAuthStore store_;
  std::string dump_;
  bool started_ = false;
};

TEST_F(BasicAuthNginx, WorkersReadThePasswordFile) {
  // Without the workers' group the file is unreadable to them.
  const std::string path = basicAuthFilePath(store_.stateDir, "a.example");
  ASSERT_TRUE(fsutil::atomicWrite(path, basicAuthLine("alice", "s3cret"), 0640));
  // When the workers cannot open the user file nginx answers 500, not 401.
  EXPECT_EQ(get("alice:s3cret"), 500);

  store_.readerGroup = nginxWorkerGroup(dump_);
  EXPECT_EQ(store_.readerGroup, "www-data");
  ASSERT_TRUE(shareBasicAuthDirs(store_));
  // Rewritten with the owner unchanged and the www-data group, after the directories were shared,
  // so the workers can reach and read it.
  ASSERT_TRUE(fsutil::atomicWrite(path, basicAuthLine("alice", "s3cret"), 0640,
                                  {static_cast<uid_t>(-1), *base::lookupGroup("www-data")}));
  EXPECT_EQ(get("alice:s3cret"), 200);
  // A wrong password and an unknown user both get 401.
  EXPECT_EQ(get("alice:wrong"), 401);
  EXPECT_EQ(get("bob:s3cret"), 401);
}

}  // namespace
}  // namespace agent
