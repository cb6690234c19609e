/*
 * Tests the candidate tree from both ends: rewriteIncludes and restoreTreePaths against fixed
 * strings, and Candidate end to end against a private nginx prefix that Layout builds. Each
 * Candidate case makes its own Layout, lets the case change live files and the candidate, then
 * calls read, write and test in that order. Besides nginx's verdict and messages, the cases check
 * that no output names the tree's directory and that the prefix's files end as they began.
 */
#include "agent/nginx/candidate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/runner.h"
#include "support/nginx_prefix.h"
#include "support/temp_dir.h"
#include "support/tls.h"

namespace agent::nginx {
namespace {

using support::readFile;
using support::writeFile;

TEST(RewriteIncludes, OnlyIncludeArgumentsMoveIntoTheTree) {
  struct Case {
    const char* label;
    const char* text;
    const char* want;
    // The absolute include arguments expected, in the order their includes appear; empty when
    // nothing counts as an include.
    std::vector<std::string> patterns;
  } cases[] = {
      {"relative against the prefix, absolute as is",
       "include mime.types;\ninclude /etc/nginx/conf.d/*.conf;\n",
       "include \"/T/files/etc/nginx/mime.types\";\n"
       "include \"/T/files/etc/nginx/conf.d/*.conf\";\n",
       {"/etc/nginx/mime.types", "/etc/nginx/conf.d/*.conf"}},
      {"in any block, quoted, comments untouched",
       "http {\n  server { include 'snip pets/a.conf'; } # include no.conf;\n}\n",
       "http {\n  server { include \"/T/files/etc/nginx/snip pets/a.conf\"; } # include "
       "no.conf;\n}\n",
       {"/etc/nginx/snip pets/a.conf"}},
      {"an argument over two lines keeps the lines after it",
       "include\n  \"a\nb.conf\"\n;\nx;\n",
       "include\n  \"/T/files/etc/nginx/a\\nb.conf\"\n\n;\nx;\n",
       {"/etc/nginx/a\nb.conf"}},
      {"quotes and backslashes escaped",
       "include \"we\\\"ird\\\\dir/*.conf\";",
       "include \"/T/files/etc/nginx/we\\\"ird\\\\dir/*.conf\";",
       {"/etc/nginx/we\"ird\\dir/*.conf"}},
      {"the directive name quoted",
       "\"include\" x.conf;",
       "\"include\" \"/T/files/etc/nginx/x.conf\";",
       {"/etc/nginx/x.conf"}},
      {"not includes",
       "include a b;\ninclude x {}\nincluded y;\n# include z;\nset $v \"include w;\";\ninclude",
       "include a b;\ninclude x {}\nincluded y;\n# include z;\nset $v \"include w;\";\ninclude",
       {}},
  };
  // In the last case a three-word include, a block, "included", a comment, a quoted string and a
  // trailing include without ";" all leave the text as it was.
  for (const Case& c : cases) {
    // With prefix "/etc/nginx/" and root "/T/files", "include mime.types;" becomes include
    // "/T/files/etc/nginx/mime.types";: the relative argument joins the prefix, then goes behind
    // the root, quoted.
    RewrittenIncludes r = rewriteIncludes(c.text, "/etc/nginx/", "/T/files");
    EXPECT_EQ(r.text, c.want) << c.label;
    EXPECT_EQ(r.patterns, c.patterns) << c.label;
  }
}

TEST(RestoreTreePaths, NamesTheRealFiles) {
  const std::string root = "/tmp/zentrop-candidate-Ab12";
  struct Case {
    const char* label;
    std::string output;
    std::string want;
  } cases[] = {
      {"rejected in an included file",
       "nginx: [emerg] invalid port in upstream \"127.0.0.1:99999\" in " + root +
           "/files/etc/nginx/conf.d/zentrop-a.example.conf:12\n"
           "nginx: configuration file " +
           root + "/conf/nginx.conf test failed\n",
       "nginx: [emerg] invalid port in upstream \"127.0.0.1:99999\" in "
       "/etc/nginx/conf.d/zentrop-a.example.conf:12\n"
       "nginx: configuration file /etc/nginx/nginx.conf test failed\n"},
      {"accepted", "nginx: the configuration file " + root + "/conf/nginx.conf syntax is ok\n",
       "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"},
      {"a path relative to the prefix",
       "cannot load certificate \"" + root + "/conf/certs/a.pem\": BIO_new_file() failed in " +
           root + "/conf/nginx.conf:7",
       "cannot load certificate \"/etc/nginx/certs/a.pem\": BIO_new_file() failed in "
       "/etc/nginx/nginx.conf:7"},
      {"other paths stay", "open() \"" + root + "x/files/a\" " + root + "/other /etc/nginx/x",
       "open() \"" + root + "x/files/a\" " + root + "/other /etc/nginx/x"},
  };
  // In the last case "ROOTx/files/a" and "ROOT/other" start with the root but not with
  // "ROOT/files/" or "ROOT/conf/", so each is copied unchanged, and the real path is left alone.
  for (const Case& c : cases) {
    EXPECT_EQ(restoreTreePaths(c.output, root, "/etc/nginx/"), c.want) << c.label;
  }
}

// A configuration under a private prefix P that reaches its files every way
// nginx allows: the main file includes mime.types (relative), sites/*.conf
// (quoted wildcard), none/*.conf (no match) and P/conf*/wild.inc (wildcard
// directory); sites/a.conf includes the managed directory P/conf.d (relative,
// nested) and its server includes snippets/tls.conf, whose certificate paths
// are relative to P.
support::NginxOptions withoutPlaceholder() {
  support::NginxOptions o;
  o.defaultServerPort = -1;
  return o;
}

struct Layout {
  support::NginxPrefix nginx{withoutPlaceholder()};
  // Declared after nginx, so it is initialised from a prefix already constructed: members
  // initialise in declaration order.
  std::string p = nginx.dir();

