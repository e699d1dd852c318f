// The editor's and the run form's view of a managed pipeline: every validation issue points at the
// line of the text as the editor sent it (name line or not), and the pipeline reply lists the
// parameters a run asks for without giving away a secret's default.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "unit/server_fixture.h"

namespace vrk::server {
namespace {

// Each test starts with project Demo and its pipeline ci made through the same API it goes on to
// test, so the texts are posted to /api/projects/demo/pipelines/ci. The replies are then compared
// with those texts line by line.
class RunFormTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    createProject("Demo");
    Reply r = call("POST", "/api/projects/demo/pipelines", Json{{"name", "ci"}, {"template", "basic"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The text of 1-based line `n`.
  static std::string lineOf(const std::string& text, int64_t n) {
    std::vector<std::string> lines = Split(text, "\n");
    return n >= 1 && static_cast<size_t>(n) <= lines.size() ? lines[n - 1] : "<none>";
  }
};

// Ends inside the jobs list, so whatever is appended has to begin with a job indented by six
// spaces.
constexpr char kHead[] = "schema: mirvek/v1\n\nstages:\n  - name: build\n    jobs:\n";

TEST_F(RunFormTest, EveryIssueNamesTheLineOfTheTextAsSent) {
  struct Case {
    const char* what;
    std::string yaml;
    std::vector<std::string> lines;  // per error, in order: the text of the line it names
  };
  // Ends with a step that has only a name. A case then adds a run line to complete it, adds a
  // bogus key for a reader error, or leaves it as it is for a rule error on the step's name line.
  const std::string steps = "        steps:\n          - name: hello\n";
  const Case cases[] = {
      {"reader error below a name line",
       "name: mine\n" + std::string(kHead) + "      - name: test\n" + steps + "            bogus: 1\n",
       {"            bogus: 1"}},
      {"reader error without a name line",
       std::string(kHead) + "      - name: test\n" + steps + "            bogus: 1\n",
       {"            bogus: 1"}},
      {"name line in the middle, rule errors by place below it",
       std::string(kHead) + "      - name: test\n" + steps + "            run: echo\n" +
           "name: late\n" + "      - name: test\n" + steps,
       {"      - name: test", "          - name: hello"}},
      {"parameter rules",
       "parameters:\n  - name: ok\n    default: a\n  - name: bad name\n  - name: ok\n" +
           std::string(kHead) + "      - name: test\n" + steps + "            run: echo\n",
       {"  - name: bad name", "  - name: ok"}},
  };
  for (const Case& c : cases) {
    for (const char* route : {"validate", "yaml"}) {
      // force goes with the text so that the yaml route stores it in spite of its errors; the
      // stored check after the loop relies on that.
      Reply r = call("POST", std::string("/api/projects/demo/pipelines/ci/") + route,
                     Json{{"yaml", c.yaml}, {"force", true}}.dump());
      ASSERT_EQ(r.status, 200) << c.what << r.body;
      // The yaml route nests the validation inside its reply, while validate returns it as the
      // data itself.
      Json v = std::string(route) == "yaml" ? data(r)["validation"] : data(r);
      ASSERT_EQ(v["errors"].size(), c.lines.size()) << c.what << v.dump();
      for (size_t i = 0; i < c.lines.size(); ++i) {
        const Json& e = v["errors"][i];
        EXPECT_EQ(lineOf(c.yaml, e.value("line", int64_t{0})), c.lines[i]) << c.what << " " << route << e.dump();
        const std::string msg = e["message"].get<std::string>();
        if (StartsWith(msg, "line ")) {
          EXPECT_TRUE(StartsWith(msg, "line " + std::to_string(e["line"].get<int64_t>()) + ":")) << msg;
          EXPECT_EQ(e["code"], "line_" + std::to_string(e["line"].get<int64_t>()) + "_unsupported_or_misplaced");
        }
      }
    }
  }
  // The saved file lost the name line; validating it as stored names its own lines.
  call("POST", "/api/projects/demo/pipelines/ci/yaml", Json{{"yaml", cases[0].yaml}, {"force", true}}.dump());
  Reply stored = call("POST", "/api/projects/demo/pipelines/ci/validate");
  const std::string saved = data(call("GET", "/api/projects/demo/pipelines/ci"))["yaml"];
  // Looked up in the text read back, not in the text sent, because the same mistake now sits one
  // line higher.
  EXPECT_EQ(lineOf(saved, data(stored)["errors"][0]["line"].get<int64_t>()), "            bogus: 1");
}

TEST_F(RunFormTest, PipelineReplyListsParametersWithoutSecretDefaults) {
  // target is declared twice: the later declaration replaces the first one whole, description
  // included, and takes its own place at the end of the list. apiToken has no secret flag, yet it
  // is expected to be listed as secret.
  const std::string yaml =
      "parameters:\n"
      "  - name: target\n    description: Where to deploy\n    default: dev\n"
      "    allowed:\n      - dev\n      - staging\n      - prod\n"
      "  - name: packageName\n    required: true\n"
      "  - name: apiToken\n    default: s3cr3t-default\n"
      "  - name: plain\n    secret: true\n    default: hidden-too\n"
      "  - name: target\n    default: staging\n    allowed:\n      - dev\n      - staging\n" +
      std::string(kHead) + "      - name: test\n        steps:\n          - name: s\n            run: echo\n";
  ASSERT_EQ(call("POST", "/api/projects/demo/pipelines/ci/yaml", Json{{"yaml", yaml}, {"force", true}}.dump()).status, 200);
  const Json params = data(call("GET", "/api/projects/demo/pipelines/ci"))["parameters"];
  const Json want = Json::parse(R"([
    {"allowed": [], "description": "", "hasDefault": false, "name": "packageName", "required": true, "secret": false},
    {"allowed": [], "description": "", "hasDefault": true, "name": "apiToken", "required": false, "secret": true},
    {"allowed": [], "description": "", "hasDefault": true, "name": "plain", "required": false, "secret": true},
    {"allowed": ["dev", "staging"], "default": "staging", "description": "", "hasDefault": true, "name": "target", "required": false, "secret": false}
  ])");
  // Arrays compare in order and objects by their exact keys, so a "default" key on either secret
  // parameter would fail here. hasDefault still tells the form that a value exists.
  EXPECT_EQ(params, want) << params.dump(2);
  // The /yaml form of the read carries the same list; an unparsable text has none.
  EXPECT_EQ(data(call("GET", "/api/projects/demo/pipelines/ci/yaml"))["parameters"], want);
  call("POST", "/api/projects/demo/pipelines/ci/yaml", Json{{"yaml", "stages: 5\n"}, {"force", true}}.dump());
  EXPECT_EQ(data(call("GET", "/api/projects/demo/pipelines/ci"))["parameters"], Json::array());
}

}  // namespace
}  // namespace vrk::server
