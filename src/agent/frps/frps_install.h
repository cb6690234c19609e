#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The pieces of frps installation that need no Server: release names,
// checksum files, downloads, the archive and the systemd unit.
namespace agent {

// The download-accelerator allow-list: the empty entry (download directly)
// and three https prefixes, each ending in "/".
const std::vector<std::string>& frpsDownloadProxies();

// The trimmed proxy when it equals an allow-list entry exactly, else nullopt.
std::optional<std::string> allowedFrpsProxy(std::string_view proxy);
// The same against the given accelerator prefixes (the empty entry, a direct
// download, is always allowed); an empty list means the built-in one.
std::optional<std::string> allowedFrpsProxy(std::string_view proxy,
                                            const std::vector<std::string>& prefixes);

// Whether text is a SHA-256 digest: exactly 64 hexadecimal digits, any case.
bool isSHA256Hex(std::string_view text);

// Trims, drops one leading "v" and checks digits.digits.digits (ASCII);
// nullopt when the rest does not have that form.
std::optional<std::string> normalizeFrpsVersion(std::string_view raw);

// The release archive's architecture name for a uname(2) machine name:
// x86_64 → amd64, aarch64 → arm64; "" for any other.
std::string frpsArchFor(std::string_view machine);
// uname(2) machine of this host.
std::string hostMachine();

// The release URL: proxy + base + "v" + version + "/".
std::string frpsReleaseURL(std::string_view proxy, std::string_view base, std::string_view version);

// The expected digest for asset in a checksum file: the first field of the
// first line whose second field, without one leading "*", equals asset.
std::optional<std::string> findChecksum(std::string_view text, std::string_view asset);

// One GET of a checksum file (30 s unless told, at most 1 MiB of body read,
// redirects followed). Errors: the network error's text, "HTTP %d" for a
// final status outside 200-299, "校验文件中未找到 %s" with the asset. When
// unreachable is given, it tells whether a failure came from the transport
// (no connection, TLS, the time limit) rather than from an answer.
base::Result<std::string> fetchChecksumFor(
    const std::string& url, const std::string& asset,
    std::chrono::milliseconds timeout = std::chrono::seconds(30), bool* unreachable = nullptr);

// Tries "frp_sha256_checksums.txt", then "frp_<version>_sha256sums.txt" under
// releaseURL. When both fail: "<second failure>（已尝试：<name1>、<name2>）".
base::Result<std::string> fetchChecksumForCandidates(const std::string& releaseURL,
                                                     const std::string& version,
                                                     const std::string& asset);

// Who vouched for the digest a release archive is checked against.
enum class FrpsDigestSource {
  kRequest,      // the installation request named it
  kOrigin,       // the checksum file of the release origin
  kAccelerator,  // the checksum file behind the download accelerator
};

struct FrpsDigest {
  std::string value;
  FrpsDigestSource source = FrpsDigestSource::kOrigin;
};

// The expected digest of asset. The checksum files (in the order of
// fetchChecksumForCandidates) are asked of the origin's release URL first,
// each with originTimeout. Only when the origin cannot be reached (its first
// file fails in transport, so nothing answered) and acceleratedURL is not
// empty are they asked through the accelerator (30 s each). An answer from
// the origin that gives no digest (an HTTP error, a file without the asset)
// is final. Errors: as fetchChecksumForCandidates, naming only the files
// tried at the origin; a failed fallback is "源站不可达，经加速代理获取: "
// followed by the accelerator's failure.
base::Result<FrpsDigest> fetchTrustedChecksum(const std::string& originURL,
                                              const std::string& acceleratedURL,
                                              const std::string& version, const std::string& asset,
                                              std::chrono::milliseconds originTimeout);

// The note of an installation reply that says who vouched for the archive.
std::string frpsDigestNote(FrpsDigestSource source);

// One GET into dest, created or truncated (0666 before the umask): 600 s for
// the whole exchange, at most 256 MiB copied, the rest ignored. Errors: the
// network error's text, "HTTP %d", or the write error.
base::Result<void> downloadToFile(const std::string& url, const std::string& dest);

// 64 lower-case hexadecimal digits of the file's SHA-256.
base::Result<std::string> fileSHA256(const std::string& path);

// Reads archivePath as a gzip-compressed tar and writes the first entry whose
// name, cleaned as a slash path and trimmed, equals member to dest with mode
// (atomically; at most 256 MiB of the entry). The entry's name is only
// compared, never used as a path. Errors: libarchive's text, "压缩包内未找到 %s"
// with member, or the write error.
base::Result<void> extractFile(const std::string& archivePath, const std::string& member,
                               const std::string& dest, unsigned mode);

// Whether the frps unit file must be (re)written, and the note saying why.
struct FrpsUnitDecision {
  bool write = false;
  std::string note;  // empty when the unit is kept
};
// Missing unit: write it. Existing unit whose first ExecStart= line names a
// program that cannot be examined: take it over. Anything else (unreadable
// unit, no ExecStart line, no program named, program exists): keep it.
FrpsUnitDecision decideFrpsUnit(const std::string& unitPath);

// The unit file the agent writes for binary and configPath.
std::string frpsUnitText(std::string_view binary, std::string_view configPath);

}  // namespace agent
