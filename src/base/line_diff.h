#pragma once

#include <string>
#include <string_view>

namespace base {

// A unified diff (as `diff -u` writes it) of two texts, line by line, with
// `context` unchanged lines around each change: "--- fromName", "+++ toName",
// then "@@ -l,n +l,n @@" hunks. A last line without a line feed is followed
// by "\ No newline at end of file". "" when the texts are equal.
//
// Built on a longest common subsequence of lines, quadratic in time and
// space: meant for small texts such as one configuration file. Above a few
// million line pairs it gives up on the subsequence and shows the whole old
// text removed and the whole new text added.
std::string unifiedDiff(std::string_view from, std::string_view to, std::string_view fromName,
                        std::string_view toName, int context = 3);

}  // namespace base
