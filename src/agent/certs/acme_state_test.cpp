/*
 * Drives advance() through a table of single events, each applied at kNow to a fresh record built
 * by inState, and checks the resulting state, replaces and failure count. It then checks that
 * state names survive stateName/parseState and a record's JSON round trip, and that an unknown
 * stored state still yields a usable record. Records are built by parsing JSON, because state_ and
 * replaces_ are private and recordFromJson is the other way to set them.
 */
#include "agent/certs/acme_state.h"

#include <gtest/gtest.h>

#include "agent/certs/acme_schedule.h"

namespace agent::certs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
namespace ev = acme_event;

const Seconds kNow{seconds(1800000000)};
const std::string kId = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE";

// A record in state with a certificate valid until notAfter, whose renewal
// names kId (when it is not valid).
AcmeRecord inState(AcmeState state, Seconds notAfter) {
  AcmeRecord r;
  r.domain = "shop.example";
  r.notAfter = notAfter;
  // Every record starts with failures 1, so a case expecting 1 shows the event left the count
  // alone, 0 shows it was reset, and 2 shows it counted a failure.
  const std::string text =
      "{\"domain\":\"shop.example\",\"alt_names\":[],\"key_type\":\"ec256\","
      "\"directory\":\"https://ca/dir\",\"state\":\"" +
      std::string(stateName(state)) +
      "\",\"not_after\":" + std::to_string(notAfter.time_since_epoch().count()) +
      ",\"renew_after\":0,\"last_attempt\":0,\"next_attempt\":0,"
      "\"last_error\":\"\",\"failures\":1,\"replaces\":\"" +
      (state == AcmeState::kValid ? "" : kId) + "\"}";
  return recordFromJson(text).value();
}

TEST(AcmeState, EventsMoveTheStateAndReplaces) {
  // valid is a day after kNow and expired an hour before it, the two sides of the notAfter > now
  // test that decides between kRenewing and kFailed or kPending.
  const Seconds valid = kNow + hours(24);
  const Seconds expired = kNow - hours(1);
  // A Window sets replaces to its certId, even an empty one, unless the record is valid; Started
  // keeps replaces on a retry from kRenewing and clears it only when leaving kValid.
  const struct {
    const char* label;
    AcmeState from;
    Seconds notAfter;
    AcmeEvent event;
    AcmeState want;
    std::string replaces;
    int failures;
  } cases[] = {
      {"asked with one in place", AcmeState::kValid, valid, ev::Asked{"https://ca/dir"},
       AcmeState::kRenewing, "", 0},
      {"asked with none in place", AcmeState::kFailed, expired, ev::Asked{"https://ca/dir"},
       AcmeState::kPending, "", 0},
      {"renewal starts", AcmeState::kValid, valid, ev::Started{}, AcmeState::kRenewing, "", 1},
      {"a retry keeps what it replaces", AcmeState::kRenewing, valid, ev::Started{},
       AcmeState::kRenewing, kId, 1},
      {"window answered before an order", AcmeState::kRenewing, valid,
       ev::Window{kNow, kNow, "other.id"}, AcmeState::kRenewing, "other.id", 1},
      {"window unanswered before an order", AcmeState::kRenewing, valid, ev::Window{kNow, kNow, ""},
       AcmeState::kRenewing, "", 1},
      {"window of a valid certificate", AcmeState::kValid, valid,
       ev::Window{kNow, kNow, "other.id"}, AcmeState::kValid, "", 1},
      {"put off", AcmeState::kRenewing, valid, ev::PutOff{}, AcmeState::kValid, "", 1},
      {"issued", AcmeState::kRenewing, valid, ev::Issued{valid + hours(90 * 24), valid, "d"},
       AcmeState::kValid, "", 0},
      {"failed, still valid", AcmeState::kRenewing, valid, ev::Failed{"e", kNow},
       AcmeState::kRenewing, kId, 2},
      {"failed, expired", AcmeState::kRenewing, expired, ev::Failed{"e", kNow}, AcmeState::kFailed,
       kId, 2},
      {"failed, first order", AcmeState::kPending, Seconds{}, ev::Failed{"e", kNow},
       AcmeState::kFailed, kId, 2},
      {"refused what it replaces", AcmeState::kRenewing, valid, ev::Failed{"e", kNow, true},
       AcmeState::kRenewing, "", 2},
  };
  for (const auto& c : cases) {
    AcmeRecord r = inState(c.from, c.notAfter);
    advance(r, c.event, kNow);
    EXPECT_EQ(stateName(r.state()), stateName(c.want)) << c.label;
    EXPECT_EQ(r.replaces(), c.replaces) << c.label;
    EXPECT_EQ(r.failures, c.failures) << c.label;
  }
}

// Records written by earlier releases keep their state; a state name this
// release does not know makes an order due rather than dropping the record.
TEST(AcmeState, NamesOfStoredRecordsReadBack) {
  for (AcmeState s :
       {AcmeState::kPending, AcmeState::kValid, AcmeState::kRenewing, AcmeState::kFailed}) {
    EXPECT_EQ(parseState(stateName(s)), s) << stateName(s);
    // Here notAfter equals kNow; the round trip must keep the stored state as written, not derive
    // it again from the times.
    AcmeRecord r = inState(s, kNow);
    EXPECT_EQ(recordFromJson(recordToJson(r).dump()).value().state(), s) << stateName(s);
  }
  EXPECT_EQ(parseState("paused"), std::nullopt);
  // This JSON has no replaces key and an unknown state; it still parses, with the state read as
  // kPending and replaces empty.
  auto later = recordFromJson(
      R"({"domain":"a.example","alt_names":[],"key_type":"ec256","directory":"",)"
      R"("state":"paused","not_after":0,"renew_after":0,"last_attempt":0,"next_attempt":0,)"
      R"("last_error":"","failures":0})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->state(), AcmeState::kPending);
  EXPECT_EQ(later->replaces(), "");
}

}  // namespace
}  // namespace agent::certs
