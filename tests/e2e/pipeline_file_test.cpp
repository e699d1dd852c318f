// Pipeline files that are misread, hostile or out of bounds, as validate, plan and run see them:
// parse warnings on standard error (and in the JSON report), a quick clear refusal of anything but
// a regular file of sensible size, and the limits on retries and timeouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;

// Job "b" is written at four spaces, so the reader drops its list item and its step joins "a";
// the run line is single-quoted and keeps its quotes.
constexpr const char* kMisread =
    "schema: mirvek/v1\n"
    "name: misread\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: a\n"
    "        steps:\n"
    "          - name: first\n"
    "            run: 'echo quoted'\n"
    "    - name: b\n"
    "        steps:\n"
    "          - name: second\n"
    "            run: echo second\n";

const std::string kWarnQuoted =
    "Warning: line 9: single-quoted value keeps its quotes; use double quotes: "
    "\"run: 'echo quoted'\"\n";
const std::string kWarnIgnored =
    "Warning: line 10: list item ignored; check its indentation: \"- name: b\"\n";

TEST(PipelineFile, ValidateReportsParseWarnings) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kMisread);
  const RunResult text = box.run({"validate"});
  EXPECT_EQ(text.status, 0) << Describe(text);
  EXPECT_EQ(text.out,
            "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"misread\".\n");
  EXPECT_EQ(text.err, kWarnQuoted + kWarnIgnored);

  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(json.status, 0) << Describe(json);
  EXPECT_EQ(json.err, "");
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["valid"], true);
  EXPECT_EQ(doc["warnings"],
            nlohmann::json::parse(R"([
              {"path": "", "message": "line 9: single-quoted value keeps its quotes; use double quotes: \"run: 'echo quoted'\"",
               "code": "single_quoted_value"},
              {"path": "", "message": "line 10: list item ignored; check its indentation: \"- name: b\"",
               "code": "list_item_ignored"}])"));

  // A file without a schema line has always had the implicit-schema warning; it now shows too,
  // and a warning comes after the failure report of an invalid file.
  box.write("mirvek-ci.yaml", "name: x\nstages:\n");
  const RunResult invalid = box.run({"validate"});
  EXPECT_EQ(invalid.status, 1) << Describe(invalid);
  EXPECT_EQ(invalid.err.rfind("Warning: Pipeline uses an implicit schema. Add \"schema: mirvek/v1\".\n"
                              "Error: validation failed: ",
                              0),
            0u)
      << invalid.err;
}

TEST(PipelineFile, WarningTextCannotDriveTheTerminal) {
  Sandbox box;
  std::string text = kMisread;
  text.replace(text.find("    - name: b"), 13, "    - name: \x1b]0;owned\x07\x1b[2J");
  box.write("mirvek-ci.yaml", text);
  const RunResult r = box.run({"validate"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"- name: \\x1b]0;owned\\a\\x1b[2J\""), std::string::npos) << r.err;
}

TEST(PipelineFile, PlanAndRunPrintWarningsFirst) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kMisread);
  const RunResult plan = box.run({"plan"});
  EXPECT_EQ(plan.status, 0) << Describe(plan);
  EXPECT_EQ(plan.err, kWarnQuoted + kWarnIgnored);
  EXPECT_EQ(plan.out.rfind("Execution plan:\n", 0), 0u) << plan.out;

  const RunResult run = box.run({"run"}, 60s);
  EXPECT_EQ(run.err.rfind(kWarnQuoted + kWarnIgnored, 0), 0u) << Describe(run);
}

