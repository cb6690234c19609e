/*
 * Checks that the wire codec carries requests and replies across field by field, refuses damaged
 * or mismatched frames, and lays frame lengths out little-endian.
 */
#include "fetch/wire.h"

#include <gtest/gtest.h>

namespace fetch::wire {
namespace {

Request sampleRequest() {
  Request r;
  r.method = "POST";
  r.url = "https://ca.example/acme/new-order";
  r.headers = {"Content-Type: application/jose+json", "Accept: */*"};
  // Nine bytes with an embedded NUL and 0xff: texts are length-counted, so nothing after the NUL
  // may be lost.
  r.body = std::string("{\"a\":1}\0\xff", 9);
  r.caFile = "/etc/zentrop-agent/ca.pem";
  r.timeout = std::chrono::milliseconds(1234);
  r.protocols = "https";
  r.userAgent = "zentrop-agent";
  r.noProxy = true;
  r.maxBody = 77;
  return r;
}

TEST(FetchWire, RequestsCrossWhole) {
  const Request empty;
  // A default Request checks that empty texts, no headers and zero values cross as well.
  for (const Request& in : {sampleRequest(), empty}) {
    auto out = decodeRequest(encodeRequest(in));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->method, in.method);
    EXPECT_EQ(out->url, in.url);
    EXPECT_EQ(out->headers, in.headers);
    EXPECT_EQ(out->body, in.body);
    EXPECT_EQ(out->caFile, in.caFile);
    EXPECT_EQ(out->timeout, in.timeout);
    EXPECT_EQ(out->protocols, in.protocols);
    EXPECT_EQ(out->userAgent, in.userAgent);
    EXPECT_EQ(out->noProxy, in.noProxy);
    EXPECT_EQ(out->maxBody, in.maxBody);
  }
}

TEST(FetchWire, RepliesCrossWithTheirErrorKind) {
  Response res;
  res.status = 201;
  res.headers = {{"location", "https://ca.example/order/1"}, {"replay-nonce", "abc"}};
  res.body = std::string("-----BEGIN\0", 11);
  auto ok = decodeReply(encodeReply(res));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->status, 201);
  EXPECT_EQ((*ok)->headers, res.headers);
  EXPECT_EQ((*ok)->body, res.body);

  const base::Error errors[] = {base::Error::external("GET https://ca.example/dir: timed out"),
                                base::Error::internal("cannot load libzentrop-fetch.so"),
                                base::Error(base::ErrorKind::kConflict, "")};
  for (const base::Error& e : errors) {
    auto got = decodeReply(encodeReply(base::fail(e)));
    ASSERT_TRUE(got && !*got) << e.message();
    EXPECT_EQ(got->error().kind(), e.kind()) << e.message();
    EXPECT_EQ(got->error().message(), e.message());
  }
}

// Every frame cut short, grown by a byte, or of the other kind is refused.
TEST(FetchWire, DamagedFramesAreRefused) {
  const std::string req = encodeRequest(sampleRequest());
  Response res;
  res.headers = {{"a", "b"}};
  res.body = "body";
  const std::string rep = encodeReply(res);
  // Every prefix must fail, including lengths 0 and 1 that lack the tag and version; in the others
  // a later read runs out of bytes.
  for (size_t n = 0; n < req.size(); ++n) {
    EXPECT_FALSE(decodeRequest(req.substr(0, n))) << "request cut at " << n;
  }
  for (size_t n = 0; n < rep.size(); ++n) {
    EXPECT_FALSE(decodeReply(rep.substr(0, n))) << "reply cut at " << n;
  }
  // One extra byte leaves input after the last field, so done() is false.
  EXPECT_FALSE(decodeRequest(req + "x"));
  EXPECT_FALSE(decodeReply(rep + "x"));
  EXPECT_FALSE(decodeRequest(rep));
  EXPECT_FALSE(decodeReply(req));
  std::string otherVersion = req;
  // Byte 1 holds kVersion; any other value is refused before a field is read.
  otherVersion[1] = 9;
  EXPECT_FALSE(decodeRequest(otherVersion));
  // An error kind this build does not know.
  std::string unknownKind = encodeReply(base::fail(base::Error::internal("x")));
  // Byte 3 is the error kind: tag at 0, version at 1, the failure flag at 2.
  unknownKind[3] = 99;
  EXPECT_FALSE(decodeReply(unknownKind));
}

TEST(FetchWire, FrameLengthIsLittleEndian) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{kMaxFrame}, size_t{0xfffffffe}}) {
    const std::string h = frameHeader(n);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(frameLength(h.data()), n);
  }
  // 0x01020304 is stored lowest byte first, the order frameLength reads it back in.
  EXPECT_EQ(frameHeader(0x01020304), std::string("\x04\x03\x02\x01", 4));
}

}  // namespace
}  // namespace fetch::wire
