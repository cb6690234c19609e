#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// What a set of paths is on disk, down to the bytes, permission bits, owner
// and group of each entry, for tests that a change left everything exactly as
// it was.
namespace support {

// One line for path as it is now (not following a final symbolic link):
// "absent", or its kind, permission bits, owner and group (names where the
// host knows them), then the bytes of a regular file or the target of a link:
//   "file 0640 root:www-data\n<bytes>"
std::string describePath(const std::string& path);

// describePath of each path and, for a directory, of every entry under it
// (hidden ones included), keyed by path. An absent path is listed as
// "absent".
using PathStates = std::map<std::string, std::string>;
PathStates pathStates(const std::vector<std::string>& paths);

// Success when both hold the same paths in the same states; otherwise the
// failure lists every path that differs with both of its states. A directory
// that was absent before and is empty after holds no file and passes.
::testing::AssertionResult sameStates(const PathStates& before, const PathStates& after);

}  // namespace support
