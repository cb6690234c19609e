/*
 * Checks loadsAnyOf against one parsed dump of nginx's configuration: names as written, relative
 * names, names with dots and double slashes, a name holding a variable, and files reached through
 * a symbolic link or sharing only a file name.
 */
#include "agent/certs/cert_use.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/nginx/dump.h"
#include "support/temp_dir.h"

namespace agent::certs {
namespace {

TEST(LoadsAnyOf, NamesAsNginxTakesThemAndOtherNamesOfTheSameFile) {
  support::TempDir tmp;
  const std::string real = tmp.sub("certs/a.example/fullchain.pem");
  support::writeFile(real, "chain");
  support::writeFile(tmp.sub("other/fullchain.pem"), "another chain");
  // link.pem points at real, so asking for real must match the ssl_certificate that names the
  // link, by device and inode.
  std::filesystem::create_symlink(real, tmp.sub("link.pem"));
  // The main file is /etc/nginx/nginx.conf, so the relative keys/b.example/privkey.pem resolves to
  // /etc/nginx/keys/b.example/privkey.pem, and /srv//certs/./c.example/../d.example/chain.pem
  // cleans to /srv/certs/d.example/chain.pem.
  const nginx::DumpInfo view = nginx::parseDump(
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http { include /etc/nginx/conf.d/*.conf; }\n\n"
      "# configuration file /etc/nginx/conf.d/hand.conf:\n"
      "server {\n"
      "    ssl_certificate /srv/certs/b.example/fullchain.pem;\n"
      "    ssl_certificate_key keys/b.example/privkey.pem;\n"
      "    ssl_trusted_certificate /srv//certs/./c.example/../d.example/chain.pem;\n"
      "    ssl_certificate /srv/certs/$ssl_server_name/fullchain.pem;\n"
      "}\n"
      "server { ssl_certificate " +
      tmp.sub("link.pem") + "; }\n");
  const struct {
    const char* label;
    std::vector<std::string> paths;
    bool loaded;
  } cases[] = {
      {"as written", {"/srv/certs/b.example/fullchain.pem"}, true},
      {"relative name from the main file's directory",
       {"/etc/nginx/keys/b.example/privkey.pem"},
       true},
      {"relative name elsewhere", {"/keys/b.example/privkey.pem"}, false},
      {"written with dots and double slashes", {"/srv/certs/d.example/chain.pem"}, true},
      {"one of two",
       {"/srv/certs/x.example/privkey.pem", "/srv/certs/b.example/fullchain.pem"},
       true},
      {"a name with a variable is loaded per handshake",
       {"/srv/certs/x.example/fullchain.pem"},
       false},
      {"through a link", {real}, true},
      {"the same file name elsewhere", {tmp.sub("other/fullchain.pem")}, false},
      {"absent", {tmp.sub("absent/fullchain.pem")}, false},
  };
  // Each result carries its label, so a mismatch shows which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(loadsAnyOf(view, c.paths), c.loaded) << c.label;
  }
}

}  // namespace
}  // namespace agent::certs
