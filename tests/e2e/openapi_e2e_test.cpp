// docs/openapi.yaml against the agent: the document's paths and methods are
// exactly the router's table, and every example request gets the status the
// document gives it from a running agent with real nginx.
//
// The document is read without a YAML library; its paths section keeps the
// regular layout described at its top (paths at two spaces, methods at four,
// x-example-* keys at six, a body example on one line).
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/app.h"
#include "base/version.h"
#include "e2e/harness.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

struct Operation {
  std::string method;  // upper case
  std::string path;
  std::string exampleTarget;
  int exampleStatus = 0;
  std::string exampleSkip;
  std::string exampleBody;   // one line of JSON, or empty
  std::set<int> documented;  // response status codes
  int line = 0;              // where the method starts, for messages
};

std::string documentPath() { return std::string(ZENTROP_SOURCE_DIR) + "/docs/openapi.yaml"; }

// The operations under "paths:", in document order.
std::vector<Operation> readOperations(const std::string& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  static const std::regex pathRe(R"(^  (/\S*):\s*$)");
  static const std::regex methodRe(R"(^    (get|put|post|delete|patch|head|options):\s*$)");
  static const std::regex targetRe(R"(^      x-example-target:\s*(\S+)\s*$)");
  static const std::regex statusRe(R"(^      x-example-status:\s*(\d{3})\s*$)");
  static const std::regex skipRe(R"(^      x-example-skip:\s*(.+)$)");
  static const std::regex bodyRe(R"(^            example:\s*(\{.*\})\s*$)");
  static const std::regex responseRe(R"(^        '(\d{3})':\s*$)");

  std::vector<Operation> ops;
  std::string line, path;
  bool inPaths = false, inRequestBody = false;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::smatch m;
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      inPaths = line.rfind("paths:", 0) == 0;
      continue;
    }
    if (!inPaths) {
      continue;
    }
    if (std::regex_match(line, m, pathRe)) {
      path = m[1];
    } else if (std::regex_match(line, m, methodRe)) {
      Operation op;
      op.method = m[1];
      std::transform(op.method.begin(), op.method.end(), op.method.begin(), ::toupper);
      op.path = path;
      op.line = n;
      ops.push_back(op);
      inRequestBody = false;
    } else if (ops.empty()) {
      continue;
    } else if (std::regex_match(line, m, targetRe)) {
      ops.back().exampleTarget = m[1];
    } else if (std::regex_match(line, m, statusRe)) {
      ops.back().exampleStatus = std::stoi(m[1]);
    } else if (std::regex_match(line, m, skipRe)) {
      ops.back().exampleSkip = m[1];
    } else if (line.rfind("      requestBody:", 0) == 0) {
      inRequestBody = true;
    } else if (line.rfind("      responses:", 0) == 0) {
      inRequestBody = false;
    } else if (inRequestBody && ops.back().exampleBody.empty() &&
               std::regex_match(line, m, bodyRe)) {
      ops.back().exampleBody = m[1];
    } else if (std::regex_match(line, m, responseRe)) {
      ops.back().documented.insert(std::stoi(m[1]));
    }
  }
  return ops;
}

std::set<std::string> keys(const std::vector<std::pair<std::string, std::string>>& routes) {
  std::set<std::string> out;
  for (const auto& [method, path] : routes) {
    out.insert(method + " " + path);
  }
  return out;
}

// The router's table as (method, pattern). The one place that knows where
// the table lives.
std::vector<std::pair<std::string, std::string>> routerTable() {
  // The table comes from a composed agent whose directories lie in a
  // temporary directory; nothing is served.
  support::TempDir tmp;
  agent::Config cfg;
  cfg.Token = "t";
  cfg.DataDir = tmp.sub("data");
  cfg.CertsDir = tmp.sub("certs");
  agent::HostPaths paths;
  paths.StateDir = tmp.sub("state");
  auto app = agent::App::createForTest(cfg, paths);
  std::vector<std::pair<std::string, std::string>> out;
  if (!app) {
    ADD_FAILURE() << app.error().message();
    return out;
  }
  for (const auto& r : (*app)->routeTable()) {
    out.emplace_back(r.method, r.pattern);
  }
  return out;
}

