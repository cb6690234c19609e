/*
 * Keeps an ACME account key and account record for each directory URL under
 * stateDir/acme/accounts. Both files share a name made of the first 32 hex digits of the URL's
 * SHA-256, ending in .pem for the key and .json for the record. A missing key is generated and
 * stored on first load. Record reads, writes and deletes only log their failures and never fail
 * the caller.
 */
#include "agent/certs/acme_account.h"

#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent::certs {

namespace {

// The files of the directory at url share a name made from it.
std::string accountPath(const std::string& stateDir, const std::string& url, std::string_view ext) {
  // 32 hex digits are the first 16 bytes of the digest.
  return base::pathJoin(
      stateDir,
      "acme/accounts/" + base::hexLower(base::sha256(url)).substr(0, 32) + std::string(ext));
}

}  // namespace

// An existing key file is parsed and its error returned as it is; a new key is generated only when
// the file does not exist.
base::Result<acme::AccountKey> loadAccountKey(const std::string& stateDir, const std::string& url) {
  const std::string path = accountPath(stateDir, url, ".pem");
  auto text = base::readFileIfExists(path);
  if (!text) {
    return base::fail(text.error());
  }
  if (*text) {
    return acme::AccountKey::fromPem(**text);
  }
  auto key = acme::AccountKey::generate();
  if (!key) {
    return key;
  }
  auto pem = key->pem();
  if (!pem) {
    return base::fail(pem.error());
  }
  // The directory gets mode 0700 and the key 0600, written atomically so a half-written key never
  // stays in place.
  if (auto r = fsutil::MkdirAll(base::pathDir(path), 0700); !r) {
    return base::fail(r.error());
  }
  if (auto r = fsutil::atomicWrite(path, *pem, 0600); !r) {
    return base::fail(r.error());
  }
  return key;
}

// nullopt both when no record exists and when it cannot be read or parsed; only the second case is
// logged.
std::optional<AcmeAccount> loadAccount(const std::string& stateDir, const std::string& url) {
  const std::string path = accountPath(stateDir, url, ".json");
  auto text = base::readFileIfExists(path);
  if (text && !*text) {
    return std::nullopt;
  }
  try {
    if (!text) {
      // A read error is rethrown so that it takes the same logged path as a parse error.
      throw std::runtime_error(text.error().message());
    }
    auto j = base::SortedJson::parse(**text);
    // Only url and contact are read back; a missing or non-string field throws and gives nullopt.
    return AcmeAccount{j.at("url").get<std::string>(), j.at("contact").get<std::string>()};
  } catch (const std::exception& e) {
    base::logLine("读取 ACME 账户失败 " + path + ": " + e.what());
    return std::nullopt;
  }
}

void saveAccount(const std::string& stateDir, const std::string& url, const AcmeAccount& account) {
  const std::string path = accountPath(stateDir, url, ".json");
  // The directory URL is stored as well, though loadAccount does not read it.
  const base::SortedJson j{{"directory", url}, {"url", account.url}, {"contact", account.contact}};
  auto r = fsutil::MkdirAll(base::pathDir(path), 0700);
  if (r) {
    r = fsutil::atomicWrite(path, base::encodeJSON(j) + "\n", 0600);
  }
  if (!r) {
    base::logLine("保存 ACME 账户失败: " + r.error().message());
  }
}

void forgetAccount(const std::string& stateDir, const std::string& url) {
  const std::string path = accountPath(stateDir, url, ".json");
  // A record that is already gone is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    base::logLine("删除 ACME 账户记录失败: " + base::errnoError("unlink", path, errno).message());
  }
}

}  // namespace agent::certs
