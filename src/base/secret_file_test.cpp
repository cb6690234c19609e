/*
 * Checks readSecretFile against mode, content and file-kind cases by matching error-message
 * fragments, and checks that dropFromEnvironment leaves the value nowhere in environ.
 */
#include "base/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace base {
namespace {

TEST(SecretFile, ReadOnlyWhenNoOtherUserCanReadIt) {
  support::TempDir dir;
  const std::string key = dir / "key";
  const struct {
    const char* label;
    std::string content;
    unsigned mode;
    std::string error;  // "" when read
  } cases[] = {
      {"owner only", "c2VjcmV0\n", 0600, ""},
      {"owner read only", "  c2VjcmV0  ", 0400, ""},
      {"group may read", "c2VjcmV0", 0640, "has mode 0640, which lets other users read it"},
      {"anyone may read", "c2VjcmV0", 0644, "chmod 600 " + key},
      {"others may write", "c2VjcmV0", 0602, "has mode 0602"},
      {"blank", " \n", 0600, "is empty"},
      {"too large", std::string(5000, 'k'), 0600, "larger than 4 KiB"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same key file with its own content and mode before reading it.
    ASSERT_TRUE(support::writeFile(key, c.content, c.mode)) << c.label;
    auto got = readSecretFile(key);
    if (c.error.empty()) {
      // Both successful cases must yield the same text, which shows that the newline and the
      // surrounding spaces were trimmed.
      EXPECT_EQ(got.value_or("?"), "c2VjcmV0") << c.label;
    } else {
      ASSERT_FALSE(got.has_value()) << c.label;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.label << ": " << got.error().message();
    }
  }

  ASSERT_TRUE(support::writeFile(key, "c2VjcmV0", 0600));
  // The link points at a valid owner-only file, so the link itself is the only cause of the
  // refusal.
  ASSERT_EQ(::symlink(key.c_str(), (dir / "link").c_str()), 0);
  auto link = readSecretFile(dir / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message().find("symbolic link"), std::string::npos);
  // A directory fails the regular-file check.
  EXPECT_FALSE(readSecretFile(dir.path()).has_value());
  auto missing = readSecretFile(dir / "none");
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps the kind reported by open rather than kInvalid.
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

TEST(SecretFile, DroppedVariableReachesNoChild) {
  ASSERT_EQ(::setenv("ZENTROP_TEST_SECRET", "c2VjcmV0", 1), 0);
  dropFromEnvironment("ZENTROP_TEST_SECRET");
  EXPECT_EQ(::getenv("ZENTROP_TEST_SECRET"), nullptr);
  // Scans the whole environment block, not just getenv, for the value.
  for (char** e = environ; *e != nullptr; ++e) {
    EXPECT_EQ(std::string(*e).find("c2VjcmV0"), std::string::npos) << *e;
  }
  dropFromEnvironment("ZENTROP_TEST_SECRET");  // absent: nothing happens
}

}  // namespace
}  // namespace base
