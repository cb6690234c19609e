/*
 * Pins the exact text of each nginx fragment builder, indentation and line feeds included, through
 * tables of labelled cases compared byte for byte. The zone-name tests cover lower-casing,
 * non-ASCII and invalid UTF-8 input and the rules for blank parts, then show that DomainZoneName
 * agrees with ZoneName on input without a hyphen. The last test checks that DomainZoneName keeps
 * valid domains apart, both on hand-picked pairs that ZoneName merges and by enumerating every
 * valid domain over a three-byte alphabet up to eleven bytes long.
 */
#include "nginxtmpl/fragments.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/domain.h"

namespace nginxtmpl {
namespace {

// got is computed while the case list is built, so every builder call runs before any comparison,
// and a mismatch is reported under its label.
struct TextCase {
  const char* label;
  std::string got;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported in one run instead of
// only the first.
void expectAll(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.label;
  }
}

// Twice the four-space indent that SSLDirectives and ServerSecurityHeaders hard-code; the access,
// limit and upgrade builders take their indent from the caller.
constexpr const char* kL = "        ";  // location-level indent

TEST(NginxFragments, SSLDirectives) {
  expectAll({
      {"tls 1.2 and 1.3", SSLDirectives({"/c/full.pem", "/c/key.pem", false}),
       "    ssl_certificate /c/full.pem;\n    ssl_certificate_key /c/key.pem;\n"
       "    ssl_protocols TLSv1.2 TLSv1.3;\n"},
      {"tls 1.3 only", SSLDirectives({"a", "b", true}),
       "    ssl_certificate a;\n    ssl_certificate_key b;\n    ssl_protocols TLSv1.3;\n"},
      {"empty paths kept, untrimmed", SSLDirectives({"", " k ", false}),
       "    ssl_certificate ;\n    ssl_certificate_key  k ;\n"
       "    ssl_protocols TLSv1.2 TLSv1.3;\n"},
  });
}

TEST(NginxFragments, ServerSecurityHeaders) {
  const std::string tail =
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header X-Frame-Options \"SAMEORIGIN\" always;\n"
      "    add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;\n";
  // Expected output for an enabled HTTPS block: the HSTS line with the given max-age, then the
  // three fixed headers in the order they are emitted.
  const auto hsts = [&](const char* age) {
    return std::string("    add_header Strict-Transport-Security \"max-age=") + age +
           "; includeSubDomains\" always;\n" + tail;
  };
  expectAll({
      {"disabled", ServerSecurityHeaders({false, true, 0}), ""},
      {"plain http gets none", ServerSecurityHeaders({true, false, 600}), ""},
      {"zero selects default", ServerSecurityHeaders({true, true, 0}), hsts("31536000")},
      {"negative selects default", ServerSecurityHeaders({true, true, -5}), hsts("31536000")},
      {"explicit max-age", ServerSecurityHeaders({true, true, 600}), hsts("600")},
  });
}

TEST(NginxFragments, AccessDirectives) {
  const std::string china = "        if ($zentrop_china_client = 0) { return 403; }\n";
  // The China block ignores the indent argument: its trailing line feeds are stripped and one is
  // added back only when the trimmed block is non-empty, so a block of spaces comes out with no
  // line feed.
  expectAll({
      {"nothing", AccessDirectives({}, kL), ""},
      {"blank entries only", AccessDirectives({{" ", ""}, {"\t", "\u3000"}, ""}, kL), ""},
      {"allow trimmed, blank skipped, deny all",
       AccessDirectives({{" 10.0.0.0/8 ", ""}, {}, ""}, kL),
       "        allow 10.0.0.0/8;\n        deny all;\n"},
      {"deny only has no deny all", AccessDirectives({{}, {"1.2.3.4", " ::1 "}, ""}, "  "),
       "  deny 1.2.3.4;\n  deny ::1;\n"},
      {"china block with two line feeds keeps one", AccessDirectives({{}, {}, "    X\n\n"}, kL),
       "    X\n"},
      {"china block without line feed gains one", AccessDirectives({{}, {}, "X"}, kL), "X\n"},
      {"china block of spaces copied without line feed", AccessDirectives({{}, {}, "   "}, kL),
       "   "},
      {"china block trailing blanks before line feed stay", AccessDirectives({{}, {}, "X \n"}, kL),
       "X \n"},
      {"fixed order", AccessDirectives({{"10.0.0.0/8", "all"}, {"10.1.2.3"}, china}, kL),
       "        deny 10.1.2.3;\n" + china +
           "        allow 10.0.0.0/8;\n        allow all;\n        deny all;\n"},
  });
}

// Nothing is written for a blank zone; burst appears only when Rate is positive and Burst is at
// least 1, and the trimmed zone gets "_conn" or "_req" appended.
TEST(NginxFragments, LimitDirectives) {
  expectAll({
      {"blank zone", LimitDirectives({" \t", 10, 20, 5}, kL), ""},
      {"all zero", LimitDirectives({"z", 0, 0, 0}, kL), ""},
      {"rate without burst", LimitDirectives({"z", 10, 0, 0}, kL),
       "        limit_req zone=z_req nodelay;\n"},
      {"burst without rate", LimitDirectives({"z", 0, 20, 0}, kL), ""},
      {"negative burst", LimitDirectives({"z", 1, -3, 0}, kL),
       "        limit_req zone=z_req nodelay;\n"},
      {"conn first, then req", LimitDirectives({" zentrop_a ", 10, 20, 5}, kL),
       "        limit_conn zentrop_a_conn 5;\n"
       "        limit_req zone=zentrop_a_req burst=20 nodelay;\n"},
      {"conn alone", LimitDirectives({"z", 0, 0, 3}, ""), "limit_conn z_conn 3;\n"},
  });
}

TEST(NginxFragments, UpgradeHeadersAndZones) {
  expectAll({
      {"upgrade quoted", UpgradeHeaders("    ", "\"upgrade\""),
       "    proxy_set_header Upgrade $http_upgrade;\n"
       "    proxy_set_header Connection \"upgrade\";\n"},
      {"upgrade blank expr", UpgradeHeaders("", " "),
       "proxy_set_header Upgrade $http_upgrade;\nproxy_set_header Connection "
       "$connection_upgrade;\n"},
      {"rate zone trimmed", RateLimitZone(" z_req ", 3),
       "limit_req_zone $binary_remote_addr zone=z_req:10m rate=3r/s;\n"},
      {"rate zone zero rate", RateLimitZone("z_req", 0), ""},
      {"rate zone blank", RateLimitZone("  ", 3), ""},
      {"conn zone", ConnLimitZone("\tz_conn"),
       "limit_conn_zone $binary_remote_addr zone=z_conn:10m;\n"},
      {"conn zone blank", ConnLimitZone(""), ""},
  });
}

// A part is trimmed only to decide whether it is blank, so " a.b" keeps its space, which maps to
// "_" after the separator. Each invalid byte becomes its own "_", so a truncated sequence of two
// bytes yields two.
TEST(NginxFragments, ZoneName) {
  expectAll({
      {"route domain", ZoneName("zentrop", "shop.example"), "zentrop_shop_example"},
      {"mixed case and hyphen", ZoneName("zentrop", "API.Shop-1.example"),
       "zentrop_api_shop_1_example"},
      {"blank part skipped", ZoneName("zentrop", "  "), "zentrop"},
      {"leading space becomes underscore", ZoneName("zentrop", " a.b"), "zentrop__a_b"},
      {"empty prefix has no leading separator", ZoneName("", "x.y"), "x_y"},
      {"prefix mapped too", ZoneName("Z-p"), "z_p"},
      {"several parts", ZoneName("p", "a", "", "B"), "p_a_b"},
      {"non-ascii letter", ZoneName("", "caf\xc3\xa9"), "caf_"},
      {"capital non-ascii letter", ZoneName("", "\xc3\x89t\xc3\xa9"), "_t_"},
      {"kelvin sign lowers to k", ZoneName("", "\xe2\x84\xaa"), "k"},
      {"cjk is one code point", ZoneName("", "\xe4\xb8\xad.cn"), "__cn"},
      {"invalid bytes one each", ZoneName("", "a\xff\xc3z"), "a__z"},
      {"truncated sequence", ZoneName("", "\xe4\xb8"), "__"},
      {"point and hyphen collide", ZoneName("zentrop", "a-b.example"),
       ZoneName("zentrop", "a.b.example")},
  });
}

// Each "-" becomes "__": in "p___a__" the first underscore is the separator, the next two the
// leading hyphen. Non-ASCII input lies outside the guarantee for valid domains, so its runs of "_"
// need not read back.
TEST(NginxFragments, DomainZoneName) {
  expectAll({
      {"hyphen doubled", DomainZoneName("zentrop", "a-b.example"), "zentrop_a__b_example"},
      {"idn label", DomainZoneName("zentrop", "xn--fsq.example"), "zentrop_xn____fsq_example"},
      {"mixed case and hyphen", DomainZoneName("zentrop", "API.Shop-1.example"),
       "zentrop_api_shop__1_example"},
      {"blank domain skipped", DomainZoneName("zentrop", " "), "zentrop"},
      {"empty prefix has no leading separator", DomainZoneName("", "x-y.z"), "x__y_z"},
      {"hyphen at an end", DomainZoneName("p", "-a-"), "p___a__"},
      {"hyphen beside non-ascii", DomainZoneName("", "\xe4\xb8-\xe4\xb8\xad"), "_____"},
  });
  // Without a hyphen the name is ZoneName's, byte for byte: route files and
  // zone files written before keep their names.
  for (const char* d : {"shop.example", "a.b.example", " a.b", "caf\xc3\xa9.example",
                        "\xe2\x84\xaa.example", "a\xff\xc3z", "\xe4\xb8", "A_B.Example"}) {
    // The list covers blank-edged, non-ASCII, invalid-byte and underscore input; the two names can
    // only differ at a "-", the sole byte DomainZoneName splits at.
    EXPECT_EQ(DomainZoneName("zentrop", d), ZoneName("zentrop", d)) << d;
  }
}

// Domains that ZoneName mixes up, or that a careless encoding of "-" would:
// each pair gets two names.
TEST(NginxFragments, DomainZoneNamesOfValidDomainsDiffer) {
  struct Pair {
    const char* label;
    const char* a;
    const char* b;
    // Records whether ZoneName merges the pair, so the table also shows which pairs only the
    // doubled-hyphen encoding separates.
    bool zoneNameShared;  // ZoneName gives both the same name
  } pairs[] = {
      {"hyphen or point", "a-b.example", "a.b.example", true},
      {"hyphens or points in one label", "a-b-c.example", "a.b.c.example", true},
      {"first or second separator", "a-b.c.example", "a.b-c.example", true},
      {"idn label or two labels", "xn--x.example", "xn.x.example", false},
      {"idn label or single hyphen", "xn--x.example", "xn-x.example", false},
      {"two hyphens or one", "a--b.example", "a-b.example", false},
      {"three hyphens or hyphen runs", "a---b.example", "a-b-c.example", false},
      {"doubled hyphen or point", "a--b.example", "a.b.example", false},
      {"hyphen or a letter the encoding could use", "a-b.example", "a.h.b.example", false},
      {"runs in either order", "a--b-c.example", "a-b--c.example", false},
  };
  for (const Pair& p : pairs) {
    // ASSERT stops the test on a pair that validDomain rejects, because distinct names are
    // promised only for valid domains.
    ASSERT_TRUE(base::validDomain(p.a) && base::validDomain(p.b)) << p.label;
    EXPECT_NE(DomainZoneName("zentrop", p.a), DomainZoneName("zentrop", p.b)) << p.label;
    EXPECT_EQ(ZoneName("zentrop", p.a) == ZoneName("zentrop", p.b), p.zoneNameShared) << p.label;
  }

  // Every valid domain over a, "-" and "." up to 11 bytes: letters and digits
  // are copied, so only the separators could collide.
  std::set<std::string> names;
  // Counted so the final check proves the enumeration actually produced valid domains rather than
  // passing vacuously.
  size_t valid = 0;
  std::string d;
  for (size_t len = 1; len <= 11; ++len) {
    // Each length starts at all "a", the first string in the order a, "-", ".".
    d.assign(len, 'a');
    for (;;) {
      if (base::validDomain(d)) {
        ++valid;
        const std::string name = DomainZoneName("zentrop", d);
        // insert(...).second is false when an earlier domain already produced this name, which is
        // a collision.
        EXPECT_TRUE(names.insert(name).second) << d << " shares " << name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos)
            << d;
      }
      // Next string over "a-." in order, the last byte fastest.
      size_t i = len;
      // Odometer step: a "." wraps to "a" and carries left, any other byte advances one place and
      // stops; for length 2, "a." becomes "-a".
      for (; i > 0; --i) {
        char& c = d[i - 1];
        if (c != '.') {
          c = c == 'a' ? '-' : '.';
          break;
        }
        c = 'a';
      }
      // i reaches 0 only when every byte was ".", the last string of this length.
      if (i == 0) {
        break;
      }
    }
  }
  EXPECT_GT(valid, 1000u);
}

}  // namespace
}  // namespace nginxtmpl
