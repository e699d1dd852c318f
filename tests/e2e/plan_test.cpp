// `vrk plan` as a user runs it: flags, the missing-file hint, parameters and both output forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// Runs the plan command in a fresh sandbox for each test and compares its exit status, standard
// output and standard error with exact text or parsed JSON. The pipelines below are written to
// disk as mirvek-ci.yaml, and a test that needs another situation overwrites that file between
// runs. Together the failure tests pin the order of checks: flag syntax first, then the presence
// of the file, then its content and the parameter values. A failed plan is expected to leave
// standard output empty, so a caller reading JSON does not get half a document.
constexpr const char* kUsage = "Error: usage: vrk plan [--json] [--param key=value]\n";

// Sets no shell, working directory, condition or parallel limit, so the values for these in the
// expected plan text are the defaults.
constexpr const char* kHello =
    "schema: mirvek/v1\n"
    "name: hello\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: greet\n"
    "        steps:\n"
    "          - name: say\n"
    "            run: echo hi\n";

// The shape of the matrix starter: two variants, a job that needs them, and a cache keyed on a
// lock file.
constexpr const char* kMatrix =
    "schema: mirvek/v1\n"
    "name: matrix demo\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: build\n"
    "        strategy:\n"
    "          matrix:\n"
    "            dev:\n"
    "              target: dev\n"
    "            prod:\n"
    "              target: prod\n"
    "        steps:\n"
    "          - name: deps\n"
    "            cache:\n"
    "              action: restore\n"
    "              key: node-${hashFiles('package-lock.json')}\n"
    "              paths:\n"
    "                - node_modules\n"
    "          - name: compile\n"
    "            run: echo building ${matrix.target}\n"
    "      - name: summary\n"
    "        needs: build\n"
    "        steps:\n"
    "          - name: report\n"
    "            run: echo done\n";

// One secret parameter without a default and one ordinary parameter with a default, both used by
// the same run line. This lets one plan show the mask, the default and the untouched references
// side by side.
constexpr const char* kSecret =
    "schema: mirvek/v1\n"
    "name: deploy\n"
    "parameters:\n"
    "  - name: apiToken\n"
    "    secret: true\n"
    "  - name: region\n"
    "    default: eu\n"
    "stages:\n"
    "  - name: ship\n"
    "    jobs:\n"
    "      - name: push\n"
    "        steps:\n"
    "          - name: upload\n"
    "            run: upload --token ${params.apiToken} --region ${params.region}\n";

// The pipeline file is valid and present, so the usage line can only come from the arguments. A
// pipeline path is refused like any other positional argument, and --json takes no value of this
// kind.
TEST(CliPlan, UsageErrors) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kHello);
  const std::vector<std::vector<std::string>> cases = {
      {"plan", "extra"},   {"plan", "--bogus"},
      {"plan", "--param"}, {"plan", "--json=maybe"},   {"plan", "--json", "mirvek-ci.yaml"},
  };
  // The last argument differs in each case, which makes it enough to identify the failing one in
  // the messages.
  for (const auto& args : cases) {
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << args.back() << ": " << Describe(r);
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, kUsage) << args.back();
  }
}

TEST(CliPlan, MissingPipelineFile) {
  Sandbox box;
  const std::string want =
      "Error: Pipeline file not found: mirvek-ci.yaml\n"
      "\n"
      "Suggested commands:\n"
      "  vrk scan\n"
      "  vrk init --auto\n";
  // The third command has a malformed parameter, "a" without "=", but the missing file is reported
  // first. With a file in place the same arguments give the --param error checked in
  // ErrorsPassThrough.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"plan"}, {"plan", "--json"}, {"plan", "--param", "a"}}) {
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
  // Flags are checked before the file.
  EXPECT_EQ(box.run({"plan", "extra"}).err, kUsage);
}

