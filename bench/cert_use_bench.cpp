// Whether nginx's configuration names a certificate pair, asked before each
// certificate install or upload, at 10,000 routes (TLS on half): a pair the
// last route names (found by name), and a pair nothing names (every name
// compared, then every loaded file's identity asked of the file system; the
// routes' pairs exist on disk, as on a host).
//
//   build/micro_bench --benchmark_filter=LoadsAnyOf
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/certs/cert_use.h"
#include "agent/nginx/dump.h"
#include "agent/routes/route_render.h"

namespace {

// `nginx -T` output of n route files whose pairs lie under certs, and the
// pairs themselves.
std::string seed(int n, const std::string& certs) {
  std::string text =
      "# configuration file /srv/nginx/nginx.conf:\n"
      "events {}\nhttp {\n    include /srv/nginx/conf.d/*.conf;\n}\n\n";
  const agent::BasicAuthStore passwords{"/var/lib/zentrop-agent", ""};
  for (int i = 0; i < n; ++i) {
    agent::RouteRequest r;
    r.Domain = "r" + std::to_string(i) + ".bench.test";
    r.Upstream = "127.0.0.1:8080";
    r.TLS = i % 2 == 0;
    const std::string dir = certs + "/" + r.Domain;
    if (r.TLS) {
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/fullchain.pem") << "chain";
      std::ofstream(dir + "/privkey.pem") << "key";
    }
    auto file = agent::nginxRoute(r, dir, passwords);
    if (!file) {
      return "";
    }
    text += "# configuration file /srv/nginx/conf.d/zentrop-" + r.Domain + ".conf:\n";
    text += *file + "\n";
  }
  return text;
}

void BM_LoadsAnyOf(benchmark::State& state) {
  char tmpl[] = "/tmp/cert-use-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string certs = std::string(tmpl) + "/certs";
  const int n = 10000;
  const agent::nginx::DumpInfo view = agent::nginx::parseDump(seed(n, certs));
  const bool named = state.range(0) == 1;
  const std::string dir = certs + (named ? "/r9998.bench.test" : "/new.bench.test");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/fullchain.pem") << "chain";
  const std::vector<std::string> pair = {dir + "/fullchain.pem", dir + "/privkey.pem"};
  bool loaded = false;
  for (auto _ : state) {
    loaded = agent::certs::loadsAnyOf(view, pair);
    benchmark::DoNotOptimize(loaded);
  }
  if (loaded != named) {
    state.SkipWithError("wrong answer");
  }
  state.counters["loaded_files"] = static_cast<double>(view.loadedFiles.size());
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_LoadsAnyOf)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
