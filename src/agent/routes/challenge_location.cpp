#include "agent/routes/routes.h"
#include "base/domain.h"
#include "base/file.h"
#include "base/text.h"

namespace agent::routes {

base::Result<size_t> Routes::addChallengeLocations(nginx::Change& change,
                                                   const std::vector<std::string>& domains) {
  auto dir = nginx_.confDir().resolve();
  if (!dir) {
    return base::fail(dir.error());
  }
  size_t rewritten = 0;
  for (const std::string& name : domains) {
    const std::string domain = base::normalizeDomain(name);
    if (!base::validDomain(domain)) {
      continue;
    }
    const std::string path = base::pathJoin(*dir, routeFileName(domain));
    auto current = base::readFileIfExists(path);
    if (!current) {
      return base::fail(current.error());
    }
    if (!*current) {
      continue;
    }
    std::optional<std::string> upgraded = withChallengeLocation(**current, stateDir_);
    if (!upgraded) {
      continue;
    }
    // The version keeps what was in force beside the old text, as a PUT's
    // does, so that a rollback brings the same route back.
    auto password = base::readFileIfExists(basicAuthFilePath(stateDir_, domain));
    if (!password) {
      return base::fail(password.error());
    }
    if (auto r = writeContent(path, *upgraded, change, limitEntryOf(stateDir_, domain), *password);
        !r) {
      return base::fail(r.error());
    }
    ++rewritten;
  }
  return rewritten;
}

}  // namespace agent::routes
