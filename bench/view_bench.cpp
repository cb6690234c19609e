// The parsed view of nginx's configuration at 1,000 and 10,000 routes (TLS
// on half, limits and basic authentication on a tenth, as the route
// benchmark seeds them): the time of one parse, and what the view holds on
// the heap beside its text.
//
//   build/micro_bench --benchmark_filter=View
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "agent/nginx/dump.h"
#include "agent/routes/route_render.h"

namespace {

// `nginx -T` output of a main file and n route files.
std::string dumpOf(int n) {
  std::string text =
      "nginx: the configuration file /srv/nginx/nginx.conf syntax is ok\n"
      "nginx: configuration file /srv/nginx/nginx.conf test is successful\n"
      "# configuration file /srv/nginx/nginx.conf:\n"
      "user www-data;\npid /srv/nginx/nginx.pid;\nerror_log /srv/nginx/error.log;\n"
      "events {}\nhttp {\n    include /srv/nginx/conf.d/*.conf;\n}\n\n";
  const agent::BasicAuthStore passwords{"/var/lib/zentrop-agent", ""};
  for (int i = 0; i < n; ++i) {
    agent::RouteRequest r;
    r.Domain = "r" + std::to_string(i) + ".bench.test";
    r.Upstream = "127.0.0.1:" + std::to_string(10000 + i % 50000);
    r.TLS = i % 2 == 0;
    if (i % 10 == 0) {
      r.RateLimitRate = 10;
      r.RateLimitBurst = 20;
      r.ConnLimitMax = 50;
      r.BasicAuthUser = "u";
    }
    const std::string certDir = "/etc/zentrop-agent/certs/" + r.Domain;
    auto file = agent::nginxRoute(r, certDir, passwords);
    if (!file) {
      return "";
    }
    text += "# configuration file /srv/nginx/conf.d/zentropagent-" + r.Domain + ".conf:\n";
    text += *file;
    text += "\n";
  }
  return text;
}

size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_ViewParse(benchmark::State& state) {
  const std::string text = dumpOf(static_cast<int>(state.range(0)));
  if (text.empty()) {
    state.SkipWithError("a route did not render");
    return;
  }
  size_t held = 0;
  for (auto _ : state) {
    const size_t before = heapInUse();
    agent::nginx::DumpInfo view = agent::nginx::parseDump(text);
    held = heapInUse() - before;
    benchmark::DoNotOptimize(view);
  }
  state.counters["text_KiB"] = static_cast<double>(text.size()) / 1024;
  // Everything the view holds on the heap, its own copy of the text included.
  state.counters["view_KiB"] = static_cast<double>(held) / 1024;
  state.counters["view_per_text"] = static_cast<double>(held) / static_cast<double>(text.size());
}
BENCHMARK(BM_ViewParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