TEST(CliPlan, TextOfSmallPipeline) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kHello);
  const RunResult r = box.run({"plan"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  // The whole text is compared, so a change to any label, indent or blank line in the text form
  // shows up here. Working directory and shell appear twice because both the job and its steps
  // print them, and a step without a condition shows success().
  EXPECT_EQ(r.out,
            "Execution plan:\n"
            "Pipeline: hello\n"
            "Pipeline file: mirvek-ci.yaml\n"
            "\n"
            "Stage: build\n"
            "  Max parallel jobs: 1\n"
            "  Job: greet\n"
            "    Working directory: .\n"
            "    Shell: default\n"
            "    Steps:\n"
            "      - say\n"
            "        Run: echo hi\n"
            "        Working directory: .\n"
            "        Shell: default\n"
            "        Condition: success()\n"
            "\n");
  // A dry run leaves no trace in the project.
  EXPECT_FALSE(std::filesystem::exists(box.path(".mirvek-ci")));
}

TEST(CliPlan, SecretParameterIsMasked) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kSecret);
  const std::string secret = "s3cr3t-value";

  const RunResult text = box.run({"plan", "--param", "apiToken=" + secret});
  EXPECT_EQ(text.status, 0) << Describe(text);
  // Only apiToken was passed, so region shows its default, eu. The mask replaces the value and
  // keeps the name.
  EXPECT_NE(text.out.find("Parameters:\n  apiToken=****\n  region=eu\n\n"), std::string::npos)
      << text.out;
  // The run script shows the reference, not the value.
  EXPECT_NE(text.out.find("        Run: upload --token ${params.apiToken} --region ${params.region}\n"),
            std::string::npos)
      << text.out;
  // Searches the complete output, so the value may not turn up in any section, not just in the
  // parameter list.
  EXPECT_EQ(text.out.find(secret), std::string::npos);

  // One --param carries two pairs split at the comma, and the region given here replaces the
  // default eu.
  const RunResult json = box.run({"plan", "--json", "--param", "apiToken=" + secret + ",region=us"});
  EXPECT_EQ(json.status, 0) << Describe(json);
  EXPECT_EQ(json.out.find(secret), std::string::npos);
  const auto doc = nlohmann::json::parse(json.out);
  // Each inner list is a pair that starts with a string, so the JSON library builds an object from
  // them: {"apiToken": "****", "region": "us"}.
  EXPECT_EQ(doc["parameters"], (nlohmann::json{{"apiToken", "****"}, {"region", "us"}}));
}

