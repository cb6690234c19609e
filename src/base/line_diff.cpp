#include "base/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace base {

namespace {

constexpr size_t kMaxPairs = size_t{4} << 20;

// Lines with their line feed, so that a last line without one differs from
// the same text with one.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

struct Op {
  char kind;  // ' ', '-' or '+'
  std::string_view line;
};

std::vector<Op> editScript(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<Op> ops;
  if ((n + 1) * (m + 1) > kMaxPairs) {
    for (auto l : a) ops.push_back({'-', l});
    for (auto l : b) ops.push_back({'+', l});
    return ops;
  }
  // lcs[i][j]: length of the longest common subsequence of a[i..] and b[j..].
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({' ', a[i++]});
      ++j;
    } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
      // Removals before additions within a change, as diff -u shows them.
      ops.push_back({'-', a[i++]});
    } else {
      ops.push_back({'+', b[j++]});
    }
  }
  return ops;
}

// "l,n" of a hunk header; diff leaves out ",1" and names the line before an
// empty range.
std::string range(size_t first, size_t count) {
  if (count == 1) {
    return std::to_string(first);
  }
  return std::to_string(count == 0 ? first - 1 : first) + "," + std::to_string(count);
}

}  // namespace

std::string unifiedDiff(std::string_view from, std::string_view to, std::string_view fromName,
                        std::string_view toName, int context) {
  if (from == to) {
    return "";
  }
  const std::vector<Op> ops = editScript(lines(from), lines(to));
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  std::string out;
  out.append("--- ").append(fromName).append("\n");
  out.append("+++ ").append(toName).append("\n");

  size_t aLine = 1, bLine = 1;  // line numbers at ops[k]
  size_t k = 0;
  while (k < ops.size()) {
    // Find the next change; stop when there is none.
    size_t first = k;
    size_t aAt = aLine, bAt = bLine;
    while (first < ops.size() && ops[first].kind == ' ') {
      ++first;
      ++aAt;
      ++bAt;
    }
    if (first == ops.size()) {
      break;
    }
    // Extend the hunk while the next change is within 2 * ctx unchanged lines.
    size_t last = first;  // last changed op of the hunk
    for (size_t p = first + 1, equal = 0; p < ops.size(); ++p) {
      if (ops[p].kind == ' ') {
        if (++equal > 2 * ctx) {
          break;
        }
      } else {
        last = p;
        equal = 0;
      }
    }
    const size_t lead = std::min(ctx, first - k);
    const size_t start = first - lead;
    const size_t end = std::min(ops.size(), last + 1 + ctx);
    size_t aCount = 0, bCount = 0;
    for (size_t p = start; p < end; ++p) {
      aCount += ops[p].kind != '+';
      bCount += ops[p].kind != '-';
    }
    out.append("@@ -").append(range(aAt - lead, aCount));
    out.append(" +").append(range(bAt - lead, bCount)).append(" @@\n");
    for (size_t p = start; p < end; ++p) {
      out.push_back(ops[p].kind);
      out.append(ops[p].line);
      if (ops[p].line.empty() || ops[p].line.back() != '\n') {
        out.append("\n\\ No newline at end of file\n");
      }
    }
    // Continue after the hunk with the line numbers there.
    for (size_t p = first; p < end; ++p) {
      aAt += ops[p].kind != '+';
      bAt += ops[p].kind != '-';
    }
    aLine = aAt;
    bLine = bAt;
    k = end;
  }
  return out;
}

}  // namespace base
