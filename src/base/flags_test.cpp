/*
 * Tests FlagSet through parseInto, which registers four flags on a fresh set for each call and
 * copies out the error text. One test covers the accepted forms and stopping at a non-flag word;
 * the other checks the outcome and exact message for each error case and for -h and --help.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Parsed {
  std::string listen = "127.0.0.1:7700";
  std::string token;
  bool remote = false;
  bool version = false;
};

FlagSet::Outcome parseInto(Parsed& p, const std::vector<std::string>& args, std::string* err) {
  FlagSet fs("agent");
  fs.addString("listen", &p.listen, "agent listen address");
  fs.addBool("allow-remote", &p.remote, "allow non-loopback listen address");
  fs.addString("token", &p.token, "agent bearer token");
  fs.addBool("version", &p.version, "print agent version and exit");
  auto out = fs.parse(args);
  *err = fs.error();
  return out;
}

TEST(FlagSet, ParsesForms) {
  Parsed p;
  std::string err;
  ASSERT_EQ(parseInto(p, {"--listen=:1", "-token", "t t", "-allow-remote", "--version"}, &err),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(p.listen, ":1");
  EXPECT_EQ(p.token, "t t");
  EXPECT_TRUE(p.remote);
  EXPECT_TRUE(p.version);

  Parsed q;
  q.remote = true;
  // Checks that =false clears a preset true, the only way a boolean flag turns false.
  ASSERT_EQ(parseInto(q, {"-allow-remote=false", "rest", "-token", "x"}, &err),
            FlagSet::Outcome::kOk);
  EXPECT_FALSE(q.remote);
  EXPECT_EQ(q.token, "") << "parsing stops at the first non-flag argument";
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-token"}, FlagSet::Outcome::kError, "flag needs an argument: -token"},
      {{"-allow-remote=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -allow-remote: parse error"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::string err;
    // Each case gets a fresh Parsed and FlagSet, so nothing leaks between cases; kHelp cases
    // expect empty error text because a fresh FlagSet leaves it empty.
    EXPECT_EQ(parseInto(p, c.args, &err), c.outcome) << c.args[0];
    EXPECT_EQ(err, c.error) << c.args[0];
  }
}

}  // namespace
}  // namespace base
