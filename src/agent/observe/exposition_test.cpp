/*
 * Tests the exposition writer and two metric sources that feed it. Escaping and value formatting
 * are checked case by case, and then a whole exposition is compared byte for byte. HTTP statistics
 * are checked through the lines they write, and process statistics through the values they read.
 * The process test reads the running test binary's own statistics.
 */
#include "agent/observe/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/observe/http_stats.h"
#include "agent/observe/process_stats.h"

namespace agent::observe {
namespace {

TEST(Exposition, EscapesLabelValuesAndHelp) {
  // The help escaping leaves quotes alone while the value escaping escapes them; the UTF-8 case
  // shows that bytes above ASCII pass through unchanged.
  struct Case {
    const char* label;
    std::string in;
    std::string value;
    std::string help;
  } cases[] = {
      {"plain", "a.example", "a.example", "a.example"},
      {"backslash", R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"quote", R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"line feed", "a\nb", R"(a\nb)", R"(a\nb)"},
      {"all at once", "\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
      {"utf-8 kept", "证书", "证书", "证书"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.value) << c.label;
    EXPECT_EQ(escapeHelp(c.in), c.help) << c.label;
  }
}

TEST(Exposition, FormatsValues) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {0.25, "0.25"},
      {1765934000, "1765934000"},
      {1765934000.5, "1765934000.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatValue(c.in), c.out) << c.in;
  }
}

TEST(Exposition, WritesFamiliesSamplesAndHistograms) {
  // Bounds 0.1 and 1 give three buckets. The four values sum to 2.65 and cumulate to 2, 3 and 4:
  // 0.05 and 0.1 go in the first, 0.5 is added at 1, and 2.0 appears only in +Inf.
  base::Histogram h(std::vector<double>{0.1, 1});
  // On a bound counts in that bucket; above the last bound only in +Inf.
  for (double v : {0.05, 0.1, 0.5, 2.0}) {
    h.observe(v);
  }
  Exposition out;
  out.family("x_total", "counter", "Line one\nand \\ two.");
  // The route value keeps its braces because only backslash, quote and line feed are escaped.
  out.sample("x_total", {{"route", "/a/{domain}"}, {"q", "\"\n"}}, 7);
  // Empty labels give a bare "x_total 1" with no braces.
  out.sample("x_total", {}, 1);
  out.family("d_seconds", "histogram", "D.");
  out.histogram("d_seconds", {{"phase", "test"}}, h.snapshot());
  // An empty histogram with one bound still writes both bucket lines with zero counts, a _sum of 0
  // and a _count of 0, all without braces after the le label is gone.
  out.histogram("d_seconds", {}, base::Histogram(std::vector<double>{1}).snapshot());
  EXPECT_EQ(out.text(),
            "# HELP x_total Line one\\nand \\\\ two.\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"/a/{domain}\",q=\"\\\"\\n\"} 7\n"
            "x_total 1\n"
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{phase=\"test\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{phase=\"test\",le=\"1\"} 3\n"
            "d_seconds_bucket{phase=\"test\",le=\"+Inf\"} 4\n"
            "d_seconds_sum{phase=\"test\"} 2.65\n"
            "d_seconds_count{phase=\"test\"} 4\n"
            "d_seconds_bucket{le=\"1\"} 0\n"
            "d_seconds_bucket{le=\"+Inf\"} 0\n"
            "d_seconds_sum 0\n"
            "d_seconds_count 0\n");
}

TEST(HttpStats, KeepsLabelsBounded) {
  // The route label comes from the table's pattern, chosen by the row index passed to requestDone,
  // not from a request path.
  api::RouteTable table = {{"GET", "/api/v1/routes", 0, nullptr},
                           {"PUT", "/api/v1/routes", 0, nullptr},
                           {"GET", "/api/v1/routes/{domain}/conf", 0, nullptr}};
  HttpStats stats;
  stats.bindRoutes(table);
  const auto ms = std::chrono::milliseconds(2);
  stats.requestDone(0, "GET", 200, ms);
  // HEAD on the GET row keeps its own method label, so the method is not tied to the row.
  stats.requestDone(0, "HEAD", 200, ms);
  stats.requestDone(1, "PUT", 502, ms);
  stats.requestDone(2, "GET", 404, ms);
  // Two identical requests fall into one series with count 2.
  stats.requestDone(2, "GET", 404, ms);
  // No route, a method HTTP does not define, a frame refusal before the
  // method was known: all under "other".
  stats.requestDone(api::RequestObserver::kNoRoute, "BREW", 404, ms);
  stats.requestDone(api::RequestObserver::kNoRoute, "", 400, ms);
  Exposition out;
  stats.write(out);
  const std::string& t = out.text();
  // Each line is searched for on its own, which fixes these series but not their order. The
  // "other" bucket at le 0.0025 holds both 2 ms unrouted requests.
  for (const char* line : {
           "zentrop_agent_http_requests_total{route=\"/api/v1/"
           "routes\",method=\"GET\",code=\"200\"} 1\n",
           "zentrop_agent_http_requests_total{route=\"/api/v1/"
           "routes\",method=\"HEAD\",code=\"200\"} 1\n",
           "zentrop_agent_http_requests_total{route=\"/api/v1/"
           "routes\",method=\"PUT\",code=\"502\"} 1\n",
           "zentrop_agent_http_requests_total{route=\"/api/v1/routes/{domain}/"
           "conf\",method=\"GET\",code=\"404\"} 2\n",
           "zentrop_agent_http_requests_total{route=\"other\",method=\"other\",code=\"404\"} 1\n",
           "zentrop_agent_http_requests_total{route=\"other\",method=\"other\",code=\"400\"} 1\n",
           // The two rows of /api/v1/routes make one duration series.
           "zentrop_agent_http_request_duration_seconds_count{route=\"/api/v1/routes\"} 3\n",
           "zentrop_agent_http_request_duration_seconds_bucket{route=\"other\",le=\"0.0025\"} 2\n",
       }) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\nin:\n" << t;
  }
}

TEST(ProcessStats, ParsesResidentPages) {
  // The second statm field counts resident pages and is multiplied by the page size, 812 × 4096;
  // text with fewer fields, or none at all, gives nullopt.
  EXPECT_EQ(parseStatmResident("2911 812 600 1 0 300 0\n", 4096), 812u * 4096);
  EXPECT_EQ(parseStatmResident("2911\n", 4096), std::nullopt);
  EXPECT_EQ(parseStatmResident("", 4096), std::nullopt);
  ProcessStats self = readProcessStats();
  // readProcessStats reads the test process itself, so both fields are expected on this platform.
  ASSERT_TRUE(self.residentBytes && self.openFds);
  EXPECT_GT(*self.residentBytes, 0u);
  EXPECT_GE(*self.openFds, 3u);  // at least the standard three
}

}  // namespace
}  // namespace agent::observe
