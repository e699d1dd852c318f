// The dry-run plan: report building from loaded pipelines, its JSON document and its text form.
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sha256.h"
#include "cli/plan_cmd.h"
#include "pipeline/plan_report.h"
#include "pipeline/load.h"
#include "pipeline/params.h"
#include "unit/temp_tree.h"

namespace vrk::cli {
namespace {

using pipeline::Pipeline;
using pipeline::planJob;
using pipeline::planStage;
using test_support::TempTree;

// The folders and files the full pipeline refers to.
const std::map<std::string, std::string> kFullFiles = {
    {"src/.keep", ""}, {"app/out/.keep", ""}, {"Dockerfile", "FROM scratch\n"},
    {"web/Dockerfile.web", "FROM scratch\n"}};

// Loads a pipeline file from a fresh folder (with extra project files) and resolves parameters.
struct Loaded {
  // Kept beside the pipeline because hashFiles reads project files while the report is built,
  // after load has returned.
  TempTree dir;
  Pipeline p;
  pipeline::ResolvedParameters params;
};

// Writes the extra files first, so they are in place when the loader reads the pipeline that
// refers to them. A failed load gives null, which callers must check before use. Failures are
// recorded with EXPECT because gtest's ASSERT macros need a function that returns void.
std::unique_ptr<Loaded> load(const std::string& yaml,
                             const std::map<std::string, std::string>& files = {},
                             const pipeline::StringMap& supplied = {}) {
  auto l = std::make_unique<Loaded>();
  for (const auto& [rel, data] : files) l->dir.write(rel, data);
  auto p = pipeline::LoadWithOptions(l->dir.write("mirvek-ci.yaml", yaml), {});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return nullptr;
  l->p = std::move(*p);
  auto r = pipeline::ResolveParameters(l->p, supplied);
  EXPECT_TRUE(r) << r.error().message();
  // When resolving fails, the test is already marked as failed; the pipeline is still returned,
  // with params left empty.
  if (r) l->params = std::move(*r);
  return l;
}

// The digest hashFiles gives for a single matched file.
std::string oneFileDigest(const std::string& rel, const std::string& content) {
  // The hashed bytes are the relative path, a zero byte, the content and another zero byte. The
  // separators keep path and content apart, so moving a character from one to the other changes
  // the digest.
  Sha256 h;
  h.Update(rel);
  // The length must be given: a view made from the plain literal "\0" would stop at the zero byte
  // and be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(content);
  h.Update(std::string_view("\0", 1));
  return h.HexDigest();
}

// One pipeline that uses nearly every field the plan can show. The matrix turns "compile" into two
// jobs, and several names stand out of order (CI before APP, ZED before GOFLAGS) so that sorting
// shows in the report. Secrets appear in three ways: a secret-looking parameter name, a parameter
// marked secret, and a secret-looking matrix variable. TextForm and JsonOptionalMembers both
// depend on this text, so a change here touches the expectations of both.
const char* kFull =
    "schema: mirvek/v1\n"
    "name: demo\n"
    "env:\n"
    "  CI: \"1\"\n"
    "  APP: web\n"
    "parameters:\n"
    "  - name: target\n"
    "    default: dev\n"
    "  - name: apiToken\n"
    "    default: hunter2\n"
    "  - name: signing\n"
    "    secret: true\n"
    "    default: k3y\n"
    "stages:\n"
    "  - name: build\n"
    "    maxParallel: 3\n"
    "    jobs:\n"
    "      - name: setup\n"
    "        steps:\n"
    "          - name: version\n"
    "            run: echo 1.0\n"
    "      - name: compile\n"
    "        needs: setup\n"
    "        shell: bash\n"
    "        workingDir: src\n"
    "        env:\n"
    "          ZED: z\n"
    "          GOFLAGS: -mod=mod\n"
    "        strategy:\n"
    "          matrix:\n"
    "            linux:\n"
    "              os: ubuntu\n"
    "              deployToken: abc\n"
    "            mac:\n"
    "              os: macos\n"
    "              deployToken: def\n"
    "        steps:\n"
    "          - name: restore\n"
    "            cache:\n"
    "              action: restore\n"
    "              key: deps-${matrix.os}-${params.target}-${hashFiles('package-lock.json')}\n"
    "              paths:\n"
    "                - node_modules\n"
    "                - .npm\n"
    "              restoreKeys:\n"
    "                - deps-${matrix.os}-\n"
    "              failOnMiss: true\n"
    "          - name: build\n"
    "            workingDir: app\\out/\n"
    "            run: |\n"
    "              echo ${matrix.os} ${params.target} $HOME ${matrix.deployToken}\n"
    "              echo ${hashFiles('package-lock.json')}\n"
    "            timeout: 5m\n"
    "            retries: 2\n"
    "            retryDelay: 10s\n"
    "            continueOnError: true\n"
    "            if: always()\n"
    "            env:\n"
    "              VERSION: ${needs.setup.outputs.version}\n"
    "              B: plain\n"
    "            artifacts:\n"
    "              - dist/${needs.setup.outputs.name}\n"
    "              - dist/app\n"
    "          - name: save\n"
    "            cache:\n"
    "              action: save\n"
    "              key: deps-${matrix.os}\n"
    "              paths:\n"
    "                - node_modules\n"
    "              overwrite: false\n"
    "  - name: ship\n"
    "    jobs:\n"
    "      - name: fetch\n"
    "        steps:\n"
    "          - name: noop\n"
    "            run: \"true\"\n"
    "      - name: deploy\n"
    "        needs: fetch\n"
    "        shell: sh\n"
    "        steps:\n"
    "          - name: get\n"
    "            downloadArtifacts:\n"
    "              from: fetch\n"
    "              to: in\n"
    "          - name: get some\n"
    "            downloadArtifacts:\n"
    "              from: fetch\n"
    "              to: in2\n"
    "              overwrite: true\n"
    "              files:\n"
    "                - a.txt\n"
    "                - b.txt\n"
    "          - name: image\n"
    "            dockerBuild:\n"
    "              dockerfile: Dockerfile\n"
    "              tag: app:${params.target}\n"
    "              args:\n"
    "                - V=${needs.fetch.outputs.v}\n"
    "                - MODE=fast\n"
    "          - name: legacy image\n"
    "            docker:\n"
    "              context: web\n"
    "              dockerfile: Dockerfile.web\n"
    "              tag: web\n";

// Compares the complete text, so the order of the blocks, the indentation and the blank lines
// between steps are all part of what is checked.
TEST(PlanReport, TextForm) {
  auto files = kFullFiles;
  // Gives hashFiles a file to match, so that the digest in the expected text can be computed from
  // known content.
  files["package-lock.json"] = "lock v1\n";
  auto l = load(kFull, files, {{"apiToken", "x"}});
  ASSERT_TRUE(l);
  auto report = buildPlanReport(l->p);
  ASSERT_TRUE(report) << report.error().message();
  // The parameter map is set by the caller from what load resolved; buildPlanReport is given the
  // pipeline alone.
  report->Parameters = l->params.display;
  std::ostringstream out;
  printPlan(out, *report);

  const std::string digest = oneFileDigest("package-lock.json", "lock v1\n");
  // Builds the expected block for one matrix variant, as the two differ only in variant name and
  // os. The cache key is filled in completely: for linux,
  // deps-${matrix.os}-${params.target}-${hashFiles(...)} becomes deps-ubuntu-dev- and the digest.
  // A run script gets its matrix values and digest but keeps ${params.target} and $HOME as
  // written. The step's folder app\out/ is shown as app/out and takes the place of the job's src
  // instead of being joined to it.
  auto compile = [&](const std::string& variant, const std::string& os) -> std::string {
    return
        "  Job: compile[" + variant + "]\n"
        "    Matrix:\n"
        "      deployToken=****\n"
        "      name=" + variant + "\n"
        "      os=" + os + "\n"
        "    Working directory: src\n"
        "    Shell: bash\n"
        "    Needs: setup\n"
        "    Job env: GOFLAGS, ZED\n"
        "    Steps:\n"
        "      - restore\n"
        "        Cache:\n"
        "          Action: restore\n"
        "          Key: deps-" + os + "-dev-" + digest + "\n"
        "          Paths:\n"
        "            - node_modules\n"
        "            - .npm\n"
        "          Restore keys:\n"
        "            - deps-" + os + "-\n"
        "          Fail on miss: true\n"
        "        Working directory: src\n"
        "        Shell: bash\n"
        "        Condition: success()\n"
        "\n"
        "      - build\n"
        "        Run:\n"
        "          echo " + os + " ${params.target} $HOME ****\n"
        "          echo " + digest + "\n"
        "        Working directory: app/out\n"
        "        Shell: bash\n"
        "        Condition: always()\n"
        "        Continue on error: true\n"
        "        Timeout: 5m\n"
        "        Retries: 2\n"
        "        Retry delay: 10s\n"
        "        Step env: B, VERSION\n"
        "        Output references:\n"
        "          - needs.setup.outputs.name\n"
        "          - needs.setup.outputs.version\n"
        "        Artifacts:\n"
        "          - dist/${needs.setup.outputs.name}\n"
        "          - dist/app\n"
        "\n"
        "      - save\n"
        "        Cache:\n"
        "          Action: save\n"
        "          Key: deps-" + os + "\n"
        "          Paths:\n"
        "            - node_modules\n"
        "          Overwrite: false\n"
        "        Working directory: src\n"
        "        Shell: bash\n"
        "        Condition: success()\n"
        "\n";
  };
  // apiToken has no secret line but a secret-looking name; signing is marked secret.
  const std::string want =
      "Execution plan:\n"
      "Pipeline: demo\n"
      "Pipeline file: mirvek-ci.yaml\n"
      "Parameters:\n"
      "  apiToken=****\n"
      "  signing=****\n"
      "  target=dev\n"
      "\n"
      "\n"
      "Environment:\n"
      "  Pipeline env: APP, CI\n"
      "\n"
      "Stage: build\n"
      "  Max parallel jobs: 3\n"
      "  Job: setup\n"
      "    Working directory: .\n"
      "    Shell: default\n"
      "    Steps:\n"
      "      - version\n"
      "        Run: echo 1.0\n"
      "        Working directory: .\n"
      "        Shell: default\n"
      "        Condition: success()\n"
      "\n" +
      compile("linux", "ubuntu") + compile("mac", "macos") +
      "\n"
      "Stage: ship\n"
      "  Max parallel jobs: 1\n"
      "  Job: fetch\n"
      "    Working directory: .\n"
      "    Shell: default\n"
      "    Steps:\n"
      "      - noop\n"
      "        Run: true\n"
      "        Working directory: .\n"
      "        Shell: default\n"
      "        Condition: success()\n"
      "\n"
      "  Job: deploy\n"
      "    Working directory: .\n"
      "    Shell: sh\n"
      "    Needs: fetch\n"
      "    Steps:\n"
      "      - get\n"
      "        Download artifacts:\n"
      "          From: fetch\n"
      "          To: in\n"
      "          Files: all\n"
      "        Working directory: .\n"
      "        Shell: sh\n"
      "        Condition: success()\n"
      "\n"
      "      - get some\n"
      "        Download artifacts:\n"
      "          From: fetch\n"
      "          To: in2\n"
      "          Files:\n"
      "            - a.txt\n"
      "            - b.txt\n"
      "        Working directory: .\n"
      "        Shell: sh\n"
      "        Condition: success()\n"
      "\n"
      "      - image\n"
      "        Docker build:\n"
      "          Dockerfile: Dockerfile\n"
      "          Context: .\n"
      "          Tag: app:${params.target}\n"
      "          Args: V=${needs.fetch.outputs.v}, MODE=fast\n"
      "        Working directory: .\n"
      "        Shell: sh\n"
      "        Condition: success()\n"
      "        Output references:\n"
      "          - needs.fetch.outputs.v\n"
      "\n"
      "      - legacy image\n"
      "        Docker build:\n"
      "          Dockerfile: Dockerfile.web\n"
      "          Context: web\n"
      "          Tag: web\n"
      "        Working directory: .\n"
      "        Shell: sh\n"
      "        Condition: success()\n"
      "\n";
  // One comparison for everything: a mismatch anywhere, even in a blank line, fails here with both
  // texts printed.
  EXPECT_EQ(out.str(), want);
}

// A pipeline with no parameters, environment or matrix, so that JsonDocument shows the default of
// each field that is left unset. Its two steps cover one with a command and one without.
const char* kSmall =
    "schema: mirvek/v1\n"
    "name: small\n"
    "stages:\n"
    "  - name: only\n"
    "    jobs:\n"
    "      - name: one\n"
    "        steps:\n"
    "          - name: hi\n"
    "            run: echo hi\n"
    "          - name: warm\n"
    "            cache:\n"
    "              action: restore\n"
    "              key: k\n"
    "              paths:\n"
    "                - out\n";

// Compares the raw text rather than a parsed document, because parsing would hide the order of the
// members and the indentation. The defaults are visible in it: maxParallel 1, shell "default",
// condition success(), and for a cache step overwrite true but failOnMiss false. The text ends at
// the closing brace, with no line break after it.
TEST(PlanReport, JsonDocument) {
  auto l = load(kSmall);
  ASSERT_TRUE(l);
  auto report = buildPlanReport(l->p);
  ASSERT_TRUE(report) << report.error().message();
  // Lists that are always written appear as [] when empty; optional members are left out, and so
  // is the parameter map when there are no parameters.
  EXPECT_EQ(planReportJson(*report),
            "{\n"
            "  \"pipeline\": \"small\",\n"
            "  \"pipelineFile\": \"mirvek-ci.yaml\",\n"
            "  \"environment\": {},\n"
            "  \"stages\": [\n"
            "    {\n"
            "      \"name\": \"only\",\n"
            "      \"maxParallel\": 1,\n"
            "      \"jobs\": [\n"
            "        {\n"
            "          \"name\": \"one\",\n"
            "          \"needs\": [],\n"
            "          \"workingDir\": \".\",\n"
            "          \"shell\": \"default\",\n"
            "          \"steps\": [\n"
            "            {\n"
            "              \"name\": \"hi\",\n"
            "              \"type\": \"run\",\n"
            "              \"run\": \"echo hi\",\n"
            "              \"workingDir\": \".\",\n"
            "              \"shell\": \"default\",\n"
            "              \"condition\": \"success()\",\n"
            "              \"continueOnError\": false,\n"
            "              \"timeout\": \"\",\n"
            "              \"retries\": 0,\n"
            "              \"retryDelay\": \"\",\n"
            "              \"artifacts\": []\n"
            "            },\n"
            "            {\n"
            "              \"name\": \"warm\",\n"
            "              \"type\": \"cache\",\n"
            "              \"workingDir\": \".\",\n"
            "              \"shell\": \"default\",\n"
            "              \"condition\": \"success()\",\n"
            "              \"continueOnError\": false,\n"
            "              \"timeout\": \"\",\n"
            "              \"retries\": 0,\n"
            "              \"retryDelay\": \"\",\n"
            "              \"artifacts\": [],\n"
            "              \"cache\": {\n"
            "                \"action\": \"restore\",\n"
            "                \"key\": \"k\",\n"
            "                \"paths\": [\n"
            "                  \"out\"\n"
            "                ],\n"
            "                \"restoreKeys\": [],\n"
            "                \"overwrite\": true,\n"
            "                \"failOnMiss\": false\n"
            "              }\n"
            "            }\n"
            "          ]\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The optional members of the full pipeline, read back through a JSON parser.
TEST(PlanReport, JsonOptionalMembers) {
  // Unlike TextForm, this test adds no package-lock.json, so it also needs the report to be built
  // when a hashFiles pattern matches no file.
  auto files = kFullFiles;
  // B_FILE comes first in the file, but the report is expected to list the names sorted.
  files["ci.env"] = "B_FILE=1\nA_FILE=2\n";
  // The added lines start at the left margin, so YAML reads envFiles as a top-level key after the
  // stages. The std::string is needed because two character pointers cannot be added.
  auto l = load(kFull + std::string("envFiles:\n  - ci.env\n"), files);
  ASSERT_TRUE(l);
  auto report = buildPlanReport(l->p);
  ASSERT_TRUE(report) << report.error().message();
  report->Parameters = l->params.display;
  const std::string text = planReportJson(*report);
  // The document written in pieces is the same document.
  std::ostringstream streamed;
  // Both writers are held to the same bytes, so a change to the layout of one must reach the
  // other.
  writePlanReportJson(streamed, *report);
  EXPECT_EQ(streamed.str(), text);
  // Parsing drops the member order, which leaves the checks below to look at content only.
  const auto doc = nlohmann::json::parse(text);

  EXPECT_EQ(doc["parameters"],
            (nlohmann::json{{"apiToken", "****"}, {"signing", "****"}, {"target", "dev"}}));
  // Names only: the values of the pipeline's variables and of ci.env have no place in the
  // document.
  EXPECT_EQ(doc["environment"], (nlohmann::json{{"pipelineEnv", {"APP", "CI"}},
                                                 {"envFiles", {"ci.env"}},
                                                 {"envFileEnv", {"A_FILE", "B_FILE"}}}));
  // Indexes count jobs after the matrix is expanded: setup is 0, compile[linux] is 1 and
  // compile[mac] is 2.
  const auto& compile = doc["stages"][0]["jobs"][1];
  EXPECT_EQ(compile["name"], "compile[linux]");
  EXPECT_EQ(compile["baseName"], "compile");
  // A secret-looking matrix variable is masked in the document as on the console.
  EXPECT_EQ(compile["matrix"],
            (nlohmann::json{{"deployToken", "****"}, {"name", "linux"}, {"os", "ubuntu"}}));
  // nlohmann builds an array from a flat list of strings, but an object from a list of name and
  // value pairs, as in the matrix check above.
  EXPECT_EQ(compile["env"], (nlohmann::json{"GOFLAGS", "ZED"}));
  const auto& build = compile["steps"][1];
  EXPECT_EQ(build["env"], (nlohmann::json{"B", "VERSION"}));
  // The variant's own values in its commands, the secret-looking one masked.
  const std::string run = build["run"];
  // Only the first line is compared, since the second carries the hashFiles result.
  EXPECT_TRUE(run.starts_with("echo ubuntu ${params.target} $HOME ****\n")) << run;
  // "abc" is the linux variant's deployToken. The search covers the complete text, so a copy left
  // in another field would be found as well.
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(build["outputReferences"],
            (nlohmann::json{"needs.setup.outputs.name", "needs.setup.outputs.version"}));
  // Steps without a command have no "run" member at all, rather than an empty one.
  EXPECT_FALSE(compile["steps"][0].contains("run"));
  // The setup job has no matrix, so both the base name and the matrix are left out.
  EXPECT_FALSE(doc["stages"][0]["jobs"][0].contains("baseName"));
  EXPECT_FALSE(doc["stages"][0]["jobs"][0].contains("matrix"));

  const auto& deploy = doc["stages"][1]["jobs"][1]["steps"];
  EXPECT_EQ(deploy[0]["type"], "downloadArtifacts");
  // The comparison is of whole objects, so it also proves that "files" is missing when the step
  // names none. Overwrite defaults to false here, the reverse of a cache step.
  EXPECT_EQ(deploy[0]["downloadArtifacts"],
            (nlohmann::json{{"from", "fetch"}, {"to", "in"}, {"overwrite", false}}));
  EXPECT_EQ(deploy[1]["downloadArtifacts"]["files"], (nlohmann::json{"a.txt", "b.txt"}));
  EXPECT_EQ(deploy[2]["type"], "dockerBuild");
  // The pipeline gives no context for this image, so "." is the default. The parameter in the tag
  // stays unresolved, as it does in run scripts.
  EXPECT_EQ(deploy[2]["dockerBuild"],
            (nlohmann::json{{"dockerfile", "Dockerfile"},
                            {"context", "."},
                            {"tag", "app:${params.target}"},
                            {"args", {"V=${needs.fetch.outputs.v}", "MODE=fast"}}}));
  // The step written with the older docker key is reported under the same type and member name as
  // dockerBuild.
  EXPECT_EQ(deploy[3]["type"], "dockerBuild");
  // Args left unset are omitted, not written as an empty list.
  EXPECT_FALSE(deploy[3]["dockerBuild"].contains("args"));
}

// Both pipelines load without error and break only when the report fills in the cache key. The
// whole report then fails with that one message; no partial plan comes back.
TEST(PlanReport, FailuresAbortTheReport) {
  // A declared parameter without a value cannot be put into a cache key.
  auto unset = load(
      "schema: mirvek/v1\nname: x\nparameters:\n  - name: region\n"
      "stages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n"
      "          - name: c\n            cache:\n              action: save\n"
      "              key: k-${params.region}\n              paths:\n                - out\n");
  ASSERT_TRUE(unset);
  auto r = buildPlanReport(unset->p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown parameter reference \"region\"");

  // A hashFiles call that only breaks once a parameter value is put in.
  auto broken = load(
      "schema: mirvek/v1\nname: x\nparameters:\n  - name: pat\n    default: \"${hashFiles('../up')}\"\n"
      "stages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n"
      "          - name: c\n            cache:\n              action: save\n"
      "              key: k-${params.pat}\n              paths:\n                - out\n");
  ASSERT_TRUE(broken);
  // The Step's own text holds no hashFiles call, just ${params.pat}. The unsafe pattern appears
  // after the parameter's default is put in, so it has to be checked after that substitution.
  r = buildPlanReport(broken->p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hashFiles pattern \"../up\" is unsafe");
}

// Fixes the order matrix, then parameters, then functions. Each parameter here has a default that
// is itself a reference, so the result shows which passes still run after it is inserted. Swapping
// two passes would change the outcome of ${params.p} or ${params.m}.
TEST(PlanSubstitute, OrderOfPasses) {
  auto l = load(
      "schema: mirvek/v1\nname: x\nparameters:\n  - name: p\n    default: \"${hashFiles('a.txt')}\"\n"
      "  - name: m\n    default: \"${matrix.os}\"\n"
      "stages:\n  - name: s\n    jobs:\n      - name: j\n        strategy:\n          matrix:\n"
      "            one:\n              os: linux\n        steps:\n          - name: r\n"
      "            run: echo\n",
      {{"a.txt", "A"}});
  ASSERT_TRUE(l);
  // Loading has already expanded the matrix, so the first job is the variant j[one] with os set to
  // linux. The reference points into l->p and is valid as long as l is.
  const pipeline::Job& job = l->p.Stages[0].Jobs[0];
  const std::string digest = oneFileDigest("a.txt", "A");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"${matrix.os}-${matrix.name}", "linux-one"},
      // Functions run after parameters, so a parameter value may carry a hashFiles call ...
      {"${params.p}", digest},
      // ... but matrix references run before, so one inside a parameter value stays.
      {"${params.m}", "${matrix.os}"},
      // Variables and job outputs only exist at run time.
      {"${HOME}-${needs.a.outputs.b}", "${HOME}-${needs.a.outputs.b}"},
  };
  // ${params.p} first becomes ${hashFiles('a.txt')} and then the digest of that file. ${params.m}
  // becomes ${matrix.os} and stays so, because the matrix pass is over by then.
  for (const auto& [in, want] : cases) {
    auto got = planSubstitute(l->p, in, job);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  // An unknown matrix variable is an error, unlike the run-time references above, which pass
  // through. The message names the expanded job, so the reader can tell which variant is affected.
  auto bad = planSubstitute(l->p, "${matrix.arch}", job);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown matrix variable \"arch\" for job \"j[one]\"");
}

TEST(PlanOutputRefs, CollectedSortedOnce) {
  pipeline::Step step;
  // The reference to z's output a appears twice but is listed once, and ${needs.bad} is skipped
  // because it has no outputs part.
  step.Run = "echo ${needs.z.outputs.a} ${needs.b.outputs.c} ${needs.z.outputs.a} ${needs.bad}";
  step.Artifacts = {"out/${needs.a.outputs.dir}"};
  // The value under X repeats a reference from the script, so duplicates must also be removed
  // across fields.
  step.Env = {{"X", "${needs.b.outputs.c}"}, {"Y", "${needs.e.outputs.f}"}};
  EXPECT_EQ(collectPlanOutputRefs(step),
            (std::vector<std::string>{"needs.a.outputs.dir", "needs.b.outputs.c",
                                      "needs.e.outputs.f", "needs.z.outputs.a"}));

  // Every field of a container build is searched; DockerBuild wins over the older docker key.
  pipeline::Step image;
  image.Docker = pipeline::DockerBuild{};
  // Must not show up in the result: with both keys set, the older one is not searched.
  image.Docker->Context = "${needs.old.outputs.x}";
  // C++ requires designated initializers to follow the order in which the struct declares its
  // fields.
  image.DockerBuild = pipeline::DockerBuild{.Context = "${needs.c.outputs.v1}",
                                            .Dockerfile = "${needs.d.outputs.v2}",
                                            .Tag = "${needs.t.outputs.v3}",
                                            .Args = {"A=${needs.g.outputs.v4}"}};
  EXPECT_EQ(collectPlanOutputRefs(image),
            (std::vector<std::string>{"needs.c.outputs.v1", "needs.d.outputs.v2",
                                      "needs.g.outputs.v4", "needs.t.outputs.v3"}));
  EXPECT_TRUE(collectPlanOutputRefs(pipeline::Step{}).empty());
}

TEST(PlanText, RunScripts) {
  // A line feed anywhere selects the block form, so "one\n" is printed as a block though it has a
  // single line. For "a\n\nb\n\n\n" the three closing line feeds go and three lines remain; the
  // blank middle one still gets the ten spaces of indentation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"make all", "        Run: make all\n"},
      {"", "        Run: \n"},
      {"a\nb", "        Run:\n          a\n          b\n"},
      // Trailing line feeds go; blank lines inside stay.
      {"a\n\nb\n\n\n", "        Run:\n          a\n          \n          b\n"},
      {"one\n", "        Run:\n          one\n"},
  };
  for (const auto& [script, want] : cases) {
    std::ostringstream out;
    printPlanRun(out, script);
    EXPECT_EQ(out.str(), want) << script;
  }
}

// Reports built by hand (as the server might) still get the console's masking and layout.
TEST(PlanText, EnvironmentBlockAndMatrixMasking) {
  // Parameters and the pipeline's own variables are left unset, so the expected text has neither a
  // "Parameters:" block nor a "Pipeline env" line.
  planReport r;
  r.Pipeline = "p";
  r.PipelineFile = "mirvek-ci.yaml";
  r.Environment.EnvFiles = {".env", "ci/.env.local"};
  r.Environment.EnvFileEnv = {"A", "B"};
  planJob job;
  job.Name = "j[x]";
  // The raw value goes in without passing through buildPlanReport, so the **** in the output has
  // to come from printPlan itself. The output also lists dbPassword before name, sorted by key.
  job.Matrix = {{"name", "x"}, {"dbPassword", "pw"}};
  job.WorkingDir = ".";
  job.Shell = "sh";
  // The job has no steps, yet its "Steps:" heading is still expected as the last line.
  r.Stages.push_back(planStage{.Name = "s", .MaxParallel = 2, .Jobs = {job}});
  std::ostringstream out;
  printPlan(out, r);
  EXPECT_EQ(out.str(),
            "Execution plan:\n"
            "Pipeline: p\n"
            "Pipeline file: mirvek-ci.yaml\n"
            "\n"
            "Environment:\n"
            "  Env files:\n"
            "    - .env\n"
            "    - ci/.env.local\n"
            "  Env file env: A, B\n"
            "\n"
            "Stage: s\n"
            "  Max parallel jobs: 2\n"
            "  Job: j[x]\n"
            "    Matrix:\n"
            "      dbPassword=****\n"
            "      name=x\n"
            "    Working directory: .\n"
            "    Shell: sh\n"
            "    Steps:\n");
}

TEST(PlanReport, SortedMapKeys) {
  EXPECT_TRUE(sortedMapKeys({}).empty());
  // The order is by byte value, which puts capital B before both small letters.
  EXPECT_EQ(sortedMapKeys({{"b", "1"}, {"B", "2"}, {"a", "3"}}),
            (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace vrk::cli
