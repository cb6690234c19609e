/*
 * Serializes fetch requests and replies into the byte layout wire.h describes and parses them
 * back. Writer opens every frame body with a kind tag and kVersion, then appends fixed-width
 * little-endian integers and length-prefixed texts. Reader checks the same two bytes and consumes
 * fields in the order they were written, so each encode and decode pair must list its fields in
 * the same order. A short or wrong-kind input throws nothing: Reader turns every later read into
 * zero or an empty text, and the decoder rejects the frame once at the end through done().
 * frameHeader and frameLength handle the separate 4-byte length prefix.
 */
#include "fetch/wire.h"

#include <cstdint>
#include <optional>

namespace fetch::wire {

namespace {

// The first byte of a frame body; the distinct tags make decodeRequest refuse a reply and
// decodeReply a request.
constexpr char kRequestTag = 'Q';
constexpr char kReplyTag = 'R';
// The second byte of a frame body; a frame with any other value here is refused by Reader's
// constructor.
constexpr uint8_t kVersion = 1;

class Writer {
 public:
  explicit Writer(char tag) {
    out_.push_back(tag);
    u8(kVersion);
  }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
      out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what Writer wrote; every read fails once the input is exhausted, so
// a caller checks done() once at the end.
class Reader {
 public:
  // A frame under 2 bytes, or with another tag or version, starts with ok_ false and all input
  // dropped, so every read fails.
  Reader(std::string_view in, char tag) : in_(in) {
    ok_ = in_.size() >= 2 && in_[0] == tag && static_cast<uint8_t>(in_[1]) == kVersion;
    in_.remove_prefix(ok_ ? 2 : in_.size());
  }
  uint8_t u8() { return static_cast<uint8_t>(bytes(1).value_or("\0")[0]); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  std::string text() {
    const uint32_t n = u32();
    return std::string(bytes(n).value_or(""));
  }
  // True while every read has found its bytes.
  bool good() const { return ok_; }
  // True when every read found its bytes and nothing is left over.
  bool done() const { return ok_ && in_.empty(); }

 private:
  std::optional<std::string_view> bytes(size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return std::nullopt;
    }
    std::string_view b = in_.substr(0, n);
    in_.remove_prefix(n);
    return b;
  }
  uint64_t le(int n) {
    auto b = bytes(static_cast<size_t>(n));
    uint64_t v = 0;
    // When bytes() fails, b is empty and the loop never runs, so a short read yields 0.
    for (int i = 0; b && i < n; ++i) {
      v |= static_cast<uint64_t>(static_cast<uint8_t>((*b)[i])) << (8 * i);
    }
    return v;
  }

  std::string_view in_;
  bool ok_;
};

base::Error malformed(std::string_view what) {
  return base::Error::internal("download helper: malformed " + std::string(what));
}

}  // namespace

std::string encodeRequest(const Request& req) {
  Writer w(kRequestTag);
  w.text(req.method);
  w.text(req.url);
  w.u32(static_cast<uint32_t>(req.headers.size()));
  for (const std::string& h : req.headers) {
    w.text(h);
  }
  w.text(req.body);
  w.text(req.caFile);
  w.u64(static_cast<uint64_t>(req.timeout.count()));
  w.text(req.protocols);
  w.text(req.userAgent);
  w.u8(req.noProxy ? 1 : 0);
  w.u64(req.maxBody);
  return w.take();
}

base::Result<Request> decodeRequest(std::string_view frame) {
  Reader r(frame, kRequestTag);
  Request req;
  req.method = r.text();
  req.url = r.text();
  // A count beyond what the frame holds stops at the first short read.
  for (uint32_t n = r.u32(), i = 0; i < n && r.good(); ++i) {
    req.headers.push_back(r.text());
  }
  req.body = r.text();
  req.caFile = r.text();
  req.timeout = std::chrono::milliseconds(static_cast<int64_t>(r.u64()));
  req.protocols = r.text();
  req.userAgent = r.text();
  req.noProxy = r.u8() != 0;
  req.maxBody = static_cast<size_t>(r.u64());
  if (!r.done()) {
    return base::fail(malformed("request"));
  }
  return req;
}

std::string encodeReply(const base::Result<Response>& reply) {
  Writer w(kReplyTag);
  if (!reply) {
    w.u8(0);
    w.u8(static_cast<uint8_t>(reply.error().kind()));
    w.text(reply.error().message());
    return w.take();
  }
  w.u8(1);
  w.u64(static_cast<uint64_t>(reply->status));
  w.u32(static_cast<uint32_t>(reply->headers.size()));
  for (const auto& [name, value] : reply->headers) {
    w.text(name);
    w.text(value);
  }
  w.text(reply->body);
  return w.take();
}

base::Result<base::Result<Response>> decodeReply(std::string_view frame) {
  Reader r(frame, kReplyTag);
  // Byte 0 marks an error answer and any other value a response; a frame whose tag or version was
  // refused also reads 0 here and is then refused by done().
  if (r.u8() == 0) {
    const uint8_t kind = r.u8();
    std::string message = r.text();
    // Kinds above kConflict, the highest this build accepts, are refused rather than cast to an
    // unknown enumerator.
    if (!r.done() || kind > static_cast<uint8_t>(base::ErrorKind::kConflict)) {
      return base::fail(malformed("reply"));
    }
    return base::Result<Response>(
        base::fail(base::Error(static_cast<base::ErrorKind>(kind), std::move(message))));
  }
  Response res;
  res.status = static_cast<long>(r.u64());
  for (uint32_t n = r.u32(), i = 0; i < n && r.good(); ++i) {
    std::string name = r.text();
    std::string value = r.text();
    res.headers.emplace_back(std::move(name), std::move(value));
  }
  res.body = r.text();
  if (!r.done()) {
    return base::fail(malformed("reply"));
  }
  return base::Result<Response>(std::move(res));
}

std::string frameHeader(size_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // Only the low 32 bits of n are kept; n = 300 gives 2C 01 00 00.
    h[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return h;
}

size_t frameLength(const char header[4]) {
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<size_t>(static_cast<uint8_t>(header[i])) << (8 * i);
  }
  return n;
}

}  // namespace fetch::wire
