#include "agent/routes/route_render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/routes/limits.h"
#include "base/process.h"
#include "nginxtmpl/fragments.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

using support::TempDir;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

api::Request body(std::string text, bool failed = false) {
  api::Request r;
  r.method = "PUT";
  r.body = std::move(text);
  r.bodyFailed = failed;
  return r;
}

TEST(RouteRequestDecode, Fields) {
  auto r = decodeRouteRequest(body(
      R"({"Domain":" Shop.Example ","upstream":"127.0.0.1:8080","tls":true,"cert_dir":null,)"
      R"("websocket":true,"vhost_port":8080,"redirect_https":true,"allow_ips":["10.0.0.0/8"],)"
      R"("basic_auth_user":"u","deny_ips":[],"basic_auth_password":"p","https_disabled":false,)"
      R"("client_max_body_size":"20m","proxy_read_timeout":"300s","security_headers":true,)"
      R"("tls13_only":true,"rate_limit_rate":10,"rate_limit_burst":20,"conn_limit_max":5,)"
      R"("china_only":true,"unknown":{"x":1}} trailing)"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Domain, " Shop.Example ");
  EXPECT_EQ(r->Upstream, "127.0.0.1:8080");
  EXPECT_TRUE(r->TLS && r->WebSocket && r->RedirectTLS && r->SecurityHeaders && r->TLS13Only &&
              r->ChinaOnly);
  EXPECT_FALSE(r->HTTPSDisabled);
  EXPECT_EQ(r->CertDir, "");
  EXPECT_EQ(r->VhostPort, 8080);
  EXPECT_EQ(r->AllowIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(r->DenyIPs.empty());
  EXPECT_EQ(r->BasicAuthUser + r->BasicAuthPassword, "up");
  EXPECT_EQ(r->ClientMaxBodySize + r->ProxyReadTimeout, "20m300s");
  EXPECT_EQ(r->RateLimitRate * 10000 + r->RateLimitBurst * 100 + r->ConnLimitMax, 102005);

  const std::pair<const char*, api::Request> failures[] = {
      {"over the limit", body(R"({"domain":"a.example"})", true)},
      {"empty body", body("")},
      {"malformed", body(R"({"domain":)")},
      {"string for bool", body(R"({"tls":"yes"})")},
      {"real for integer", body(R"({"rate_limit_rate":1.5})")},
      {"not an object", body("[1]")},
  };
  for (const auto& [label, req] : failures) {
    auto f = decodeRouteRequest(req);
    ASSERT_FALSE(f) << label;
    EXPECT_EQ(f.error().message(), "invalid JSON") << label;
  }
}

RouteRequest minimal() {
  RouteRequest r;
  r.Domain = "shop.example";
  r.Upstream = "127.0.0.1:8080";
  return r;
}

TEST(RouteValidation, Accepts) {
  struct Case {
    const char* label;
    void (*edit)(RouteRequest&);
  };
  const Case cases[] = {
      {"minimal", [](RouteRequest&) {}},
      {"domain with blanks and capitals", [](RouteRequest& r) { r.Domain = "  SHOP.Example\t"; }},
      {"upstream with a path", [](RouteRequest& r) { r.Upstream = "backend/path"; }},
      {"relative cert dir without tls", [](RouteRequest& r) { r.CertDir = "certs"; }},
      {"blank cert dir with tls", [](RouteRequest& r) { r.TLS = true, r.CertDir = "  "; }},
      {"absolute cert dir", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/etc/ssl/x.y/"; }},
      {"address lists",
       [](RouteRequest& r) {
         r.AllowIPs = {" 10.0.0.0/8 ", "", "192.168.1.1", "2001:db8::/32", "::1", "all"};
         r.DenyIPs = {"10.1.2.3", "0.0.0.0/0", "::/0", "fe80::1/128", "\t"};
       }},
      {"size and time tokens",
       [](RouteRequest& r) {
         r.ClientMaxBodySize = " 20m ";
         r.ProxyReadTimeout = "1m30s";
       }},
      {"more tokens",
       [](RouteRequest& r) {
         r.ClientMaxBodySize = "1048576";
         r.ProxyReadTimeout = "500ms";
       }},
      {"blank tokens",
       [](RouteRequest& r) {
         r.ClientMaxBodySize = " ";
         r.ProxyReadTimeout = "";
       }},
      {"user with blanks around and inside", [](RouteRequest& r) { r.BasicAuthUser = " a b\n"; }},
      {"password alone unchecked", [](RouteRequest& r) { r.BasicAuthPassword = "a:b\n;{}"; }},
  };
  for (const Case& c : cases) {
    RouteRequest r = minimal();
    c.edit(r);
    auto v = validateRoute(r);
    EXPECT_TRUE(v) << c.label << ": " << (v ? "" : v.error().message());
  }
}

TEST(RouteValidation, Refuses) {
  struct Case {
    const char* label;
    void (*edit)(RouteRequest&);
    const char* message;
  };
  const Case cases[] = {
      {"no domain", [](RouteRequest& r) { r.Domain = ""; }, "invalid domain"},
      {"one label", [](RouteRequest& r) { r.Domain = "localhost"; }, "invalid domain"},
      {"domain checked before upstream",
       [](RouteRequest& r) { r.Domain = "a..b", r.Upstream = ""; }, "invalid domain"},
      {"blank upstream", [](RouteRequest& r) { r.Upstream = " \t "; }, "invalid upstream"},
      {"space in upstream", [](RouteRequest& r) { r.Upstream = "127.0.0.1 :80"; },
       "invalid upstream"},
      {"upstream with trailing line feed", [](RouteRequest& r) { r.Upstream = "a:1\n"; },
       "invalid upstream"},
      {"semicolon", [](RouteRequest& r) { r.Upstream = "a:1;return 200"; }, "invalid upstream"},
      {"quote", [](RouteRequest& r) { r.Upstream = "a'b"; }, "invalid upstream"},
      {"dollar variable", [](RouteRequest& r) { r.Upstream = "$http_x_target"; },
       "invalid upstream"},
      {"brace", [](RouteRequest& r) { r.Upstream = "a}"; }, "invalid upstream"},
      {"hash", [](RouteRequest& r) { r.Upstream = "a#"; }, "invalid upstream"},
      {"backslash", [](RouteRequest& r) { r.Upstream = "a\\b"; }, "invalid upstream"},
      {"relative cert dir", [](RouteRequest& r) { r.TLS = true, r.CertDir = "certs/x"; },
       "certificate directory must be absolute"},
      {"relative cert dir although https disabled",
       [](RouteRequest& r) { r.TLS = true, r.HTTPSDisabled = true, r.CertDir = "x"; },
       "certificate directory must be absolute"},
      {"cert dir with space", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a b"; },
       "invalid cert_dir"},
      {"cert dir with semicolon", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a;b"; },
       "invalid cert_dir"},
      {"cert dir with line feed", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a\n"; },
       "invalid cert_dir"},
      {"cert dir with variable", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/$host"; },
       "invalid cert_dir"},
      {"cert dir with quote", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a\"b"; },
       "invalid cert_dir"},
      {"cert dir with brace", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a{"; },
       "invalid cert_dir"},
      {"cert dir with hash", [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a#b"; },
       "invalid cert_dir"},
      {"cert dir with no-break space",
       [](RouteRequest& r) { r.TLS = true, r.CertDir = "/a\xc2\xa0"; }, "invalid cert_dir"},
      {"user with colon", [](RouteRequest& r) { r.BasicAuthUser = "a:b"; },
       "invalid basic_auth_user"},
      {"user with line feed", [](RouteRequest& r) { r.BasicAuthUser = "a\nb:hash"; },
       "invalid basic_auth_user"},
      {"user with delete", [](RouteRequest& r) { r.BasicAuthUser = "a\x7f"; },
       "invalid basic_auth_user"},
      {"allow word", [](RouteRequest& r) { r.AllowIPs = {"10.0.0.1", "x; return 200"}; },
       "invalid allow_ips"},
      {"allow prefix too long", [](RouteRequest& r) { r.AllowIPs = {"10.0.0.0/33"}; },
       "invalid allow_ips"},
      {"allow host name", [](RouteRequest& r) { r.AllowIPs = {"example.com"}; },
       "invalid allow_ips"},
      {"allow empty prefix", [](RouteRequest& r) { r.AllowIPs = {"10.0.0.0/"}; },
       "invalid allow_ips"},
      {"deny injected", [](RouteRequest& r) { r.DenyIPs = {"1.2.3.4;\n}"}; }, "invalid deny_ips"},
      {"deny v6 prefix", [](RouteRequest& r) { r.DenyIPs = {"::1/129"}; }, "invalid deny_ips"},
      {"deny short v4", [](RouteRequest& r) { r.DenyIPs = {"10.1"}; }, "invalid deny_ips"},
      {"body size with directive",
       [](RouteRequest& r) { r.ClientMaxBodySize = "1m; location /x { }"; },
       "invalid client_max_body_size"},
      {"body size unit", [](RouteRequest& r) { r.ClientMaxBodySize = "20mb"; },
       "invalid client_max_body_size"},
      {"body size negative", [](RouteRequest& r) { r.ClientMaxBodySize = "-1"; },
       "invalid client_max_body_size"},
      {"timeout with variable", [](RouteRequest& r) { r.ProxyReadTimeout = "$arg_t"; },
       "invalid proxy_read_timeout"},
      {"timeout with space", [](RouteRequest& r) { r.ProxyReadTimeout = "1m 30s"; },
       "invalid proxy_read_timeout"},
      {"timeout unit only", [](RouteRequest& r) { r.ProxyReadTimeout = "s"; },
       "invalid proxy_read_timeout"},
  };
  for (const Case& c : cases) {
    RouteRequest r = minimal();
    c.edit(r);
    auto v = validateRoute(r);
    ASSERT_FALSE(v) << c.label;
    EXPECT_EQ(v.error().message(), c.message) << c.label;
    EXPECT_EQ(v.error().kind(), base::ErrorKind::kInvalid) << c.label;
  }
}

TEST(RouteFiles, NamesAndCertDirs) {
  EXPECT_EQ(routeFileName("shop.example"), "zentrop-shop.example.conf");
  RouteRequest r = minimal();
  r.Domain = " Shop.Example ";
  EXPECT_EQ(routeCertDir(r, "/var/lib/zentrop-agent/certs"),
            "/var/lib/zentrop-agent/certs/shop.example");
  r.CertDir = " \t";
  EXPECT_EQ(routeCertDir(r, "/c"), "/c/shop.example");
  r.CertDir = "/etc/ssl/own/";
  EXPECT_EQ(routeCertDir(r, "/c"), "/etc/ssl/own/");
  EXPECT_EQ(sslDirectives("/etc/ssl/own/", true),
            "    ssl_certificate /etc/ssl/own/fullchain.pem;\n"
            "    ssl_certificate_key /etc/ssl/own/privkey.pem;\n"
            "    ssl_protocols TLSv1.3;\n");
}

class RouteRender : public ::testing::Test {
 protected:
  std::string render(const RouteRequest& r, std::string_view certDir = "/certs/shop.example") {
    auto text = nginxRoute(r, certDir, store_);
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    return text ? replaceAll(*text, tmp_.path(), "STATE") : "";
  }
  std::string passwordFile(std::string_view domain) {
    return basicAuthFilePath(store_.stateDir, domain);
  }

  TempDir tmp_;
  BasicAuthStore store_{tmp_.path(), ""};
};

constexpr const char* kMarker = "# Managed by zentrop-agent. Do not edit.\n";
// Every port-80 server answers ACME HTTP-01 requests before "location /".
const std::string kChallenge =
    "    location ^~ /.well-known/acme-challenge/ {\n"
    "        alias STATE/acme-challenge/;\n"
    "        default_type text/plain;\n"
    "    }\n";
constexpr const char* kProxy =
    "        proxy_pass http://127.0.0.1:8080;\n"
    "        proxy_set_header Host $host;\n"
    "        proxy_set_header X-Real-IP $remote_addr;\n"
    "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
    "        proxy_http_version 1.1;\n"
    "    }\n"
    "}\n";

TEST_F(RouteRender, WorkedExample) {
  RouteRequest r = minimal();
  r.TLS = r.RedirectTLS = r.WebSocket = r.SecurityHeaders = r.ChinaOnly = true;
  r.ClientMaxBodySize = "20m";
  r.ProxyReadTimeout = "300s";
  r.DenyIPs = {"10.1.2.3"};
  r.AllowIPs = {"10.0.0.0/8"};
  r.BasicAuthUser = "admin";
  r.BasicAuthPassword = "secret";
  r.RateLimitRate = 10;
  r.RateLimitBurst = 20;
  r.ConnLimitMax = 5;
  const std::string want =
      std::string(kMarker) +
      "server {\n"
      "    listen 80;\n"
      "    server_name shop.example;\n" +
      kChallenge +
      "    location / {\n"
      "        return 301 https://$host$request_uri;\n"
      "    }\n"
      "}\n"
      "\n"
      "server {\n"
      "    listen 443 ssl;\n"
      "    server_name shop.example;\n"
      "    ssl_certificate /var/lib/zentrop-agent/certs/shop.example/fullchain.pem;\n"
      "    ssl_certificate_key /var/lib/zentrop-agent/certs/shop.example/privkey.pem;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      "    client_max_body_size 20m;\n"
      "    proxy_read_timeout 300s;\n"
      "    add_header Strict-Transport-Security \"max-age=31536000; includeSubDomains\" always;\n"
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header X-Frame-Options \"SAMEORIGIN\" always;\n"
      "    add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;\n"
      "    limit_req_status 429;\n"
      "    limit_conn_status 503;\n"
      "    proxy_http_version 1.1;\n"
      "    proxy_set_header Upgrade $http_upgrade;\n"
      "    proxy_set_header Connection \"upgrade\";\n"
      "    location / {\n"
      "        deny 10.1.2.3;\n"
      "        if ($zentrop_china_client = 0) { return 403; }\n"
      "        allow 10.0.0.0/8;\n"
      "        deny all;\n"
      "        auth_basic \"Zentrop Protected\";\n"
      "        auth_basic_user_file STATE/basicauth/shop.example.htpasswd;\n"
      "        limit_conn zentrop_shop_example_conn 5;\n"
      "        limit_req zone=zentrop_shop_example_req burst=20 nodelay;\n" +
      kProxy;
  const std::string first = render(r, routeCertDir(r, "/var/lib/zentrop-agent/certs"));
  EXPECT_EQ(first, want);
  // Rendering is pure: the same text, no password file written (the route's
  // change writes it), and neither the password nor its hash in the text.
  EXPECT_FALSE(fs::exists(passwordFile("shop.example")));
  EXPECT_EQ(render(r, routeCertDir(r, "/var/lib/zentrop-agent/certs")), first);
  EXPECT_EQ(first.find("secret"), std::string::npos);
  EXPECT_EQ(first.find("$apr1$"), std::string::npos);
}

TEST_F(RouteRender, Shapes) {
  struct Case {
    const char* label;
    void (*edit)(RouteRequest&);
    std::string middle;  // everything between the marker and the proxy lines
  };
  const std::string plainOpen = "server {\n    listen 80;\n    server_name shop.example;\n" +
                                kChallenge + "    location / {\n";
  const std::string tls =
      "    ssl_certificate /certs/shop.example/fullchain.pem;\n"
      "    ssl_certificate_key /certs/shop.example/privkey.pem;\n";
  const Case cases[] = {
      {"domain and upstream only", [](RouteRequest&) {}, plainOpen},
      {"normalized domain", [](RouteRequest& r) { r.Domain = " Shop.EXAMPLE\n"; }, plainOpen},
      {"tls off: redirect, headers and tls13 ignored",
       [](RouteRequest& r) {
         r.RedirectTLS = r.SecurityHeaders = r.TLS13Only = true;
         r.CertDir = "relative";
       },
       plainOpen},
      {"https disabled overrides tls",
       [](RouteRequest& r) { r.TLS = r.HTTPSDisabled = r.RedirectTLS = r.SecurityHeaders = true; },
       plainOpen},
      {"both ports in one block", [](RouteRequest& r) { r.TLS = true; },
       "server {\n    listen 80;\n    server_name shop.example;\n    listen 443 ssl;\n" + tls +
           "    ssl_protocols TLSv1.2 TLSv1.3;\n" + kChallenge + "    location / {\n"},
      {"redirect block then tls 1.3 block",
       [](RouteRequest& r) { r.TLS = r.RedirectTLS = r.TLS13Only = true; },
       "server {\n    listen 80;\n    server_name shop.example;\n" + kChallenge +
           "    location / {\n        return 301 https://$host$request_uri;\n    }\n}\n\n"
           "server {\n    listen 443 ssl;\n    server_name shop.example;\n" +
           tls + "    ssl_protocols TLSv1.3;\n    location / {\n"},
      {"burst without rate", [](RouteRequest& r) { r.RateLimitBurst = 20; }, plainOpen},
      {"rate without burst", [](RouteRequest& r) { r.RateLimitRate = 3; },
       "server {\n    listen 80;\n    server_name shop.example;\n    limit_req_status 429;\n" +
           kChallenge +
           "    location / {\n        limit_req zone=zentrop_shop_example_req nodelay;\n"},
      {"connection limit alone", [](RouteRequest& r) { r.ConnLimitMax = 3; },
       "server {\n    listen 80;\n    server_name shop.example;\n    limit_conn_status 503;\n" +
           kChallenge + "    location / {\n        limit_conn zentrop_shop_example_conn 3;\n"},
      {"china block alone", [](RouteRequest& r) { r.ChinaOnly = true; },
       plainOpen + "        if ($zentrop_china_client = 0) { return 403; }\n"},
      {"trimmed values, blank entries dropped",
       [](RouteRequest& r) {
         r.ClientMaxBodySize = " 1g ";
         r.ProxyReadTimeout = "\t60s";
         r.AllowIPs = {" ", "::1 "};
         r.DenyIPs = {""};
       },
       "server {\n    listen 80;\n    server_name shop.example;\n"
       "    client_max_body_size 1g;\n    proxy_read_timeout 60s;\n" +
           kChallenge +
           "    location / {\n"
           "        allow ::1;\n        deny all;\n"},
      {"websocket on plain http", [](RouteRequest& r) { r.WebSocket = true; },
       "server {\n    listen 80;\n    server_name shop.example;\n    proxy_http_version 1.1;\n"
       "    proxy_set_header Upgrade $http_upgrade;\n    proxy_set_header Connection "
       "\"upgrade\";\n" +
           kChallenge + "    location / {\n"},
      {"password without user writes nothing",
       [](RouteRequest& r) { r.BasicAuthPassword = "secret"; }, plainOpen},
  };
  for (const Case& c : cases) {
    RouteRequest r = minimal();
    c.edit(r);
    EXPECT_EQ(render(r), kMarker + c.middle + kProxy) << c.label;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() + "/basicauth")) << "no password file without a user";

  RouteRequest up = minimal();
  up.Upstream = "backend/path";
  EXPECT_NE(render(up).find("        proxy_pass http://backend/path;\n"), std::string::npos);
}

// A route file as releases before the challenge location wrote it: the
// same text without that location, and the redirect at server level.
std::string earlierForm(std::string text) {
  text = replaceAll(std::move(text), kChallenge, "");
  return replaceAll(std::move(text),
                    "    location / {\n        return 301 https://$host$request_uri;\n    }\n",
                    "    return 301 https://$host$request_uri;\n");
}

TEST_F(RouteRender, EarlierRouteFilesGetTheChallengeLocation) {
  // Written by the release before, for the worked example's request.
  const std::string earlier =
      std::string(kMarker) +
      "server {\n"
      "    listen 80;\n"
      "    server_name shop.example;\n"
      "    return 301 https://$host$request_uri;\n"
      "}\n"
      "\n"
      "server {\n"
      "    listen 443 ssl;\n"
      "    server_name shop.example;\n"
      "    ssl_certificate /var/lib/zentrop-agent/certs/shop.example/fullchain.pem;\n"
      "    ssl_certificate_key /var/lib/zentrop-agent/certs/shop.example/privkey.pem;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      "    client_max_body_size 20m;\n"
      "    proxy_read_timeout 300s;\n"
      "    add_header Strict-Transport-Security \"max-age=31536000; includeSubDomains\" always;\n"
      "    add_header X-Content-Type-Options \"nosniff\" always;\n"
      "    add_header X-Frame-Options \"SAMEORIGIN\" always;\n"
      "    add_header Referrer-Policy \"strict-origin-when-cross-origin\" always;\n"
      "    limit_req_status 429;\n"
      "    limit_conn_status 503;\n"
      "    proxy_http_version 1.1;\n"
      "    proxy_set_header Upgrade $http_upgrade;\n"
      "    proxy_set_header Connection \"upgrade\";\n"
      "    location / {\n"
      "        deny 10.1.2.3;\n"
      "        if ($zentrop_china_client = 0) { return 403; }\n"
      "        allow 10.0.0.0/8;\n"
      "        deny all;\n"
      "        auth_basic \"Zentrop Protected\";\n"
      "        auth_basic_user_file STATE/basicauth/shop.example.htpasswd;\n"
      "        limit_conn zentrop_shop_example_conn 5;\n"
      "        limit_req zone=zentrop_shop_example_req burst=20 nodelay;\n" +
      kProxy;
  RouteRequest worked = minimal();
  worked.TLS = worked.RedirectTLS = worked.WebSocket = worked.SecurityHeaders = true;
  worked.ChinaOnly = true;
  worked.ClientMaxBodySize = "20m";
  worked.ProxyReadTimeout = "300s";
  worked.DenyIPs = {"10.1.2.3"};
  worked.AllowIPs = {"10.0.0.0/8"};
  worked.BasicAuthUser = "admin";
  worked.RateLimitRate = 10;
  worked.RateLimitBurst = 20;
  worked.ConnLimitMax = 5;
  const std::string now = render(worked, "/var/lib/zentrop-agent/certs/shop.example");
  ASSERT_EQ(earlierForm(now), earlier);
  EXPECT_EQ(withChallengeLocation(earlier, "STATE"), now);

  // Every shape comes out as the renderer writes it today.
  const struct {
    const char* label;
    void (*edit)(RouteRequest&);
  } shapes[] = {
      {"plain", [](RouteRequest&) {}},
      {"both ports in one block", [](RouteRequest& r) { r.TLS = true; }},
      {"redirect", [](RouteRequest& r) { r.TLS = r.RedirectTLS = r.TLS13Only = true; }},
      {"limits and headers",
       [](RouteRequest& r) {
         r.RateLimitRate = 3;
         r.ConnLimitMax = 2;
         r.ClientMaxBodySize = "1g";
         r.WebSocket = true;
       }},
      {"access lists", [](RouteRequest& r) { r.AllowIPs = {"10.0.0.0/8"}; }},
  };
  for (const auto& c : shapes) {
    RouteRequest r = minimal();
    c.edit(r);
    const std::string current = render(r);
    EXPECT_EQ(withChallengeLocation(earlierForm(current), "STATE"), current) << c.label;
    // A file that answers challenges already is left alone.
    EXPECT_EQ(withChallengeLocation(current, "STATE"), std::nullopt) << c.label;
  }

  const std::pair<const char*, std::string> leftAlone[] = {
      {"no marker: not the agent's", earlierForm(render(minimal())).substr(strlen(kMarker))},
      {"another first server",
       std::string(kMarker) + "server {\n    listen 443 ssl;\n    location / {\n    }\n}\n"},
      {"no location / in the port-80 server",
       std::string(kMarker) + "server {\n    listen 80;\n    return 404;\n}\n" +
           "server {\n    listen 81;\n    location / {\n    }\n}\n"},
      {"unclosed", std::string(kMarker) + "server {\n    listen 80;\n    location / {\n"},
      {"marker only", kMarker},
  };
  for (const auto& [label, text] : leftAlone) {
    EXPECT_EQ(withChallengeLocation(text, "STATE"), std::nullopt) << label;
  }
}

TEST_F(RouteRender, UserWithoutPasswordNamesTheFile) {
  RouteRequest r = minimal();
  r.Domain = "Shop.Example";
  r.BasicAuthUser = " alice ";
  r.BasicAuthPassword = "  ";
  const std::string want = std::string(kMarker) +
                           "server {\n    listen 80;\n    server_name shop.example;\n" +
                           kChallenge +
                           "    location / {\n"
                           "        auth_basic \"Zentrop Protected\";\n"
                           "        auth_basic_user_file STATE/basicauth/shop.example.htpasswd;\n" +
                           kProxy;
  EXPECT_EQ(render(r), want);
  EXPECT_FALSE(fs::exists(passwordFile("shop.example")));
}

TEST_F(RouteRender, Failures) {
  RouteRequest r = minimal();
  r.BasicAuthUser = "u";
  r.BasicAuthPassword = "p";
  r.Domain = "../../etc/x";
  auto bad = nginxRoute(r, "/c", store_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid domain");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/basicauth"));
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// nginx itself accepts every shape, with the zone file and geo variable the
// route file relies on.
TEST_F(RouteRender, NginxAcceptsTheFile) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/sbin/nginx";
  }
  const std::string p = tmp_.path();
  const std::string certs = p + "/certs/shop.example";
  fs::create_directories(certs);
  base::RunResult cert =
      base::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=shop.example", "-days",
                        "1", "-keyout", certs + "/privkey.pem", "-out", certs + "/fullchain.pem"});
  ASSERT_TRUE(cert.ok()) << cert.output;

  RouteRequest r = minimal();
  r.TLS = r.RedirectTLS = r.WebSocket = r.SecurityHeaders = r.ChinaOnly = true;
  r.ClientMaxBodySize = "20m";
  r.ProxyReadTimeout = "1m30s";
  r.DenyIPs = {"10.1.2.3", "2001:db8::/32"};
  r.AllowIPs = {"10.0.0.0/8", "all"};
  r.BasicAuthUser = "admin";
  r.RateLimitRate = 10;
  r.RateLimitBurst = 20;
  r.ConnLimitMax = 5;
  const std::string zone = zoneKey(r.Domain);
  std::ofstream(p + "/zones.conf")
      << nginxtmpl::RateLimitZone(zone + "_req", 10) << nginxtmpl::ConnLimitZone(zone + "_conn")
      << "geo $zentrop_china_client { default 0; 1.0.1.0/24 1; }\n";
  std::ofstream(p + "/nginx.conf")
      << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\nevents {}\nhttp {\n"
      << "  include " << p << "/zones.conf;\n  include " << p << "/route.conf;\n}\n";
  for (bool redirect : {true, false}) {
    r.RedirectTLS = redirect;
    auto text = nginxRoute(r, certs, store_);
    ASSERT_TRUE(text);
    std::ofstream(p + "/route.conf", std::ios::trunc) << *text;
    base::RunResult t =
        base::runProgram({"/usr/sbin/nginx", "-t", "-q", "-p", p, "-c", p + "/nginx.conf"});
    EXPECT_TRUE(t.ok()) << "redirect " << redirect << ": " << t.output;
  }
}

}  // namespace
}  // namespace agent
