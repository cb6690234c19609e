/*
 * Checks unifiedDiff against expected output for equal texts, hunk splitting and merging, a
 * missing final line feed, and empty old or new texts.
 */
#include "base/line_diff.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Expected texts as GNU diff -u writes them for the same inputs.
TEST(UnifiedDiff, MatchesDiffU) {
  // In the two-hunks case, seven unchanged lines (d to j) separate the changes, more than twice
  // the context of 3, so two hunks appear. In the close-changes case only three unchanged lines
  // separate them, so there is one hunk. An empty text gives the range 0,0.
  struct Case {
    const char* label;
    std::string from, to, fromName, toName, want;
  } cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", "a", "b", ""},
      {"two hunks apart by more than twice the context", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n",
       "a\nb\nC\nd\ne\nf\ng\nh\ni\nj\nk\n", "a/f", "b/f",
       "--- a/f\n+++ b/f\n"
       "@@ -1,6 +1,6 @@\n a\n b\n-c\n+C\n d\n e\n f\n"
       "@@ -8,3 +8,4 @@\n h\n i\n j\n+k\n"},
      {"changes at both ends", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n",
       "A\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nM\n", "a", "b",
       "--- a\n+++ b\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n@@ -10,4 +10,4 @@\n j\n k\n "
       "l\n-m\n+M\n"},
      {"close changes share one hunk", "a\nb\nc\nd\ne\nf\ng\n", "a\nB\nc\nd\ne\nF\ng\n", "a", "b",
       "--- a\n+++ b\n@@ -1,7 +1,7 @@\n a\n-b\n+B\n c\n d\n e\n-f\n+F\n g\n"},
      {"missing last line feed", "x\ny", "x\ny\n", "a", "b",
       "--- a\n+++ b\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+y\n"},
      {"new file", "", "one\n", "/dev/null", "b", "--- /dev/null\n+++ b\n@@ -0,0 +1 @@\n+one\n"},
      {"emptied file", "one\ntwo\n", "", "a", "b", "--- a\n+++ b\n@@ -1,2 +0,0 @@\n-one\n-two\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unifiedDiff(c.from, c.to, c.fromName, c.toName), c.want) << c.label;
  }
}

}  // namespace
}  // namespace base
