#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/histogram.h"

// The Prometheus text exposition format, version 0.0.4: families announced
// by HELP and TYPE lines, then their samples, one per line.
namespace agent::observe {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::vector<Label>;

// Builds one exposition. Names are the caller's (constants of this program);
// label values and help texts may hold anything and are escaped here.
class Exposition {
 public:
  // Starts a family: its HELP and TYPE lines. type is "counter", "gauge" or
  // "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  // name{labels} value
  void sample(std::string_view name, const Labels& labels, double value);
  // The _bucket lines (cumulative, le ascending, ending with le="+Inf"), then
  // _sum and _count, each with labels in front of le.
  void histogram(std::string_view name, const Labels& labels,
                 const base::Histogram::Snapshot& snapshot);

  const std::string& text() const { return out_; }
  // The text, moved out; the exposition is empty afterwards.
  std::string take() { return std::move(out_); }
  void reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void labels(const Labels& labels, std::string_view le = {});

  std::string out_;
};

// A label value inside its quotes: backslash, double quote and line feed
// escaped as \\, \" and \n.
std::string escapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view text);
// A sample value: integers without a fraction, others in shortest form,
// "+Inf", "-Inf" and "NaN".
std::string formatValue(double value);

}  // namespace agent::observe
