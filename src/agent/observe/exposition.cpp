/*
 * Writes the Prometheus text format into one growing string. family emits the HELP and TYPE
 * header, sample emits one name{labels} value line, and histogram emits bucket lines followed by
 * _sum and _count. Label values and help texts go through one escaper and values through one
 * formatter, and both append straight into the output. Nothing here checks that family comes
 * before its samples.
 */
#include "agent/observe/exposition.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace agent::observe {

namespace {

// Appends value with \\, \" and \n escaped (\" only when quotes is set); runs
// without escapes go in whole.
void appendEscaped(std::string& out, std::string_view value, bool quotes) {
  // from marks the start of a run that needs no escaping; the run is flushed only at an escapable
  // character or at the end, so a"b with quotes becomes a, then \", then b.
  size_t from = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) {
      continue;
    }
    out.append(value.substr(from, i - from));
    out += '\\';
    out += c == '\n' ? 'n' : c;
    from = i + 1;
  }
  out.append(value.substr(from));
}

// formatValue without a temporary string.
void appendValue(std::string& out, double value) {
  // NaN and the infinities are spelled NaN, +Inf and -Inf here rather than left to fmt.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Whole numbers a double holds exactly print as integers, so counters
  // and timestamps in seconds never turn into exponent notation.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    // The 1e15 bound keeps the cast inside long long and below 2^53, where every integer is exact;
    // -0.0 also takes this path and prints as 0.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    out.append(buf, r.ptr);
    return;
  }
  // All other values take fmt's shortest form, such as 0.25 or 1765934000.5; format_to_n truncates
  // at 32 bytes instead of overrunning buf.
  auto r = fmt::format_to_n(buf, sizeof buf, "{}", value);
  out.append(buf, r.out);
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendEscaped(out, value, true);
  return out;
}

std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string formatValue(double value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::labels(const Labels& labels, std::string_view le) {
  // With neither labels nor le, no braces are written, so a bare name gives "name value".
  if (labels.empty() && le.empty()) {
    return;
  }
  out_ += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!first) {
      out_ += ',';
    }
    first = false;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_ += '"';
  }
  if (!le.empty()) {
    if (!first) {
      out_ += ',';
    }
    out_ += "le=\"";
    out_ += le;
    out_ += '"';
  }
  out_ += '}';
}

void Exposition::sample(std::string_view name, const Labels& ls, double value) {
  out_ += name;
  labels(ls);
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, const Labels& ls,
                           const base::Histogram::Snapshot& s) {
  // name_bucket{labels,le=" once; each bucket adds its bound and count.
  const size_t head = out_.size();
  out_ += name;
  out_ += "_bucket";
  labels(ls, "+Inf");
  out_.resize(out_.size() - 6);  // +Inf"}
  const std::string bucket = out_.substr(head);
  out_.resize(head);
  // counts has one more entry than bounds, the last being +Inf; counts are written as given, so
  // the cumulative totals come from the snapshot.
  for (size_t i = 0; i < s.counts.size(); ++i) {
    out_ += bucket;
    if (i < s.bounds.size()) {
      appendValue(out_, s.bounds[i]);
    } else {
      out_ += "+Inf";
    }
    out_ += "\"} ";
    appendValue(out_, static_cast<double>(s.counts[i]));
    out_ += '\n';
  }
  const std::string base(name);
  sample(base + "_sum", ls, s.sum);
  sample(base + "_count", ls, static_cast<double>(s.count));
}

}  // namespace agent::observe
