#include "agent/api/request_id.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"

namespace agent::api {

namespace {

struct Key {
  uint64_t high;
  uint64_t low;
};

// Read once: the per-request cost is a counter increment and two mixes.
const Key& processKey() {
  static const Key key = [] {
    Key k;
    std::string bytes = base::randomBytes(sizeof k);
    std::memcpy(&k, bytes.data(), sizeof k);
    return k;
  }();
  return key;
}

std::atomic<uint64_t> counter{0};

// The splitmix64 finaliser: a bijection on 64-bit values, so distinct inputs
// give distinct outputs, and neighbouring counters look unrelated.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

void appendHex(char* out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kDigits[v & 0xf];
    v >>= 4;
  }
}

}  // namespace

bool saneRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) {
    return false;
  }
  for (unsigned char c : id) {
    if (c < 0x21 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

std::string newRequestId() {
  const Key& key = processKey();
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string out(32, '0');
  appendHex(out.data(), mix(n + key.high));
  // Adding a constant is a bijection too: the low half alone never repeats
  // within 2^64 ids.
  appendHex(out.data() + 16, mix(n + key.low));
  return out;
}

std::string requestIdFor(size_t fieldCount, std::string_view first) {
  if (fieldCount == 1 && saneRequestId(first)) {
    return std::string(first);
  }
  return newRequestId();
}

}  // namespace agent::api