TEST(OpenAPIDocument, PathsAndMethodsAreTheRouterTableBothWays) {
  auto ops = readOperations(documentPath());
  std::vector<std::pair<std::string, std::string>> documented;
  for (const auto& op : ops) {
    documented.emplace_back(op.method, op.path);
  }
  auto doc = keys(documented);
  auto table = keys(routerTable());
  EXPECT_EQ(doc.size(), documented.size()) << "an operation is documented twice";

  for (const auto& k : table) {
    EXPECT_TRUE(doc.count(k)) << "route without an operation in docs/openapi.yaml: " << k;
  }
  for (const auto& k : doc) {
    EXPECT_TRUE(table.count(k)) << "docs/openapi.yaml documents a route the agent lacks: " << k;
  }
}

TEST(OpenAPIDocument, EveryOperationHasARunnableOrExplainedExample) {
  for (const auto& op : readOperations(documentPath())) {
    std::string at = op.method + " " + op.path + " (line " + std::to_string(op.line) + ")";
    EXPECT_EQ(op.exampleTarget.rfind(op.path.substr(0, op.path.find('{')), 0), 0u)
        << at << ": x-example-target " << op.exampleTarget << " is not under its path";
    if (op.exampleSkip.empty()) {
      EXPECT_TRUE(op.documented.count(op.exampleStatus))
          << at << ": x-example-status " << op.exampleStatus << " is not a documented response";
    }
    EXPECT_TRUE(op.documented.count(401)) << at << ": the 401 of the token check is undocumented";
    if (!op.exampleBody.empty()) {
      EXPECT_FALSE(nlohmann::json::parse(op.exampleBody, nullptr, false).is_discarded())
          << at << ": the body example is not one line of JSON";
    }
  }
}

// The document's own reply examples hold its schemas: the schemas say what
// their words say, and the validator knows every keyword they use.
TEST(OpenAPIDocument, ReplyExamplesHoldTheirSchemas) {
  const nlohmann::json& doc = apiDocument().json();
  ASSERT_TRUE(doc.contains("paths"));
  int checked = 0;
  auto checkContent = [&](const std::string& at, const nlohmann::json& content) {
    for (const auto& [type, media] : content.items()) {
      if (!type.starts_with("application/json") || !media.contains("schema")) {
        continue;
      }
      std::vector<std::pair<std::string, nlohmann::json>> examples;
      if (media.contains("example")) {
        examples.emplace_back("example", media["example"]);
      }
      const nlohmann::json named = media.value("examples", nlohmann::json::object());
      for (const auto& [name, ex] : named.items()) {
        examples.emplace_back(name, ex.value("value", nlohmann::json()));
      }
      for (const auto& [name, value] : examples) {
        std::vector<std::string> faults;
        support::checkSchema(doc, media["schema"], value, "", &faults);
        EXPECT_TRUE(faults.empty()) << at << " " << name << ":\n" << nlohmann::json(faults).dump(2);
        ++checked;
      }
    }
  };
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      if (!op.is_object() || !op.contains("responses")) {
        continue;
      }
      for (const auto& [code, response] : op["responses"].items()) {
        if (response.contains("content")) {
          checkContent(method + " " + path + " " + code, response["content"]);
        }
      }
    }
  }
  for (const auto& [name, response] : doc["components"]["responses"].items()) {
    checkContent("components/responses/" + name, response.value("content", nlohmann::json()));
  }
  EXPECT_GE(checked, 60);
}