// Follows one matrix job through the JSON form: its split into variants, the rewritten needs of
// the job after it, and the cache key computed from a file in the sandbox.
TEST(CliPlan, JsonShapeOfMatrixPipeline) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kMatrix);
  box.write("package-lock.json", "{}\n");
  // The single-dash spelling is accepted as well as --json.
  const RunResult r = box.run({"plan", "-json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // Members in their fixed order; no parameter map when there are no parameters.
  EXPECT_TRUE(r.out.starts_with("{\n"
                                "  \"pipeline\": \"matrix demo\",\n"
                                "  \"pipelineFile\": \"mirvek-ci.yaml\",\n"
                                "  \"environment\": {},\n"
                                "  \"stages\": [\n"))
      << r.out;
  const auto doc = nlohmann::json::parse(r.out);

  // The four members are the ones in the prefix above; a fifth would mean that an empty parameter
  // map had been written after all.
  EXPECT_EQ(doc.size(), 4u);

  const auto& jobs = doc["stages"][0]["jobs"];
  // Two variants of build plus summary make three, with the variants in the order the file lists
  // them.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]["name"], "build[dev]");
  EXPECT_EQ(jobs[1]["name"], "build[prod]");
  // Both variants keep the name they share in the file, and a job without dependencies has an
  // empty array, not null or a missing member.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(jobs[i]["baseName"], "build");
    EXPECT_EQ(jobs[i]["needs"], nlohmann::json::array());
  }
  // The variant's own name is added to its variables under "name", which is what makes
  // ${matrix.name} usable in a run line.
  EXPECT_EQ(jobs[1]["matrix"], (nlohmann::json{{"name", "prod"}, {"target", "prod"}}));
  // The file says only "needs: build"; the plan widens that to every variant. Two plain strings in
  // braces make a JSON array here, unlike the pairs above, which make an object.
  EXPECT_EQ(jobs[2]["needs"], (nlohmann::json{"build[dev]", "build[prod]"}));
  EXPECT_FALSE(jobs[2].contains("matrix"));

  const auto& steps = jobs[0]["steps"];
  EXPECT_EQ(steps[1]["run"], "echo building dev");
  EXPECT_EQ(jobs[1]["steps"][1]["run"], "echo building prod");
  const std::string key = steps[0]["cache"]["key"];
  // Five characters of "node-" and 64 hexadecimal digits of the digest, 69 in all. This stops the
  // test early, since the checks that follow index into the key.
  ASSERT_EQ(key.size(), 5u + 64u) << key;
  EXPECT_EQ(key.substr(0, 5), "node-");
  // The search starts at index 5 because the prefix itself contains letters that are not
  // hexadecimal digits.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 5), std::string::npos) << key;
  // No matching file would give the digest of empty input; the lock file is there.
  EXPECT_NE(key, "node-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(steps[0]["cache"]["restoreKeys"], nlohmann::json::array());
  // The pipeline gives this step no type; having a cache block instead of a run line is what makes
  // it a cache step.
  EXPECT_EQ(steps[0]["type"], "cache");
}

// Each variant of a two-variable matrix shows its own commands, in both forms; a parameter
// reference stays as written.
TEST(CliPlan, MatrixValuesResolvedPerVariant) {
  Sandbox box;
  box.write("mirvek-ci.yaml",
            "schema: mirvek/v1\nname: grid\nparameters:\n  - name: level\n    default: \"2\"\n"
            "stages:\n  - name: s\n    jobs:\n      - name: cc\n        strategy:\n"
            "          matrix:\n            gcc-x64:\n              compiler: gcc\n"
            "              arch: x64\n            clang-arm:\n              compiler: clang\n"
            "              arch: arm64\n        steps:\n          - name: make\n"
            "            run: |\n              make CC=${matrix.compiler} ARCH=${matrix.arch}"
            " O=${params.level}\n              echo ${matrix.name}\n");
  const RunResult text = box.run({"plan"});
  ASSERT_EQ(text.status, 0) << Describe(text);
  // The job heading and the commands are looked up separately, so lines printed between them may
  // change. These searches do not tie commands to a job; the JSON checks further down do that by
  // index.
  for (const std::string& block : {std::string("  Job: cc[gcc-x64]\n"), std::string(
                                       "        Run:\n"
                                       "          make CC=gcc ARCH=x64 O=${params.level}\n"
                                       "          echo gcc-x64\n"),
                                   std::string("  Job: cc[clang-arm]\n"), std::string(
                                       "        Run:\n"
                                       "          make CC=clang ARCH=arm64 O=${params.level}\n"
                                       "          echo clang-arm\n")}) {
    EXPECT_NE(text.out.find(block), std::string::npos) << block << "in:\n" << text.out;
  }
  // A leftover matrix reference anywhere in the text would mean that some field was not resolved.
  EXPECT_EQ(text.out.find("${matrix."), std::string::npos) << text.out;

  const RunResult json = box.run({"plan", "--json"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  const auto jobs = nlohmann::json::parse(json.out)["stages"][0]["jobs"];
  // Two variables with two values each still give two jobs, not four: each named entry is one
  // complete variant, and the values are not combined.
  ASSERT_EQ(jobs.size(), 2u);
  // The block scalar keeps its line breaks, including the last one, so the script ends in a
  // newline.
  EXPECT_EQ(jobs[0]["steps"][0]["run"], "make CC=gcc ARCH=x64 O=${params.level}\necho gcc-x64\n");
  EXPECT_EQ(jobs[1]["steps"][0]["run"],
            "make CC=clang ARCH=arm64 O=${params.level}\necho clang-arm\n");
}

TEST(CliPlan, ErrorsPassThrough) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kSecret);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first value has no "=" and cannot be split; the second splits well but names a parameter
  // the pipeline does not declare.
  const std::vector<Case> cases = {
      {{"plan", "--param", "a"}, "Error: invalid --param value \"a\"; expected key=value\n"},
      {{"plan", "--param", "nope=1"}, "Error: unknown parameter \"nope\"\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = box.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // A cache key that needs a parameter without a value fails the plan before anything is printed.
  box.write("mirvek-ci.yaml",
            "schema: mirvek/v1\nname: x\nparameters:\n  - name: region\n"
            "stages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n"
            "          - name: c\n            cache:\n              action: save\n"
            "              key: k-${params.region}\n              paths:\n                - out\n");
  // Here region has neither a default nor a --param value. A run line would just show the
  // reference, but a cache key is resolved while planning, so the missing value stops the plan in
  // both output forms.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"plan"}, {"plan", "--json"}}) {
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unknown parameter reference \"region\"\n");
  }

  // Load errors come back as the loader words them.
  box.write("mirvek-ci.yaml", "schema: mirvek/v1\nworkers: 3\n");
  // The unknown key stands on the second line of the file, which is the line number the message
  // must give.
  const RunResult bad = box.run({"plan"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: line 2: unsupported or misplaced YAML: workers: 3\n");
}

}  // namespace
}  // namespace vrk::e2e