// Each case is guarded by a short time limit: a read that waits for ever fails the test instead
// of blocking it.
TEST(PipelineFile, OnlyARegularPipelineFileIsRead) {
  const std::vector<std::string> commands[] = {{"validate"}, {"plan"}, {"run"}};
  for (const std::string target : {"/dev/zero", "/dev/urandom", "fifo"}) {
    Sandbox box;
    if (target == "fifo") {
      ASSERT_EQ(::mkfifo(box.path("mirvek-ci.yaml").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, box.path("mirvek-ci.yaml"));
    }
    for (const auto& args : commands) {
      const RunResult r = box.run(args, 10s);
      ASSERT_FALSE(r.timedOut) << target << " " << args[0];
      EXPECT_EQ(r.status, 1) << target << " " << args[0] << "\n" << Describe(r);
      EXPECT_EQ(r.err, "Error: mirvek-ci.yaml is not a regular file\n") << target << " " << args[0];
    }
    const RunResult json = box.run({"validate", "--json"}, 10s);
    ASSERT_FALSE(json.timedOut) << target;
    EXPECT_EQ(nlohmann::json::parse(json.out)["errors"][0]["message"],
              "mirvek-ci.yaml is not a regular file");
    EXPECT_FALSE(std::filesystem::exists(box.path(".mirvek-ci"))) << target;
  }
}

TEST(PipelineFile, OversizedPipelineFileIsRefused) {
  Sandbox box;
  box.write("mirvek-ci.yaml", std::string(16 * 1024 * 1024 + 1, '\n'));
  const RunResult r = box.run({"validate"}, 20s);
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err, "Error: mirvek-ci.yaml is larger than 16 MiB\n");
}

TEST(PipelineFile, OnlyARegularEnvFileIsRead) {
  const std::string pipeline =
      "schema: mirvek/v1\n"
      "name: env\n"
      "envFiles:\n"
      "  - build.env\n"
      "stages:\n"
      "  - name: build\n"
      "    jobs:\n"
      "      - name: a\n"
      "        steps:\n"
      "          - name: s\n"
      "            run: echo hi\n";
  for (const std::string target : {"/dev/zero", "fifo"}) {
    Sandbox box;
    box.write("mirvek-ci.yaml", pipeline);
    if (target == "fifo") {
      ASSERT_EQ(::mkfifo(box.path("build.env").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, box.path("build.env"));
    }
    for (const std::string command : {"validate", "plan", "run"}) {
      const RunResult r = box.run({command}, 10s);
      ASSERT_FALSE(r.timedOut) << target << " " << command;
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_EQ(r.err, "Error: validation failed: env file \"build.env\" is not a regular file\n")
          << target << " " << command;
    }
  }
}

// Retries and timeouts that would overflow are refused before anything runs; an output reference
// to a matrix job names the variants it could mean.
TEST(PipelineFile, LimitsAndAmbiguousReferencesAreRefused) {
  Sandbox box;
  box.write("mirvek-ci.yaml",
            "schema: mirvek/v1\n"
            "name: limits\n"
            "stages:\n"
            "  - name: build\n"
            "    jobs:\n"
            "      - name: compile\n"
            "        strategy:\n"
            "          matrix:\n"
            "            linux:\n"
            "              os: linux\n"
            "            mac:\n"
            "              os: mac\n"
            "        steps:\n"
            "          - name: make\n"
            "            run: echo x=1 >> \"$VRK_OUTPUT\"\n"
            "            retries: 9223372036854775807\n"
            "            timeout: 2562047h\n"
            "      - name: ship\n"
            "        needs: compile\n"
            "        steps:\n"
            "          - name: push\n"
            "            run: echo ${needs.compile.outputs.x}\n");
  const std::string make = "stage[0] \"build\" job[0] \"compile\" step[0] \"make\": ";
  const std::string push = "stage[0] \"build\" job[1] \"ship\" step[0] \"push\": ";
  const std::string messages =
      "  - " + make + "timeout \"2562047h\" is longer than the maximum of 30 days (720h)\n"
      "  - " + make + "retries must be at most 1000\n"
      "  - " + push + "output reference \"${needs.compile.outputs.x}\" is ambiguous across the "
      "variants of matrix job \"compile\": compile[linux], compile[mac]\n";
  const RunResult v = box.run({"validate"});
  EXPECT_EQ(v.status, 1) << Describe(v);
  EXPECT_EQ(v.out, "Pipeline validation failed: mirvek-ci.yaml\n\nErrors:\n" + messages);

  const RunResult run = box.run({"run"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_EQ(run.err, "Error: validation failed:\n" + messages);
  EXPECT_FALSE(std::filesystem::exists(box.path(".mirvek-ci")));
}

}  // namespace
}  // namespace vrk::e2e