// The check every end-to-end reply goes through, on replies it must pass
// and replies it must fault.
TEST(OpenAPIDocument, ReplyCheckTellsAgreementFromDisagreement) {
  const support::ApiDocument& doc = apiDocument();
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    int status;
    std::string contentType;
    const char* body;
    bool agrees;
  } cases[] = {
      {"ping", "GET", "/api/v1/ping", 200, json, R"({"ok":true,"service":"zentrop-agent"})", true},
      {"a batch's invalid JSON", "POST", "/api/v1/routes/batch", 400, json,
       R"({"error":"invalid JSON"})", true},
      {"a batch's invalid items", "POST", "/api/v1/routes/batch?dry_run=0", 400, json,
       R"({"error":"invalid items: put[0]: invalid domain","invalid":[{"error":"invalid domain","item":"put[0]"}]})",
       true},
      {"the token check", "DELETE", "/api/v1/routes/a.example", 401, json,
       R"({"error":"unauthorized"})", true},
      {"the router's 404 is not the document's", "GET", "/api/v1/nope", 404,
       "text/plain; charset=utf-8", "404 page not found\n", true},
      {"the router's 405 is not the document's", "POST", "/api/v1/ping", 405,
       "text/plain; charset=utf-8", "Method Not Allowed\n", true},
      {"an audit line of the agent's own", "GET", "/api/v1/audit?limit=1", 200, json,
       R"({"entries":[{"time":"2026-01-02T03:04:05Z","who":"acme","domain":"a.example","files":[{"path":"/k","secret":true,"change":"modified"}]}]})",
       true},
      {"a required key missing", "GET", "/api/v1/ping", 200, json, R"({"ok":true})", false},
      {"a wrong type", "GET", "/api/v1/audit", 200, json, R"({"entries":{}})", false},
      {"a status the operation does not document", "GET", "/api/v1/ping", 418, json,
       R"({"error":"teapot"})", false},
      {"not JSON under a JSON type", "GET", "/api/v1/ping", 200, json, "ok", false},
  };
  for (const Case& c : cases) {
    const std::string fault = doc.checkReply(c.method, c.target, c.status, c.contentType, c.body);
    EXPECT_EQ(fault.empty(), c.agrees) << c.label << ": " << fault;
  }
}

class OpenAPIExamples : public AgentTest {};

// The operations run in document order against one agent, as a controller
// would send them to a fresh host with nginx: the route is published before
// it is read, listed and deleted.
TEST_F(OpenAPIExamples, EachExampleGetsItsDocumentedStatus) {
  // A host with ufw active and 7443 already allowed; systemctl, journalctl
  // and the rest answer as for an active frps.
  tools().define("ufw", {{{"status"},
                          false,
                          "Status: active\n\nTo   Action   From\n7443/tcp ALLOW Anywhere\n",
                          "",
                          0,
                          ""},
                         {{"allow"}, true, "Rule added\nRule added (v6)\n", "", 0, ""}});
  ASSERT_TRUE(startNginx());
  ASSERT_TRUE(startAgent());

  auto ops = readOperations(documentPath());
  ASSERT_EQ(ops.size(), routerTable().size());
  int ran = 0;
  for (const auto& op : ops) {
    if (!op.exampleSkip.empty()) {
      continue;
    }
    // Every response documents the Server and X-Request-Id headers.
    const std::string id = "example-" + std::to_string(ran);
    support::Headers headers{{"X-Request-Id", id}};
    if (!op.exampleBody.empty()) {
      headers.emplace_back("Content-Type", "application/json");
    }
    auto r = agent().request(op.method, op.exampleTarget, op.exampleBody, headers);
    EXPECT_EQ(r.status, op.exampleStatus) << op.method << " " << op.exampleTarget << " "
                                          << op.exampleBody << "\n-> " << r.body << r.error;
    EXPECT_EQ(r.header("X-Request-Id"), id) << op.method << " " << op.exampleTarget;
    EXPECT_EQ(r.header("Server"), base::kAgentProduct) << op.method << " " << op.exampleTarget;
    // Every reply is JSON but the Prometheus exposition.
    if (!r.header("Content-Type").starts_with("text/plain; version=0.0.4")) {
      EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded())
          << op.method << " " << op.exampleTarget << ": not JSON: " << r.body;
    }
    ++ran;
  }
  EXPECT_GE(ran, 20);
}

}  // namespace
}  // namespace e2e
