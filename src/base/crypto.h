#pragma once

#include <string>
#include <string_view>

namespace base {

// n bytes from the operating system's cryptographic random source. A host
// that cannot deliver random bytes ends the process: nothing in the agent can
// go on safely without them.
std::string randomBytes(size_t n);

// 64 lower-case hexadecimal characters encoding 32 random bytes.
std::string randomToken();

// Raw digests (32 and 16 bytes).
std::string sha256(std::string_view data);
std::string md5(std::string_view data);

// Constant-time comparison: false when the lengths differ; otherwise every
// byte is compared, so the time depends only on the length.
bool secureEqual(std::string_view got, std::string_view want);

}  // namespace base
