// `vrk import` as a user runs it: source detection, the account, --json, --output and the written
// file passing `vrk validate` and `vrk plan`.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "unit/importer_fixture.h"

namespace vrk::e2e {
namespace {

// The exact standard error text for bad arguments, final newline included. The tests compare it
// whole, so a new import flag has to be added here as well.
constexpr const char* kUsage =
    "Error: usage: vrk import <file> [--from github|azure|jenkins] [--json] "
    "[--output FILE] [--force]\n";

// The folder is part of the test data: a file under .github/workflows counts as a GitHub workflow
// even when its text says nothing about its source, as the first detection case below shows.
constexpr const char* kWorkflowPath = ".github/workflows/node.yml";

// Puts the shared Node workflow at `rel` inside the project folder. The sandbox can be const
// because writing changes the disk, not the object.
void writeWorkflow(const Sandbox& box, const std::string& rel = kWorkflowPath) {
  box.write(rel, testing::kNodeWorkflow);
  // The build job works in web/, as in the project the workflow came from.
  std::filesystem::create_directories(box.path("web"));
}

// Five spellings of one import have to give the same account: source found from the path, source
// found from the text, --from before or after the file, its value after a space or an equals sign,
// and github as a short form of github-actions.
TEST(Import, TextAccountWithAndWithoutFrom) {
  Sandbox box;
  writeWorkflow(box);
  writeWorkflow(box, "ci.yml");  // no workflow path: detected from its top-level keys
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import", kWorkflowPath},
           {"import", "ci.yml"},
           {"import", "--from", "github-actions", "ci.yml"},
           {"import", "ci.yml", "--from=github-actions"},
           {"import", "ci.yml", "--from=github"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    // Warnings and unsupported items belong to the account on standard output. Even with 3 of one
    // and 9 of the other below, the exit status is 0 and standard error stays empty, because there
    // are no errors.
    EXPECT_EQ(r.err, "");
    // LineValue gives "" for a label it cannot find, so a renamed or dropped line fails these
    // comparisons instead of passing unnoticed.
    EXPECT_EQ(LineValue(r.out, "Valid"), "yes");
    // The build job runs only on push there, never in a local (manual) run: it is left out,
    // each of its three steps with its own report.
    EXPECT_EQ(LineValue(r.out, "Jobs"), "2");
    EXPECT_EQ(LineValue(r.out, "Steps"), "4");
    EXPECT_EQ(LineValue(r.out, "Dependencies"), "1");
    EXPECT_EQ(LineValue(r.out, "Variables"), "1");
    EXPECT_EQ(LineValue(r.out, "Converted"), "7");
    EXPECT_EQ(LineValue(r.out, "Warnings"), "3");
    EXPECT_EQ(LineValue(r.out, "Unsupported"), "9");
    EXPECT_EQ(LineValue(r.out, "Errors"), "0");
    // Problem reports carry the line in the source file, here the line of the job's condition. The
    // search text runs from the leading dash to the line end, so words added before or after the
    // message break the match.
    EXPECT_NE(r.out.find("  - line 60: github_if: GitHub if requires manual redesign. Suggested "
                         "action: The condition never holds for a local run (event "
                         "workflow_dispatch, runner Linux); the job was left out.\n"),
              std::string::npos);
    // One of the three reports for the omitted steps. It names the job, so a reader can trace the
    // step back to the condition reported above.
    EXPECT_NE(r.out.find("  - line 63: github_job_step_omitted: Step left out with its job "
                         "\"build\".\n"),
              std::string::npos);
    // A successful conversion is listed too, but without a "line N:" part, unlike the two reports
    // above.
    EXPECT_NE(r.out.find("  - github_run: Shell step converted.\n"), std::string::npos);
    // The generated text follows the account, named after the workflow.
    EXPECT_NE(r.out.find("\nGenerated pipeline:\nschema: mirvek/v1\nname: \"Node CI\"\nenv:\n"),
              std::string::npos)
        << r.out;
  }
}

// Detection goes by path and by content. All cases share one sandbox, and the checks after the
// loop reuse the ci.yml that the loop wrote.
TEST(Import, SourceSystemDetection) {
  Sandbox box;
  struct Case {
    const char* file;
    const char* text;
    const char* system;
  };
  // The YAML cases differ in the shape of their keys. In the GitHub ci.yml, `jobs` is a map from
  // job name to job; in a.yml it is a list of `- job:` entries, which makes it Azure. The first
  // case has no jobs at all, so its path has to decide. The indented `pipeline {` after a blank
  // line checks that leading white space does no harm.
  const std::vector<Case> cases = {
      {".github/workflows/x.yaml", "name: plain\n", "github-actions"},
      {"ci.yml", "jobs:\n  a:\n    steps:\n      - run: x\n", "github-actions"},
      {"Jenkinsfile", "node {\n}\n", "jenkins"},
      {"build.groovy", "\n  pipeline {\n  agent any\n}\n", "jenkins"},
      {"azure-pipelines.yml", "steps:\n- script: make\n", "azure-devops"},
      {"a.yml", "trigger:\n- main\njobs:\n- job: a\n", "azure-devops"},
      {"b.yml", "pool:\n  vmImage: ubuntu-latest\nsteps:\n- script: make\n", "azure-devops"},
      {"c.yml", "stages:\n- stage: Build\n  jobs:\n  - job: a\n", "azure-devops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    box.write(c.file, c.text);
    const RunResult r = box.run({"import", "--json", c.file});
    // The exit status is not compared, since a file such as "name: plain" holds nothing to run and
    // still has to be recognised. The check for empty output has to stop the test, because parsing
    // an empty string throws.
    ASSERT_FALSE(r.out.empty()) << Describe(r);
    EXPECT_EQ(nlohmann::json::parse(r.out)["sourceSystem"], c.system);
  }
  // --from wins over what the file looks like.
  const RunResult r = box.run({"import", "--json", "--from", "jenkins", "ci.yml"});
  // This is the ci.yml that was detected as github-actions in the loop, so the answer jenkins can
  // come only from the option.
  EXPECT_EQ(nlohmann::json::parse(r.out)["sourceSystem"], "jenkins");
  // Our own dialect is none of the three.
  box.write("mine.yml", "schema: mirvek/v1\nstages:\n  - name: a\n");
  // The file has a top-level `stages` list like c.yml above, but its entry starts with `name`
  // instead of `stage`. With no source recognised and no --from, the command answers with its
  // usage line.
  EXPECT_EQ(box.run({"import", "mine.yml"}).err, kUsage);
}

// Ties three outputs together: the JSON record, the file written by --output, and what validate
// accepts.
TEST(Import, JsonIsTheResultRecord) {
  Sandbox box;
  writeWorkflow(box);
  const RunResult r = box.run({"import", "--json", kWorkflowPath});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the order itself is checked in the unit tests.
  EXPECT_EQ(keys.size(), 8u);
  // The record uses the long system name and typed values: `valid` is a boolean here, where the
  // text account prints "yes", and the job count is a number.
  EXPECT_EQ(j["sourceSystem"], "github-actions");
  EXPECT_EQ(j["valid"], true);
  EXPECT_EQ(j["summary"]["jobs"], 2);
  // Without errors the key is still there and holds an empty array, not null.
  EXPECT_EQ(j["errors"], nlohmann::json::array());
  // Standard output has to be one JSON document, so the heading of the text account must be
  // absent. The generated text travels in the `yaml` field instead.
  EXPECT_EQ(r.out.find("Generated pipeline:"), std::string::npos);
  // The record's text is the file --output writes, name line included, so it validates as is.
  ASSERT_EQ(box.run({"import", kWorkflowPath, "--output", "mirvek-ci.yaml"}).status, 0);
  EXPECT_EQ(j["yaml"].get<std::string>(), box.read("mirvek-ci.yaml"));
  // validate gets no file name and picks up mirvek-ci.yaml in the project folder, so it depends on
  // the import just before it.
  EXPECT_EQ(box.run({"validate"}).status, 0);
}

// Follows one output file through its life: written, validated, planned, protected from a second
// import, and replaced with --force.
TEST(Import, OutputFilePassesValidateAndPlan) {
  Sandbox box;
  writeWorkflow(box);
  RunResult r = box.run({"import", kWorkflowPath, "--output", "mirvek-ci.yaml"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Pipeline written to mirvek-ci.yaml\n"), std::string::npos);
  // With --output the account names the file instead of printing the pipeline text.
  EXPECT_EQ(r.out.find("Generated pipeline:"), std::string::npos);
  const std::string written = box.read("mirvek-ci.yaml");
  // rfind with position 0 can match only at the very start, so this is a prefix test: the result
  // is 0 or npos.
  EXPECT_EQ(written.rfind("schema: mirvek/v1\nname: \"Node CI\"\nenv:\n", 0), 0u) << written;

  r = box.run({"validate"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"Node CI\".\n");
  r = box.run({"plan"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // The one dependency counted in the text account has to survive into the generated file and be
  // understood by plan.
  EXPECT_NE(r.out.find("Needs: lint"), std::string::npos) << r.out;

  // An existing file is kept unless --force is given.
  box.write("mirvek-ci.yaml", "keep me\n");
  // The placeholder text is not a pipeline, so finding it unchanged afterwards proves that the
  // refused import did not touch the file.
  r = box.run({"import", kWorkflowPath, "--output", "mirvek-ci.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: output file \"mirvek-ci.yaml\" already exists; use --force to replace it\n");
  EXPECT_EQ(box.read("mirvek-ci.yaml"), "keep me\n");
  r = box.run({"import", kWorkflowPath, "--output", "mirvek-ci.yaml", "--force"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // Replacing the file gives the same bytes as the first import, so the generated text must not
  // hold anything that changes between runs, such as a time.
  EXPECT_EQ(box.read("mirvek-ci.yaml"), written);
}

// This workflow has no `name` key, so the pipeline is named after the file without its extension:
// release.yml gives "release". Its job is kept although the trigger is push, because no condition
// on the job excludes it.
TEST(Import, NameFallsBackToTheFileName) {
  Sandbox box;
  box.write("release.yml", "on: push\njobs:\n  a:\n    steps:\n      - run: make\n");
  const RunResult r = box.run({"import", "release.yml", "--output", "mirvek-ci.yaml"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(box.read("mirvek-ci.yaml").rfind("schema: mirvek/v1\nname: \"release\"\n", 0), 0u);
  EXPECT_EQ(box.run({"validate"}).status, 0);
}

// An import that finds errors still prints its full account on standard output. Scripts learn of
// the failure from exit status 1, while standard error stays empty.
TEST(Import, InvalidResultExitsOne) {
  Sandbox box;
  box.write("w.yml", "on: push\njobs:\n  a:\n    steps:\n      - run: \"\"\n");
  const RunResult r = box.run({"import", "w.yml"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LineValue(r.out, "Valid"), "no");
  // The empty command sits on the fifth line of the source: on, jobs, a, steps, then run.
  EXPECT_NE(r.out.find("  - line 5: github_empty_run: The run command is empty and the step was "
                       "omitted. Suggested action: Add a non-empty shell command or remove the "
                       "source step.\n"),
            std::string::npos)
      << r.out;
}

// The only step uses an action the importer does not know, so nothing is left to run. The number
// in brackets counts how often that cause occurred, here once.
TEST(Import, NothingExecutableWritesNoFile) {
  Sandbox box;
  box.write("w.yml", "on: push\njobs:\n  a:\n    steps:\n      - uses: some/action@v1\n");
  const RunResult r = box.run({"import", "w.yml", "--output", "mirvek-ci.yaml"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("nothing_executable: No executable step remained after conversion; most "
                       "frequent causes: github_unknown_action (1).\n"),
            std::string::npos)
      << r.out;
  // The account has to say that the requested file is missing on purpose, and the next check
  // confirms that no empty or partial file was left behind.
  EXPECT_NE(r.out.find("mirvek-ci.yaml was not written"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(box.path("mirvek-ci.yaml")));
}

// A workflow written the way real ones are (compact steps, flow maps, shell and GitHub
// references, a matrix with include, conditions, a cache) imports, validates and runs.
TEST(Import, RealStyleWorkflowRuns) {
  Sandbox box;
  // The included value "3" matches neither listed value, so it adds a third combination. Each
  // combination writes to files named after its own value, which keeps their output apart in the
  // shared project folder.
  box.write("ci.yml", R"yaml(name: real
on: {push: {branches: [main]}, workflow_dispatch: {inputs: {level: {default: info}}}}
env: {GREETING: hello}
defaults:
  run:
    working-directory: .
jobs:
  build:
    strategy:
      matrix:
        v: ["1", "2"]
        include:
        - v: "3"
          extra: x
    steps:
    - uses: actions/checkout@v4
    - uses: actions/cache@v4
      with: {path: cache-dir, key: "k-${{ runner.os }}-${{ hashFiles('ci.yml') }}"}
    - name: Show ${{ matrix.v }}
      run: |
        mkdir -p cache-dir out
        for f in a b; do echo "${f}-${{ matrix.v }}"; done >> out/log-${{ matrix.v }}.txt
        echo '${GREETING}' "${GREETING}" ${{ env.GREETING }} ${{ inputs.level }} > out/env-${{ matrix.v }}.txt
        make --version >/dev/null 2>&1 && echo * >/dev/null || true
      timeout-minutes: 5
    - run: exit 1
      if: github.event_name == 'push'
    - run: echo never
      if: failure()
)yaml");
  RunResult r = box.run({"import", "ci.yml", "--from", "github", "--output", "mirvek-ci.yaml"});
  ASSERT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
  r = box.run({"validate"});
  ASSERT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
  r = box.run({"run"});
  // Success also shows that `exit 1` did not run: its condition asks for a push event, and a local
  // run counts as workflow_dispatch.
  ASSERT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
  // The shell saw its own ${f} and ${GREETING}; the single-quoted one stayed literal.
  EXPECT_EQ(box.read("out/log-3.txt"), "a-3\nb-3\n");
  // The four words come from four routes: the single-quoted text stays as it is, the shell expands
  // the double-quoted variable, the env expression gives hello, and the input falls back to its
  // default, info.
  EXPECT_EQ(box.read("out/env-1.txt"), "${GREETING} hello hello info\n");
  EXPECT_EQ(r.out.find("never"), std::string::npos) << r.out;
}

// An Azure definition in the shape real ones have (a matrix over job variables, macros, shell
// command substitution beside them, a step condition) imports, validates and runs.
TEST(Import, RealStyleAzureDefinitionRuns) {
  Sandbox box;
  // The `yaml` delimiter is needed here: the script line contains a closing bracket followed by a
  // quote, which would end a plain raw string early.
  box.write("azure-pipelines.yml", R"yaml(trigger: [main]
variables:
  configure: ''
  tests: ''
strategy:
  matrix:
    default: {name: default, configure: --enable-debug}
    torture: {name: torture, tests: -n -t}
steps:
- script: mkdir -p out && echo "$(name):$(configure):$(tests):$(echo sub)" > out/$(name).txt
  displayName: 'configure $(name)'
- script: exit 1
  condition: eq(variables.name, 'torture')
- script: echo never > out/never.txt
  condition: failed()
)yaml");
  RunResult r = box.run({"import", "azure-pipelines.yml", "--output", "mirvek-ci.yaml"});
  ASSERT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
  r = box.run({"validate"});
  ASSERT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
  r = box.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
  // Matrix values replace the empty defaults one by one. This entry sets configure but not tests,
  // so nothing stands between the second and third colon. `$(echo sub)` names no variable and is
  // left for the shell to run.
  EXPECT_EQ(box.read("out/default.txt"), "default:--enable-debug::sub\n");
  // The other way round: configure keeps its empty default and tests is set, with the space inside
  // its value preserved.
  EXPECT_EQ(box.read("out/torture.txt"), "torture::-n -t:sub\n");
  EXPECT_FALSE(std::filesystem::exists(box.path("out/never.txt")));
}

TEST(Import, UsageErrors) {
  Sandbox box;
  box.write("notes.yml", "title: nothing to tell\n");
  box.write("w.yml", "jobs:\n  a:\n    steps:\n      - run: x\n");
  // Apart from the first two lists, each names w.yml, whose source can be detected, so the failure
  // comes from the arguments. other.yml does not exist, yet the answer is the usage line: a second
  // file name is refused for being there.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import"},
           {"import", "notes.yml"},
           {"import", "w.yml", "--from", "gitlab"},
           {"import", "w.yml", "other.yml"},
           {"import", "w.yml", "--bogus"},
           {"import", "w.yml", "--output"}}) {
    // The leading :: makes the name resolve from the global namespace, where GoogleTest lives.
    // PrintToString shows the whole list, which tells apart cases that share a file name.
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  // The name gives no hint of its source system, yet the message is about opening the file, not
  // about usage, so a mistyped path gets a useful answer.
  const RunResult missing = box.run({"import", "missing.yml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: open missing.yml: no such file or directory\n");
}

}  // namespace
}  // namespace vrk::e2e
