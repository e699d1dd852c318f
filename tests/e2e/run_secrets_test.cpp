// Secrets stay masked on every path a run can show them: error texts, sensitive job outputs used
// by later jobs and echoed by their own step, cache keys, artifact paths, encoded forms, and the
// inspection commands that read the record afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string pipelineWith(const std::string& steps) {
  return "schema: mirvek/v1\n"
         "name: secrets\n"
         "parameters:\n"
         "  - name: tok\n"
         "    secret: true\n"
         "    default: none\n"
         "stages:\n"
         "  - name: build\n"
         "    jobs:\n"
         "      - name: a\n"
         "        steps:\n" +
         steps;
}

// Everything a run leaves for a person to read: console, run log, record, and what the inspection
// commands print about the build.
std::vector<std::string> everythingShown(const Sandbox& sb, const RunResult& r) {
  std::vector<std::string> texts{r.out, r.err};
  const std::string id = LineValue(r.out, "Build ID");
  if (id.empty()) return texts;
  texts.push_back(sb.read(".mirvek-ci/logs/" + id + ".log"));
  texts.push_back(sb.read(".mirvek-ci/builds/" + id + ".json"));
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"build", "show", id}, {"report", id}, {"diagnose", id}, {"artifacts", id}}) {
    const RunResult shown = sb.run(cmd);
    texts.push_back(shown.out + shown.err);
  }
  for (const auto& e : fs::recursive_directory_iterator(sb.path(".mirvek-ci"))) {
    texts.push_back(e.path().string());
  }
  return texts;
}

TEST(RunSecrets, NoPathShowsASecret) {
  const std::string secret = "S3cr3t-Value-7788";
  struct Case {
    const char* name;
    std::string steps;
    bool succeeds;
  };
  const Case cases[] = {
      {"an output key that is the secret",
       "          - name: bad key\n"
       "            run: echo \"$TOK_SECRET=1\" >> \"$VRK_OUTPUT\"\n"
       "            env:\n"
       "              TOK_SECRET: ${params.tok}\n",
       false},
      {"a failing command that quotes it",
       "          - name: quote\n"
       "            run: echo \"using ${params.tok}\" >&2; exit 3\n",
       false},
      {"its encoded forms",
       "          - name: encode\n"
       "            run: |\n"
       "              printf %s '${params.tok}' | base64\n"
       "              printf 'x%s' '${params.tok}' | base64\n"
       "              echo '{\"t\":\"${params.tok}\"}'\n",
       true},
      {"an artifact named after a sensitive output",
       "          - name: mint\n"
       "            run: echo \"api_token=${params.tok}\" >> \"$VRK_OUTPUT\"\n"
       "      - name: b\n"
       "        needs:\n"
       "          - a\n"
       "        steps:\n"
       "          - name: produce\n"
       "            run: mkdir -p out && echo data > \"out/${needs.a.outputs.api_token}.txt\"\n"
       "            artifacts:\n"
       "              - out/${needs.a.outputs.api_token}.txt\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.write("mirvek-ci.yaml", pipelineWith(c.steps));
    const RunResult r = sb.run({"run", "--param", "tok=" + secret});
    EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << Describe(r);
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    for (const std::string& text : everythingShown(sb, r)) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find("UzNjcjN0LVZhbHVlLTc3ODg"), std::string::npos) << text;  // base64 of it
    }
  }
}

// Programs print secrets inside JSON: with or without escapes of "/", of "<" ">" "&", and of every
// character beyond ASCII. None of those texts may show the value.
TEST(RunSecrets, JsonPrintedSecretsAreMasked) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string secret = "Pa\"ss\\w/rd<&>\xc3\xa4-91";
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           pipelineWith("          - name: dump\n"
                        "            run: |\n"
                        "              python3 -c 'import json, os; v = os.environ[\"T\"]; "
                        "print(json.dumps(v)); print(json.dumps({\"t\": v}, ensure_ascii=False)); "
                        "print(json.dumps(v).replace(\"/\", \"\\\\/\"))'\n"
                        "            env:\n"
                        "              T: ${params.tok}\n"));
  const RunResult r = sb.run({"run", "--param", "tok=" + secret});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Three masked lines, each the quotes of a JSON text around the mask.
  EXPECT_NE(r.out.find("\"***\"\n{\"t\": \"***\"}\n\"***\"\n"), std::string::npos) << r.out;
  for (const std::string& text : everythingShown(sb, r)) {
    for (const char* form : {"Pa\\\"ss", "w/rd", "w\\/rd", "\\u00e4-91", "\xc3\xa4-91"}) {
      EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << text;
    }
  }
}

// A sensitive output is a secret of the whole run once it is read: its own step's echo, a later
// job using it, the record (which stores "***"), and a cache key built from it (refused).
TEST(RunSecrets, SensitiveOutputsAreSecretsOfTheRun) {
  const std::string token = "0utput-T0ken-4455";
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: outputs\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: mint\n"
           "        steps:\n"
           "          - name: make token\n"
           "            run: |\n"
           "              echo \"api_token=" + token + "\" >> \"$VRK_OUTPUT\"\n"
           "              echo \"minted " + token + "\"\n"
           "      - name: use\n"
           "        needs:\n"
           "          - mint\n"
           "        steps:\n"
           "          - name: print it\n"
           "            run: echo \"got ${needs.mint.outputs.api_token}\"\n"
           "          - name: cache on it\n"
           "            cache:\n"
           "              action: save\n"
           "              key: deps-${needs.mint.outputs.api_token}\n"
           "              paths:\n"
           "                - deps\n");
  sb.write("deps/x.txt", "x");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("minted ***\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got ***\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("secret value cannot be used in cache key or cache path"), std::string::npos)
      << r.out;
  const json rec = BuildRecord(sb, r);
  EXPECT_EQ(rec["stages"][0]["jobs"][0]["outputs"]["api_token"], "***");
  for (const std::string& text : everythingShown(sb, r)) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/cache")) &&
               !fs::is_empty(sb.path(".mirvek-ci/cache")));
}

}  // namespace
}  // namespace vrk::e2e
