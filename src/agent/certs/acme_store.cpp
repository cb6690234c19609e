#include "agent/certs/acme_store.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::certs {

AcmeStore::AcmeStore(std::string stateDir) : stateDir_(std::move(stateDir)) {}

std::string AcmeStore::recordPath(const std::string& domain) const {
  return base::pathJoin(stateDir_, "acme/certs/" + domain + ".json");
}

std::vector<AcmeRecord> AcmeStore::load() const {
  const std::string dir = base::pathJoin(stateDir_, "acme/certs");
  std::vector<AcmeRecord> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  while (d) {
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      break;
    }
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) {
      continue;
    }
    auto text = base::readFile(base::pathJoin(dir, std::string(name)));
    auto rec = text ? recordFromJson(*text) : base::Result<AcmeRecord>(base::fail(text.error()));
    if (!rec) {
      base::logLine("读取 ACME 证书状态失败: " + rec.error().message());
      continue;
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

void AcmeStore::save(const AcmeRecord& rec) const {
  const std::string path = recordPath(rec.domain);
  auto r = fsutil::MkdirAll(base::pathDir(path), 0700);
  if (r) {
    r = fsutil::atomicWrite(path, recordToJson(rec).dump() + "\n", 0600);
  }
  if (!r) {
    base::logLine("保存 ACME 证书状态失败: " + r.error().message());
  }
}

void AcmeStore::erase(const std::string& domain) const {
  if (::unlink(recordPath(domain).c_str()) != 0 && errno != ENOENT) {
    base::logLine("删除 ACME 证书状态失败: " +
                  base::errnoError("unlink", recordPath(domain), errno).message());
  }
}

}  // namespace agent::certs
