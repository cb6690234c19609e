/*
 * Drives Certs::put and Certs::list through a temporary App whose certificate store and nginx
 * directory lie in a scratch directory. Uploads are checked for the stored bytes, the lowered
 * domain, file and directory modes, each refusal's status and message, the 409 on a domain the
 * agent manages and the 502 on a failed directory. Listings are checked for their order by days
 * left, the fields of each record and of the reply, the warnings, and an absent or unreadable
 * store directory.
 */
#include "agent/certs/certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/app.h"
#include "base/json.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/temp_server.h"
#include "support/tls.h"

namespace agent {
namespace {

using namespace std::chrono;
using support::CertFiles;
using support::makeCert;
using support::readFile;
using support::TempDir;
using support::writeFile;

class CertsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = support::tempServerSettings(tmp_.path());
    // The nginx configuration directory is set inside the scratch directory, so the server needs
    // no detection and writes nothing outside it.
    settings.cfg.NginxConfDir = tmp_.sub("nginx");
    server_ = support::createTempServer(settings);
    ASSERT_TRUE(server_);
  }

  // Encodes body and calls put directly, bypassing routing and its body limit.
  api::Reply upload(const base::Json& body) {
    api::Request req;
    req.method = "POST";
    req.body = base::encodeJSON(body);
    return server_->certs().put(req);
  }

  // Every listing in these tests is expected to succeed; the body comes back parsed.
  base::Json list() {
    api::Reply r = server_->certs().list(api::Request{});
    EXPECT_EQ(r.status, 200) << r.body;
    return base::Json::parse(r.body);
  }

  TempDir tmp_;
  std::unique_ptr<App> server_;
};

TEST_F(CertsHandlerTest, UploadStoresBothTextsUnderTheLoweredDomain) {
  const std::string chain = "  chain text\n";
  const std::string key = "key text";
  mode_t umask = ::umask(0);  // the modes must not depend on the umask
  api::Reply r =
      upload({{"domain", " Shop.Example.COM "}, {"fullchain_pem", chain}, {"key_pem", key}});
  ::umask(umask);
  ASSERT_EQ(r.status, 200) << r.body;
  // The domain is trimmed and lowered before use, so " Shop.Example.COM " lands in
  // shop.example.com, while the chain keeps its leading spaces and newline exactly as sent.
  const std::string dir = tmp_.sub("certs/shop.example.com");
  EXPECT_EQ(r.body,
            "{\"directory\":\"" + dir + "\",\"domain\":\"shop.example.com\",\"ok\":true}\n");
  EXPECT_EQ(readFile(dir + "/fullchain.pem"), chain);
  EXPECT_EQ(readFile(dir + "/privkey.pem"), key);
  // 0700 and 0600 are the modes put passes to MkdirAll and to the writes; with the umask at zero
  // they show unmasked.
  EXPECT_EQ(support::fileMode(dir), 0700u);
  EXPECT_EQ(support::fileMode(dir + "/fullchain.pem"), 0600u);
  EXPECT_EQ(support::fileMode(dir + "/privkey.pem"), 0600u);

  // A re-upload replaces both files and keeps the directory's mode.
  ::chmod(dir.c_str(), 0750);
  // The second upload finds the directory already there, so MkdirAll leaves its 0750 mode alone.
  ASSERT_EQ(
      upload({{"domain", "shop.example.com"}, {"fullchain_pem", "c2"}, {"key_pem", "k2"}}).status,
      200);
  EXPECT_EQ(readFile(dir + "/fullchain.pem"), "c2");
  EXPECT_EQ(readFile(dir + "/privkey.pem"), "k2");
  EXPECT_EQ(support::fileMode(dir), 0750u);
}

