// `nginx -T` output and ss output through every reader that parses them, and
// the same bytes as one configuration file.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/front/https_front.h"
#include "agent/host/logs.h"
#include "agent/nginx/candidate.h"
#include "agent/nginx/conf_tokens.h"
#include "agent/nginx/confdir.h"
#include "agent/nginx/dump.h"
#include "agent/routes/basic_auth.h"
#include "agent/routes/routes.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dump(reinterpret_cast<const char*>(data), size);
  (void)agent::nginxConfCandidates(dump);
  (void)agent::nginx::parseDump(std::string(dump));
  (void)agent::nginx::testedMainFile(dump);
  // A configuration file of any text: tokens and the candidate's rewrite.
  (void)agent::nginx::tokenizeConf(dump);
  (void)agent::nginx::rewriteIncludes(dump, "/etc/nginx/", "/tmp/t/files");
  (void)agent::nginx::restoreTreePaths(dump, "/tmp/t", "/etc/nginx/");
  (void)agent::strayRouteCopies(dump, "/etc/nginx/conf.d/zentrop-a.test.conf",
                                "zentrop-a.test.conf");
  (void)agent::routeFilesInDump(dump, "/etc/nginx/conf.d", {"a.test", "b.example.com"});
  (void)agent::logPathFromDump(dump, "access_log");
  (void)agent::logPathFromDump(dump, "error_log");
  (void)agent::nginxWorkerGroup(dump);
  (void)base::tailText(dump, 64);
  (void)agent::listenerHintFromOutput(dump, 443);
  return 0;
}