  Layout() {
    // The words after "#" are a comment, so only four includes count; the last is absolute and has
    // its wildcard in the directory part, which conf.d matches.
    nginx.writeNginxConf(
        "    include mime.types; # include nowhere/*.conf;\n"
        "    include \"sites/*.conf\";\n"
        "    include none/*.conf;\n"
        "    include " +
        p + "/conf*/wild.inc;\n");
    // Holds no "include", so read() keeps it without rewriting; its commented "}" and quoted word
    // must reach nginx as written.
    put("mime.types",
        "types {\n    # text/plain txt; }\n    text/html html;\n    \"application/json\" "
        "json;\n}\n");
    put("sites/a.conf", "include conf.d/*.conf;\nserver {\n    listen 127.0.0.1:" +
                            std::to_string(support::freeLoopbackPort()) +
                            " ssl;\n    server_name a.test;\n    include snippets/tls.conf;\n}\n");
    // Relative certificate paths resolve against conf/ in the tree, whose link to the prefix's
    // certs makes them land on the real files.
    put("snippets/tls.conf", "ssl_certificate certs/a.crt;\nssl_certificate_key certs/a.key;\n");
    support::makeDirs(p + "/certs");
    support::makeCert(p + "/certs", "a");
  }
  void put(const std::string& rel, const std::string& content) const {
    // ASSERT_TRUE in a void helper ends only put on failure, not the calling test.
    ASSERT_TRUE(writeFile(p + "/" + rel, content)) << rel;
  }
  // Every file of the prefix but what nginx's test writes itself (logs,
  // temporary directories, an empty pid file) and the wrapper's record.
  std::map<std::string, std::string> files() const {
    auto tree = support::fileTree({p});
    std::erase_if(tree, [&](const auto& e) {
      return e.first.starts_with(p + "/logs") || e.first.starts_with(p + "/temp") ||
             e.first == p + "/runs.log" || e.first == p + "/nginx.pid";
    });
    return tree;
  }
};

TEST(Candidate, NginxTestsTheCandidateAndNamesRealFiles) {
  struct Case {
    const char* label;
    // Changes the live files and the candidate.
    std::function<void(Layout&, Candidate&)> setUp;
    bool ok;
    std::vector<std::string> has;  // "@" stands for the prefix
  } cases[] = {
      {"every kind of include, a new file in the managed directory",
       [](Layout&, Candidate& c) {
         c.set("zentrop-new.conf",
               "server {\n    listen 127.0.0.1:1;\n    server_name new.test;\n}\n");
       },
       true,
       {"the configuration file @/nginx.conf syntax is ok"}},
      {"a rejected candidate file is named with its line",
       [](Layout&, Candidate& c) {
         c.set("zentrop-bad.conf",
               "server {\n    listen 127.0.0.1:1;\n    proxy_pass http://x;\n}\n");
       },
       false,
       {"\"proxy_pass\" directive is not allowed here in @/conf.d/zentrop-bad.conf:3",
        "configuration file @/nginx.conf test failed"}},
      {"the candidate's version of a managed file, not the live one",
       [](Layout& l, Candidate& c) {
         l.put("conf.d/zentrop-old.conf", "broken;\n");
         c.set("zentrop-old.conf", "# fixed\n");
       },
       true,
       {}},
      {"a managed file the candidate removes",
       [](Layout& l, Candidate& c) {
         l.put("conf.d/zentrop-old.conf", "broken;\n");
         c.set("zentrop-old.conf", std::nullopt);
       },
       true,
       {}},
      {"a live file nginx rejects",
       [](Layout& l, Candidate&) { l.put("sites/stray.conf", "\n\nbroken;\n"); },
       false,
       {"unknown directive \"broken\" in @/sites/stray.conf:3"}},
      {"a hidden file reads as empty",
       [](Layout& l, Candidate& c) {
         l.put("sites/stray.conf", "\n\nbroken;\n");
         // Hidden, the stray file reads as empty, so its broken directive never reaches nginx.
         c.hide(l.p + "/sites/stray.conf");
       },
       true,
       {}},
      {"a wildcard directory reaches a new managed file",
       [](Layout&, Candidate& c) { c.set("wild.inc", "\nbroken;\n"); },
       false,
       {"unknown directive \"broken\" in @/conf.d/wild.inc:2"}},
      {"a missing file included by name",
       [](Layout&, Candidate& c) { c.set("zentrop-inc.conf", "\ninclude snippets/none.conf;\n"); },
       false,
       {"open() \"@/snippets/none.conf\" failed (2: No such file or directory) in "
        "@/conf.d/zentrop-inc.conf:2"}},
      {"a certificate path relative to the prefix",
       [](Layout&, Candidate& c) {
         // certs/none.crt resolves to conf/certs/none.crt in the tree, and the message is turned
         // back into the prefix's path.
         c.set("zentrop-tls.conf",
               "server {\n    listen 127.0.0.1:1;\n    ssl_certificate certs/none.crt;\n"
               "    ssl_certificate_key certs/a.key;\n}\n");
       },
       false,
       {"cannot load certificate \"@/certs/none.crt\""}},
  };
  for (const Case& c : cases) {
    // A fresh prefix per case, so no case sees files another wrote.
    Layout l;
    Candidate candidate(l.nginx.confPath(), l.nginx.confDir());
    c.setUp(l, candidate);
    // Taken after setUp, so only changes made during read, write and test would show.
    const auto before = l.files();
    ASSERT_TRUE(candidate.read()) << c.label;
    ASSERT_TRUE(candidate.write()) << c.label;
    base::RunResult r = candidate.test(base::systemRunner(), l.nginx.wrapper());
    EXPECT_EQ(r.ok(), c.ok) << c.label << ": " << r.cause() << ": " << r.output;
    for (std::string want : c.has) {
      // Replaces each "@" with the prefix until none is left.
      for (size_t at; (at = want.find('@')) != std::string::npos;) {
        want.replace(at, 1, l.p);
      }
      EXPECT_NE(r.output.find(want), std::string::npos) << c.label << ": " << r.output;
    }
    // A tree path that restoreTreePaths missed would show this directory name.
    EXPECT_EQ(r.output.find("zentrop-candidate-"), std::string::npos) << c.label << r.output;
    EXPECT_EQ(l.files(), before) << c.label;
  }
}

TEST(Candidate, TreeGoesWithTheObjectAndTheRealFilesStay) {
  Layout l;
  // A stand-in for nginx that notes the main file it is given.
  support::TempDir bin;
  // The script gets -t, -c and the main file's path as $1 to $3, and writes $3 to bin/main.
  writeFile(bin / "nginx", "#!/bin/sh\nprintf %s \"$3\" > '" + bin.sub("main") + "'\n", 0755);
  const auto before = l.files();
  std::string main;
  {
    Candidate candidate(l.nginx.confPath(), l.nginx.confDir());
    ASSERT_TRUE(candidate.read());
    ASSERT_TRUE(candidate.write());
    EXPECT_TRUE(candidate.test(base::systemRunner(), bin / "nginx").ok());
    main = readFile(bin / "main");
    EXPECT_TRUE(support::fileExists(main)) << main;
  }
  // Destroying the Candidate removed the tree, main file included.
  EXPECT_FALSE(support::fileExists(main)) << main;
  // The tree's links into the prefix went, not what they point to.
  EXPECT_EQ(l.files(), before);
}

// read() runs under the change lock and write() after it: nginx tests the
// files as they were read, whatever happens to them in between.
TEST(Candidate, TestsTheFilesAsRead) {
  struct Case {
    const char* label;
    std::function<void(Layout&)> before;  // before read()
    std::function<void(Layout&)> after;   // between read() and write()
    bool ok;
  } cases[] = {
      {"a file broken and a file added after the read",
       [](Layout& l) { l.put("conf.d/zentrop-a.conf", "# fine\n"); },
       [](Layout& l) {
         l.put("conf.d/zentrop-a.conf", "broken;\n");
         l.put("sites/stray.conf", "broken;\n");
       },
       true},
      {"a broken file mended after the read",
       [](Layout& l) { l.put("conf.d/zentrop-a.conf", "broken;\n"); },
       [](Layout& l) { l.put("conf.d/zentrop-a.conf", "# fine\n"); }, false},
  };
  for (const Case& c : cases) {
    Layout l;
    c.before(l);
    Candidate candidate(l.nginx.confPath(), l.nginx.confDir());
    candidate.set("zentrop-new.conf", "# new\n");
    ASSERT_TRUE(candidate.read()) << c.label;
    // Runs between read() and write(), where changes made once the lock is released would fall.
    c.after(l);
    ASSERT_TRUE(candidate.write()) << c.label;
    base::RunResult r = candidate.test(base::systemRunner(), l.nginx.wrapper());
    EXPECT_EQ(r.ok(), c.ok) << c.label << ": " << r.output;
  }
}

}  // namespace
}  // namespace agent::nginx
