#include "agent/observe/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace agent::observe {

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // Whole numbers a double holds exactly print as integers, so counters
  // and timestamps in seconds never turn into exponent notation.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::labels(const Labels& labels, std::string_view le) {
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
    out_ += escapeLabelValue(l.value);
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
  out_ += formatValue(value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, const Labels& ls,
                           const base::Histogram::Snapshot& s) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.counts.size(); ++i) {
    out_ += bucket;
    labels(ls, i < s.bounds.size() ? formatValue(s.bounds[i]) : std::string("+Inf"));
    out_ += ' ';
    out_ += formatValue(static_cast<double>(s.counts[i]));
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", ls, s.sum);
  sample(std::string(name) + "_count", ls, static_cast<double>(s.count));
}

}  // namespace agent::observe