TEST_F(CertsHandlerTest, UploadRefusals) {
  struct Case {
    const char* label;
    std::string body;
    bool bodyFailed;
    std::string want;
  } cases[] = {
      {"wildcard", R"({"domain":"*.example.com","fullchain_pem":"c","key_pem":"k"})", false,
       "domain and PEM values are required"},
      {"single label", R"({"domain":"localhost","fullchain_pem":"c","key_pem":"k"})", false,
       "domain and PEM values are required"},
      {"blank chain", R"({"domain":"a.example","fullchain_pem":" \n\t","key_pem":"k"})", false,
       "domain and PEM values are required"},
      {"missing key", R"({"domain":"a.example","fullchain_pem":"c"})", false,
       "domain and PEM values are required"},
      {"path in domain", R"({"domain":"../a.example","fullchain_pem":"c","key_pem":"k"})", false,
       "domain and PEM values are required"},
      {"wrong type", R"({"domain":"a.example","fullchain_pem":1,"key_pem":"k"})", false,
       "invalid JSON"},
      {"not JSON", "domain=a.example", false, "invalid JSON"},
      {"over the limit", R"({"domain":"a.example","fullchain_pem":"c","key_pem":"k"})", true,
       "invalid JSON"},
  };
  // Every case must fail with 400 before put creates anything: the wildcard, single label and path
  // cases fail validDomain, the blank and missing PEM fail the trimmed emptiness check, and a
  // wrong type, a non-JSON body or the bodyFailed flag fail decoding even when the JSON is well
  // formed.
  for (const auto& c : cases) {
    api::Request req;
    req.body = c.body;
    req.bodyFailed = c.bodyFailed;
    api::Reply r = server_->certs().put(req);
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.want + "\"}\n") << c.label;
  }
  // No refusal reaches MkdirAll, so the store directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.sub("certs")));
}

