/*
 * Checks the dump parsing and its helpers against a shortened `nginx -T` capture and small
 * hand-made inputs. The tests cover which directives reach the merged view, the case-blind
 * per-name index with one entry per file, and an assembled view that reads like nginx's output and
 * stays the same when reassembled. They also cover the parsing of test output, error logs, /proc
 * stat text and file stamps. Only the Stamps test touches real files, in a temporary directory.
 */
#include "agent/nginx/dump.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/nginx/nginx.h"
#include "support/temp_dir.h"

namespace agent::nginx {
namespace {

// Captured from nginx 1.22.1 `nginx -T` (shortened).
constexpr const char* kDump =
    "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
    "nginx: configuration file /etc/nginx/nginx.conf test is successful\n"
    "# configuration file /etc/nginx/nginx.conf:\n"
    "user www-data adm;\n"
    "worker_processes auto;\n"
    "pid /run/nginx.pid;\n"
    "error_log /var/log/nginx/error.log warn;\n"
    "include /etc/nginx/modules-enabled/*.conf;\n"
    "events { worker_connections 768; }\n"
    "http {\n"
    "    include mime.types;\n"
    "    access_log /var/log/nginx/access.log;\n"
    "    error_log /var/log/nginx/http-error.log;\n"
    "    # pid /not/this.pid;\n"
    "    include /etc/nginx/conf.d/*.conf;\n"
    "}\n"
    "\n"
    "# configuration file /etc/nginx/mime.types:\n"
    "types { text/html html; }\n"
    "\n"
    "# configuration file /etc/nginx/conf.d/zentrop-a.example.conf:\n"
    "server {\n"
    "    listen 443 ssl;\n"
    "    server_name a.example \"www.a.example\";\n"
    "    ssl_certificate /certs/a/fullchain.pem;\n"
    "    ssl_certificate_key /certs/a/privkey.pem;\n"
    "    access_log /var/log/nginx/a.log combined;\n"
    "    access_log off;\n"
    "    pid /ignored/in/an/include.pid;\n"
    "}\n";

// The expected values follow the rules. user joins two arguments, and the http-level error_log and
// the commented and included pids are ignored. "access_log off" is left out, mime.types is
// resolved against /etc/nginx and adds no include directory, and the quoted server name loses its
// quotes.
TEST(ParseDump, ReadsTheMainContextFilesAndNames) {
  DumpInfo d = parseDump(kDump);
  EXPECT_EQ(d.files,
            (std::vector<std::string_view>{"/etc/nginx/nginx.conf", "/etc/nginx/mime.types",
                                           "/etc/nginx/conf.d/zentrop-a.example.conf"}));
  EXPECT_EQ(d.includes,
            (std::vector<std::string>{"/etc/nginx/modules-enabled/*.conf", "/etc/nginx/mime.types",
                                      "/etc/nginx/conf.d/*.conf"}));
  EXPECT_EQ(includeDirs(d.includes),
            (std::vector<std::string>{"/etc/nginx/modules-enabled", "/etc/nginx/conf.d"}));
  EXPECT_EQ(d.user, "www-data adm");
  EXPECT_EQ(d.pid, "/run/nginx.pid");
  EXPECT_EQ(d.errorLog, "/var/log/nginx/error.log");
  EXPECT_EQ(d.accessLogs,
            (std::vector<std::string_view>{"/var/log/nginx/access.log", "/var/log/nginx/a.log"}));
  EXPECT_EQ(d.serverNames, (std::vector<std::string_view>{"a.example", "www.a.example"}));
  EXPECT_EQ(d.loadedFiles,
            (std::vector<std::string_view>{"/certs/a/fullchain.pem", "/certs/a/privkey.pem"}));
  // The text is kept byte for byte, so bodies can be sliced from it by offset.
  EXPECT_EQ(d.text, kDump);
}

TEST(ParseDump, IndexesServerNamesByFile) {
  // b.conf names a.example twice, once with capitals, yet filesNaming lists part 3 only once. The
  // parts are 0 nginx.conf, 1 mime.types, 2 the first conf.d file and 3 b.conf.
  DumpInfo d = parseDump(std::string(kDump) +
                         "# configuration file /etc/nginx/conf.d/b.conf:\n"
                         "server { server_name A.Example b.example; }\n"
                         "server { server_name a.example; }\n");
  ASSERT_EQ(d.parts.size(), 4u);
  EXPECT_EQ(d.filesNaming("a.example"), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(d.filesNaming("A.EXAMPLE"), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(d.filesNaming("www.a.example"), (std::vector<size_t>{2}));
  EXPECT_EQ(d.filesNaming("b.example"), (std::vector<size_t>{3}));
  EXPECT_EQ(d.filesNaming("c.example"), (std::vector<size_t>{}));
  // A body keeps the newline before the blank line that closes its section, but not the blank
  // line's own newline.
  EXPECT_EQ(d.body(d.parts[1]), "types { text/html html; }\n");
  EXPECT_FALSE(d.assembled);
}

// The view the agent assembles from files reads as nginx's output of the
// same files would, and assembling it again from itself changes nothing.
TEST(AssembleDump, ReadsAsNginxOutputOfTheSameFiles) {
  const DumpInfo fromNginx = parseDump(kDump);
  std::vector<DumpPart> parts;
  // Facts are passed for mime.types only, so both the given and the parsed paths of assembleDump
  // are used.
  for (const DumpFile& f : fromNginx.parts) {
    // Facts given for one file, parsed for the others.
    parts.push_back(
        {f.path, fromNginx.body(f), f.path == "/etc/nginx/mime.types" ? &f.facts : nullptr});
  }
  const DumpInfo d = assembleDump(parts);
  EXPECT_TRUE(d.assembled);
  auto sameFacts = [&](const DumpInfo& v, const char* label) {
    EXPECT_EQ(v.files, fromNginx.files) << label;
    EXPECT_EQ(v.includes, fromNginx.includes) << label;
    EXPECT_EQ(v.user, fromNginx.user) << label;
    EXPECT_EQ(v.pid, fromNginx.pid) << label;
    EXPECT_EQ(v.errorLog, fromNginx.errorLog) << label;
    EXPECT_EQ(v.accessLogs, fromNginx.accessLogs) << label;
    EXPECT_EQ(v.serverNames, fromNginx.serverNames) << label;
    EXPECT_EQ(v.loadedFiles, fromNginx.loadedFiles) << label;
    EXPECT_EQ(v.serverFiles, fromNginx.serverFiles) << label;
  };
  sameFacts(d, "assembled");
  // Parsing the assembled text must agree as well, which ties assembleDump's layout to
  // dumpSections.
  sameFacts(parseDump(d.text), "its text parsed");
  std::vector<DumpPart> again;
  for (const DumpFile& f : d.parts) {
    again.push_back({f.path, d.body(f), &f.facts});
  }
  // Kept facts of the main file still give its main context.
  const DumpInfo kept = assembleDump(again);
  EXPECT_EQ(kept.text, d.text);
  sameFacts(kept, "assembled from kept facts");
  // A file without a final newline still ends its section.
  const DumpInfo bare = assembleDump({{"/a.conf", "user x;", nullptr}, {"/b.conf", "", nullptr}});
  EXPECT_EQ(bare.text,
            "# configuration file /a.conf:\nuser x;\n\n# configuration file /b.conf:\n\n");
  EXPECT_EQ(bare.user, "x");
}

// A file with nothing after its "# configuration file" line (an empty file
// last in the output) still has its place in the text.
TEST(ParseDump, EmptyFilesLieInTheText) {
  // The three texts cover a last header with no newline (the body lies at text.size()), one with a
  // newline, and two headers in a row.
  for (const char* text : {"# configuration file /a.conf:", "# configuration file /a.conf:\n",
                           "# configuration file /a.conf:\n# configuration file /b.conf:\n"}) {
    const DumpInfo d = parseDump(text);
    ASSERT_FALSE(d.parts.empty()) << text;
    for (const DumpFile& f : d.parts) {
      EXPECT_LE(f.begin + f.size, d.text.size()) << text;
      EXPECT_EQ(d.body(f), "") << text;
    }
  }
}

TEST(ParseDump, OutputWithoutFiles) {
  // With no header there are no parts, so mergeFacts reads no main context.
  DumpInfo d = parseDump("nginx: [emerg] unknown directive \"x\"\n");
  EXPECT_TRUE(d.files.empty());
  EXPECT_EQ(d.pid, "");
}

TEST(TestedMainFile, FromTheClosingLine) {
  struct Case {
    const char* label;
    const char* output;
    const char* want;
  } cases[] = {
      {"passed",
       "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
       "nginx: configuration file /etc/nginx/nginx.conf test is successful\n",
       "/etc/nginx/nginx.conf"},
      {"failed",
       "nginx: [emerg] unknown directive \"x\" in /etc/nginx/conf.d/a.conf:1\n"
       "nginx: configuration file /opt/my nginx/main.conf test failed\n",
       "/opt/my nginx/main.conf"},
      {"no closing line", "nginx: [alert] could not open error log file\n", ""},
      {"empty", "", ""},
  };
  // The failed case has a path with a space, which is taken whole; output whose lines end in
  // neither tail yields "".
  for (const Case& c : cases) {
    EXPECT_EQ(testedMainFile(c.output), c.want) << c.label;
  }
}

TEST(MasterComplaint, FirstEmergOrAlertOfThatProcess) {
  struct Case {
    const char* label;
    const char* log;
    std::string want;
  } cases[] = {
      {"bind failure",
       "2024/05/01 10:00:00 [notice] 41#41: signal process started\n"
       "2024/05/01 10:00:00 [emerg] 7#7: bind() to 0.0.0.0:443 failed (98: Address already in "
       "use)\n"
       "2024/05/01 10:00:01 [emerg] 7#7: still could not bind()\n",
       "bind() to 0.0.0.0:443 failed (98: Address already in use)"},
      {"alert", "2024/05/01 10:00:00 [alert] 7#7: could not open error log file\n",
       "could not open error log file"},
      {"a worker's alert",
       "2024/05/01 10:00:00 [alert] 8#8: 512 worker_connections are not enough\n", ""},
      {"a pid that begins the master's", "2024/05/01 10:00:00 [emerg] 77#77: x\n", ""},
      {"lesser levels", "2024/05/01 10:00:00 [error] 7#7: open() failed\n", ""},
      {"empty", "", ""},
  };
  // Pid 7 is the process asked about. Its second emerg is never reached, worker 8's alert and pid
  // 77 do not match the " 7#" tag, and [error] is not one of the levels looked for.
  for (const Case& c : cases) {
    EXPECT_EQ(masterComplaint(c.log, 7), c.want) << c.label;
  }
  std::string level;
  // level is filled only when a line matches, taken from that line's own bracketed level.
  masterComplaint(cases[0].log, 7, &level);
  EXPECT_EQ(level, "emerg");
  masterComplaint(cases[1].log, 7, &level);
  EXPECT_EQ(level, "alert");
}

TEST(ParseProcStat, ParentAndStartTime) {
  pid_t ppid = 0;
  unsigned long long start = 0;
  // The command name holds a space and a colon; fields are counted only after the last ')', so
  // 1200 is the parent and 98765 the 22nd field.
  ASSERT_TRUE(parseProcStat(
      "1234 (nginx: worker) S 1200 1200 1200 0 -1 4194624 50 0 0 0 0 0 0 0 20 0 1 0 98765 "
      "10000000 500 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n",
      &ppid, &start));
  EXPECT_EQ(ppid, 1200);
  EXPECT_EQ(start, 98765u);
  // Three fields after the name are fewer than twenty, so this fails; empty text fails because it
  // has no ')'.
  EXPECT_FALSE(parseProcStat("1234 (nginx) S 1", &ppid, &start));
  EXPECT_FALSE(parseProcStat("", &ppid, &start));
}

TEST(ParseBuildPaths, FromVersionOutput) {
  // The expected values are the --prefix, --pid-path and --error-log-path arguments, read past an
  // earlier quoted argument that holds a space.
  BuildPaths b = parseBuildPaths(
      "nginx version: nginx/1.22.1\nconfigure arguments: --with-cc-opt='-g -O2' "
      "--prefix=/usr/share/nginx --conf-path=/etc/nginx/nginx.conf "
      "--error-log-path=/var/log/nginx/error.log --pid-path=/run/nginx.pid --with-debug\n");
  EXPECT_EQ(b.prefix, "/usr/share/nginx");
  EXPECT_EQ(b.pid, "/run/nginx.pid");
  EXPECT_EQ(b.errorLog, "/var/log/nginx/error.log");
}

TEST(Stamps, ChangeOfContentIdentityOrPresence) {
  support::TempDir tmp;
  const std::string a = tmp.sub("a"), gone = tmp.sub("gone");
  // The missing path is stamped all zero, and the existing file with size 1.
  std::ofstream(a) << "x";
  std::vector<Stamp> stamps = stampAll({a, gone});
  EXPECT_TRUE(unchanged(stamps));
  // Appending one byte changes the size, so the stamps no longer hold.
  std::ofstream(a, std::ios::app) << "y";
  EXPECT_FALSE(unchanged(stamps));
  stamps = stampAll({a, gone});
  // Creating the missing file, even empty, gives it an inode, so the freshly taken stamps no
  // longer hold.
  std::ofstream(gone) << "";
  EXPECT_FALSE(unchanged(stamps));
}

}  // namespace
}  // namespace agent::nginx