// The agent would renew over the upload at the next renewal: the domain is
// taken over explicitly, by ending its management first.
TEST_F(CertsHandlerTest, UploadOverAManagedDomainIsRefusedUntilManagementEnds) {
  // Marks the domain as managed, so acmeView_ returns a view for it and put answers 409 before
  // taking its lock or making the directory.
  server_->acme().want({"managed.example", {}, "ec256"});
  const base::Json body = {{"domain", "Managed.Example"}, {"fullchain_pem", "c"}, {"key_pem", "k"}};
  api::Reply r = upload(body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "{\"error\":\"certificate of managed.example is obtained and renewed by ACME: end "
            "that first with DELETE /api/v1/certs/managed.example/acme\"}\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.sub("certs/managed.example")));

  // Once management ends, the same body is stored like any other upload.
  ASSERT_TRUE(server_->acme().forget("managed.example"));
  r = upload(body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(tmp_.sub("certs/managed.example/fullchain.pem")), "c");
}

TEST_F(CertsHandlerTest, UploadWriteFailureIs502) {
  // A regular file where the domain directory should go makes MkdirAll fail; the 502 carries its
  // error message, which names the path.
  writeFile(tmp_.sub("certs/a.example"), "a file where the directory goes");
  api::Reply r = upload({{"domain", "a.example"}, {"fullchain_pem", "c"}, {"key_pem", "k"}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(base::contains(r.body, tmp_.sub("certs/a.example"))) << r.body;
}

TEST_F(CertsHandlerTest, ListingOrdersMostUrgentFirst) {
  const std::string dir = tmp_.sub("certs");
  struct Stored {
    std::string domain;
    int days;  // 0: not a certificate
  } stored[] = {{"a80.example", 80},
                {"b5.example", 5},
                {"c-unreadable.example", 0},
                {"d-expired.example", -1}};
  // makeCert with N days yields a days_left of N-1 in the listing, as the expected 79, 4 and -1
  // show; days 0 stores plain text instead.
  for (const auto& s : stored) {
    std::filesystem::create_directory(dir + "/" + s.domain);
    if (s.days != 0) {
      CertFiles f = makeCert(tmp_.path(), s.domain, s.days);
      writeFile(dir + "/" + s.domain + "/fullchain.pem", f.cert);
    } else {
      writeFile(dir + "/" + s.domain + "/fullchain.pem", "plain text");
    }
  }
  // Neither a regular file nor a symbolic link to a directory counts as a subdirectory, so neither
  // is listed; the empty directory is listed with a warning.
  writeFile(dir + "/stray-file.pem", "not listed");
  std::filesystem::create_directory_symlink(dir + "/a80.example", dir + "/link.example");
  std::filesystem::create_directory(dir + "/e-empty.example");

  // Sorted by days_left, then name order: -1, then the two zeros c-unreadable and e-empty in name
  // order, then 4 and 79.
  base::Json got = list();
  std::vector<std::pair<std::string, int64_t>> order;
  for (const auto& c : got["certs"]) {
    order.emplace_back(c["domain"].get<std::string>(), c["days_left"].get<int64_t>());
  }
  // The two unreadable ones share days_left 0 and keep name order.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{{"d-expired.example", -1},
                                                                 {"c-unreadable.example", 0},
                                                                 {"e-empty.example", 0},
                                                                 {"b5.example", 4},
                                                                 {"a80.example", 79}}));

  // Records list their fields in declaration order; not_after only when known;
  // "source" tells an upload from a certificate the agent obtains itself.
  base::Json expired = got["certs"][0];
  // The expired certificate still parses, so its record carries not_after and has all six fields.
  EXPECT_EQ(expired.size(), 6u);
  auto it = expired.begin();
  for (const char* key : {"domain", "cert_path", "key_path", "not_after", "days_left", "source"}) {
    EXPECT_EQ(it.key(), key);
    ++it;
  }
  EXPECT_EQ(expired["cert_path"], dir + "/d-expired.example/fullchain.pem");
  EXPECT_EQ(expired["key_path"], dir + "/d-expired.example/privkey.pem");
  // An unreadable chain leaves not_after out and days_left at 0.
  EXPECT_EQ(got["certs"][1].dump(),
            R"({"domain":"c-unreadable.example","cert_path":")" + dir +
                R"(/c-unreadable.example/fullchain.pem","key_path":")" + dir +
                R"(/c-unreadable.example/privkey.pem","days_left":0,"source":"upload"})");

  // Only c-unreadable and e-empty warn; the expired chain parses, so it gives no warning.
  EXPECT_EQ(got["warnings"],
            base::Json::array({"c-unreadable.example：不是有效的 PEM 证书",
                               "e-empty.example：open " + dir +
                                   "/e-empty.example/fullchain.pem: no such file or directory"}));
  auto key = got.begin();
  for (const char* k : {"certs", "checked_at", "dir", "warnings"}) {
    EXPECT_EQ(key.key(), k);
    ++key;
  }
}

TEST_F(CertsHandlerTest, ListingWithoutDirectoryIsEmpty) {
  // With the store directory absent, listSubdirectories fails with not-found, which list treats as
  // no domains and answers 200.
  std::filesystem::remove(tmp_.sub("certs"));
  api::Reply r = server_->certs().list(api::Request{});
  ASSERT_EQ(r.status, 200);
  base::Json got = base::Json::parse(r.body);
  const std::string checked = got["checked_at"];
  // 20 characters fits RFC 3339 in whole seconds with a Z suffix, YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(checked.size(), 20u);
  EXPECT_EQ(r.body, "{\"certs\":[],\"checked_at\":\"" + checked + "\",\"dir\":\"" +
                        tmp_.sub("certs") + "\",\"warnings\":[]}\n");
}

TEST_F(CertsHandlerTest, ListingErrorOtherThanMissingIs500) {
  std::filesystem::remove(tmp_.sub("certs"));
  // A regular file at the store path makes opendir fail with not a directory, which is neither
  // not-found nor a permission error, so list answers 500.
  writeFile(tmp_.sub("certs"), "a file, not a directory");
  api::Reply r = server_->certs().list(api::Request{});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"error\":\"读取证书目录失败：open " + tmp_.sub("certs") + ": not a directory\"}\n");
}

}  // namespace
}  // namespace agent
