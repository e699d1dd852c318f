/*
 * Builds pipelines in memory, runs validate on them and compares the messages in order, so an
 * added, lost or moved message fails a test. Small builders supply parts that raise no complaint
 * of their own, and each test then spoils one field or many before asking for the messages.
 * Variable references are also looked up in the process environment, so tests set or unset the
 * names they rely on first. With an empty base directory nothing is checked on disk; one test
 * passes a temporary root to turn those checks on. The last test starts from YAML text instead, to
 * tie what the reader records to the rules that report it.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/load.h"
#include "pipeline/validate.h"
#include "unit/temp_tree.h"

using namespace vrk::pipeline;
using Messages = std::vector<std::string>;

namespace {

// runDefined stands for a run line being present. Either the flag or the text makes the step a run
// step, so a test that swaps in another action has to clear both.
Step runStep(std::string name, std::string run = "echo hi") {
  Step s;
  s.Name = std::move(name);
  s.Run = std::move(run);
  s.runDefined = true;
  return s;
}

Job makeJob(std::string name, std::vector<Step> steps, std::vector<std::string> needs = {}) {
  Job j;
  j.Name = std::move(name);
  j.Steps = std::move(steps);
  j.Needs = std::move(needs);
  return j;
}

Stage makeStage(std::string name, std::vector<Job> jobs) {
  Stage s;
  s.Name = std::move(name);
  // The lowest value the rule accepts; 0 is refused when it is set explicitly.
  s.MaxParallel = 1;
  s.Jobs = std::move(jobs);
  return s;
}

Pipeline makePipeline(std::vector<Stage> stages) {
  Pipeline p;
  p.Schema = "mirvek/v1";
  p.Name = "p";
  p.Stages = std::move(stages);
  return p;
}

// Type, default and secret flag stay at their initial values, which the rules accept.
Parameter makeParam(std::string name) {
  Parameter p;
  p.Name = std::move(name);
  return p;
}

// Turns "no error" into an empty list, so valid and invalid pipelines are compared the same way.
// The kind is checked with EXPECT, not ASSERT, so the messages still reach the caller's comparison
// when the kind is wrong.
Messages messages(const Pipeline& p, const std::string& base = "") {
  auto err = validate(p, base);
  if (!err) return {};
  EXPECT_EQ(err->kind(), vrk::ErrorKind::Validation);
  return err->messages;
}

using vrk::test_support::TempTree;


TEST(Validate, ValidPipelineHasNoMessages) {
  Pipeline p = makePipeline({makeStage("build", {makeJob("a", {runStep("one")}),
                                                  makeJob("b", {runStep("two")}, {"a"})})});
  auto err = validate(p, "");
  EXPECT_FALSE(err) << err->message();
}

// Validation goes on after the first problem, so one call reports both.
TEST(Validate, BlankNameAndNoStages) {
  Pipeline p;
  EXPECT_EQ(messages(p),
            (Messages{"pipeline.name is required", "pipeline must contain at least one stage"}));
}

// Structural problems across every level, reported together in the fixed order.
TEST(Validate, ManyStructuralRulesInOrder) {
  Pipeline p = makePipeline({});
  p.Name = "  ";
  // The bad name is used twice: the name rule is reported for each parameter, and the duplicate
  // only for the second.
  Parameter first = makeParam("1st");
  first.Type = "number";
  Parameter env = makeParam("env");
  // The ParseError fields hold the text that could not be read as a value, which the messages
  // quote.
  env.requiredParseError = "yes";
  env.secretParseError = "maybe";
  env.Default = "x";
  env.DefaultDefined = true;
  env.Allowed = {"a", "b"};
  p.Parameters = {first, makeParam("1st"), makeParam(" "), env};
  p.Shell = "zsh";
  p.WorkingDir = "../up";
  p.EnvFiles = {"../secrets.env", ".env"};

  // With no name either, the label of this step ends at step[0], without a quoted name.
  Step noAction;
  noAction.Timeout = "5 minutes";
  noAction.RetryDelay = "1d";
  noAction.retriesParseError = "x";
  noAction.continueOnErrorParseError = "yes";
  noAction.If = "Success()";
  Step both = runStep("both");
  // The empty cache would break several rules by itself, but with two actions present only the
  // conflict is reported.
  both.Cache = Cache{};
  // The needs list mixes a self reference, a repeated name, a variant name, an unknown name and a
  // blank one. The blank entry gives no message.
  Stage build = makeStage("build", {makeJob("compile", {noAction, both},
                                            {"compile", "lint", "lint", "build[dev]", "ghost", ""}),
                                    makeJob("lint", {}), makeJob("lint", {runStep("l")})});
  build.MaxParallel = 0;
  build.maxParallelDefined = true;
  build.Shell = "Bash";
  Stage empty = makeStage("", {});
  empty.maxParallelParseError = "many";
  p.Stages = {build, empty};

  const std::string T0 = "stage[0] \"build\" job[0] \"compile\" step[0]";
  // Messages about needs write the job after a comma and without its index, unlike the step label
  // above.
  const std::string L = "stage[0] \"build\", job \"compile\"";
  // Parameters come first, then the pipeline's own fields, then each stage in turn. Inside a stage
  // its own fields precede duplicate job names, needs and steps, so the second stage is reported
  // after everything in the first.
  EXPECT_EQ(messages(p), (Messages{
      "parameter \"1st\": name must match ^[A-Za-z_][A-Za-z0-9_]*$",
      "parameter \"1st\": unsupported type \"number\"; supported types: string",
      "parameter \"1st\": name must match ^[A-Za-z_][A-Za-z0-9_]*$",
      "duplicate parameter name \"1st\"",
      "parameter name is required",
      "parameter \"env\": required must be a boolean, got \"yes\"",
      "parameter \"env\": secret must be a boolean, got \"maybe\"",
      "parameter \"env\": default value \"x\" is not in allowed values",
      "pipeline.name is required",
      "invalid shell \"zsh\". Supported shells: default, cmd, powershell, pwsh, bash, sh",
      "workingDir \"../up\" must not escape the project root",
      "env file \"../secrets.env\" cannot escape the project root",
      "stage[0] \"build\": maxParallel must be greater than or equal to 1",
      "stage[0] \"build\": invalid shell \"Bash\". Supported shells: default, cmd, powershell, pwsh, bash, sh",
      "stage[0] \"build\" job[2] \"lint\": duplicate job name \"lint\" also used by job[1]",
      L + ": job cannot need itself",
      L + ": duplicate needs entry \"lint\"",
      "specific matrix variant needs are not supported yet: build[dev]",
      L + ": needs references unknown job \"ghost\"",
      T0 + ": name is required",
      T0 + ": invalid timeout \"5 minutes\"",
      T0 + ": invalid retryDelay \"1d\"",
      T0 + ": retries must be an integer, got \"x\"",
      T0 + ": continueOnError must be a boolean, got \"yes\"",
      T0 + ": invalid if condition \"Success()\". Supported conditions: success(), failure(), always()",
      T0 + ": exactly one executable action is required (run, dockerBuild, downloadArtifacts, or cache)",
      "stage[0] \"build\" job[0] \"compile\" step[1] \"both\": must define exactly one executable "
      "action (run, dockerBuild, downloadArtifacts, or cache)",
      "stage[0] \"build\" job[1] \"lint\": at least one step is required",
      "stage[1]: name is required",
      "stage[1]: maxParallel must be an integer, got \"many\"",
      "stage[1]: at least one job is required",
  }));
}

// Reference, secret and path problems of every step action, reported together in order.
TEST(Validate, ManyStepRulesInOrder) {
  ::unsetenv("VRK_VT_UNDEF_RUN");
  ::unsetenv("VRK_VT_UNDEF_ART");
  ::unsetenv("VRK_VT_UNDEF_ARG");
  Pipeline p = makePipeline({});
  // Neither parameter is flagged as secret. The messages below still treat deployToken as one, so
  // its name alone is enough.
  p.Parameters = {makeParam("target"), makeParam("deployToken")};

  // The order of the messages follows the kind of check and not this text: the hashFiles call
  // stands near the end but is reported first for the run line, and the undefined variable last.
  // JOBV and STEPV raise nothing, because the job's and the step's env define them.
  Step refs = runStep("refs",
                      "echo ${needs.build.outputs.v} ${needs.other.outputs.v} ${needs.lint.outputs.v} "
                      "${needs.bad name} ${params.target} ${params.nope} ${params.x-y} ${matrix.a} "
                      "${JOBV} ${STEPV} ${hashFiles('../x')} ${VRK_VT_UNDEF_RUN}");
  refs.Env = {{"STEPV", "s"}, {"E", "${params.envref}"}};
  // Parameter values are not known yet, so a placeholder takes their place before the path is
  // checked: "${params.target}/.env" is reported as "param/.env".
  refs.Artifacts = {"${params.deployToken}/out", "${params.target}/.env", "dist/${VRK_VT_UNDEF_ART}"};

  Step cache;
  cache.Name = "cache";
  cache.Env = {{"STEPDIR", ".env.local"}};
  Cache c;
  c.Action = "keep";
  c.Key = "${params.deployToken}";
  // ${STEPDIR} resolves through the step's env to .env.local, and an env file counts as a secret
  // here. Together with the key and the last path, which name deployToken, that makes three
  // identical secret messages.
  c.Paths = {"${STEPDIR}", "../c", "${params.deployToken}"};
  c.RestoreKeys = {"a", " "};
  c.overwriteParseError = "nah";
  c.failOnMissParseError = "sometimes";
  cache.Cache = c;

  Step dl;
  dl.Name = "dl";
  DownloadArtifacts d;
  // This job exists, but the test job needs only "build", so the complaint is about needs and not
  // about an unknown job.
  d.From = "lint";
  d.To = "${params.deployToken}";
  d.Files = {".env", "ok/file"};
  d.overwriteParseError = "y";
  dl.DownloadArtifacts = d;

  Step img;
  img.Name = "img";
  DockerBuild b;
  b.Context = "../ctx";
  b.Args = {"X=${VRK_VT_UNDEF_ARG}"};
  img.DockerBuild = b;

  Step empty;
  empty.Name = "empty";
  // The flag without any text models an empty run line, which is reported as an empty command and
  // not as a missing action.
  empty.runDefined = true;

  Job test = makeJob("test", {refs, cache, dl, img, empty}, {"build"});
  test.Env = {{"JOBV", "j"}};
  p.Stages = {makeStage("s", {makeJob("build", {runStep("b")}), test, makeJob("lint", {runStep("l")})})};

  // Not every message carries this label. Expression errors give a field path such as
  // stages[0].jobs[1].steps[0].run, and an output reference outside needs names only the job.
  const std::string J = "stage[0] \"s\" job[1] \"test\"";
  const std::string T0 = J + " step[0] \"refs\"";
  const std::string T1 = J + " step[1] \"cache\"";
  const std::string T2 = J + " step[2] \"dl\"";
  const std::string T3 = J + " step[3] \"img\"";
  const std::string T4 = J + " step[4] \"empty\"";
  EXPECT_EQ(messages(p), (Messages{
      // artifacts
      T0 + ": artifact path cannot reference secret parameter \"deployToken\"",
      T0 + ": artifact path \"param/.env\" is not allowed because env files may contain secrets",
      T0 + ": undefined variable \"VRK_VT_UNDEF_ART\" in step \"refs\"",
      // the step's own env values
      T0 + ": unknown parameter reference \"envref\"",
      // run: expression check, reference checks, variables
      "stages[0].jobs[1].steps[0].run: hashFiles pattern \"../x\" is unsafe",
      T0 + ": invalid output reference syntax \"${needs.bad name}\"; expected "
           "${needs.<job>.outputs.<output>}",
      T0 + ": output reference uses unknown job \"other\"",
      "job \"test\": cannot reference outputs from \"lint\" because it is not listed in needs",
      T0 + ": unknown parameter reference \"nope\"",
      T0 + ": invalid parameter reference syntax \"${params.x-y}\"; expected ${params.<name>}",
      T0 + ": matrix variable reference used in non-matrix job \"test\"",
      T0 + ": undefined variable \"VRK_VT_UNDEF_RUN\" in step \"refs\"",
      // cache
      T1 + ": cache.action must be restore or save, got \"keep\"",
      T1 + ": secret value cannot be used in cache key or cache path",
      T1 + ": cache path path \"../c\" cannot escape the project root",
      T1 + ": secret value cannot be used in cache key or cache path",
      T1 + ": secret value cannot be used in cache key or cache path",
      T1 + ": cache.restoreKeys entries cannot be empty",
      T1 + ": cache.overwrite must be a boolean, got \"nah\"",
      T1 + ": cache.failOnMiss must be a boolean, got \"sometimes\"",
      // download
      "stage[0] \"s\", job \"test\": cannot download artifacts from \"lint\" because it is not "
      "listed in needs",
      T2 + ": secret value cannot be used in downloadArtifacts.to",
      T2 + ": downloadArtifacts.overwrite must be a boolean, got \"y\"",
      T2 + ": downloadArtifacts.files path \".env\" is not allowed because env files may contain secrets",
      // container build
      T3 + ": undefined variable \"VRK_VT_UNDEF_ARG\" in step \"img\"",
      T3 + ": dockerBuild.context path \"../ctx\" cannot escape the project root",
      T3 + ": dockerBuild.dockerfile is required",
      T3 + ": dockerBuild.tag is required",
      // empty run line
      T4 + ": run command cannot be empty",
  }));
}

TEST(Validate, ParameterChecks) {
  struct Case {
    const char* name;
    // Changes a parameter that is otherwise valid, so an expected message can only come from the
    // case's own edit.
    std::function<void(Parameter&)> set;
    Messages want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Parameter&) {}, {}},
      {"explicit string type", [](Parameter& p) { p.Type = "string"; }, {}},
      {"type is case-sensitive", [](Parameter& p) { p.Type = "String"; },
       {"parameter \"x\": unsupported type \"String\"; supported types: string"}},
      {"hyphen in name", [](Parameter& p) { p.Name = "a-b"; },
       {"parameter \"a-b\": name must match ^[A-Za-z_][A-Za-z0-9_]*$"}},
      {"empty required value is not reported", [](Parameter& p) { p.RequiredDefined = true; }, {}},
      {"empty default outside allowed",
       [](Parameter& p) {
         // The flag separates an explicit empty default, which is checked against the allowed
         // values, from no default at all, which is not.
         p.DefaultDefined = true;
         p.Allowed = {"a"};
       },
       {"parameter \"x\": default value \"\" is not in allowed values"}},
      {"secret default outside allowed is not shown",
       [](Parameter& p) {
         // The message must show "****" in place of the value, so that a secret does not end up in
         // error output.
         p.Default = "hunter22";
         p.DefaultDefined = true;
         p.Secret = true;
         p.Allowed = {"a"};
       },
       {"parameter \"x\": default value \"****\" is not in allowed values"}},
      {"default without a default line is not checked", [](Parameter& p) { p.Allowed = {"a"}; }, {}},
      {"default in allowed",
       [](Parameter& p) {
         p.Default = "a";
         p.DefaultDefined = true;
         p.Allowed = {"b", "a"};
       },
       {}},
  };
  for (const Case& c : cases) {
    Pipeline p = makePipeline({makeStage("s", {makeJob("j", {runStep("r")})})});
    Parameter param = makeParam("x");
    c.set(param);
    p.Parameters = {param};
    EXPECT_EQ(messages(p), c.want) << c.name;
  }
}

TEST(Validate, StepFieldChecks) {
  const std::string T = "stage[0] \"s\" job[0] \"j\" step[0] \"r\"";
  struct Case {
    const char* name;
    std::function<void(Step&)> set;
    Messages want;
  };
  const std::vector<Case> cases = {
      {"conditions", [](Step& s) { s.If = " always() "; }, {}},
      {"failure()", [](Step& s) { s.If = "failure()"; }, {}},
      {"bare success", [](Step& s) { s.If = "success"; },
       {T + ": invalid if condition \"success\". Supported conditions: success(), failure(), always()"}},
      {"durations", [](Step& s) {
         // A retry delay of "0" passes, and so does a negative one in the next case. Only the
         // timeout has to be positive.
         s.Timeout = "1h30m";
         s.RetryDelay = "0";
       }, {}},
      {"fractional and negative durations", [](Step& s) {
         s.Timeout = "1.5h";
         s.RetryDelay = "-300ms";
       }, {}},
      {"number without unit", [](Step& s) { s.Timeout = "30"; }, {T + ": invalid timeout \"30\""}},
      {"negative timeout", [](Step& s) { s.Timeout = "-5s"; },
       {T + ": timeout \"-5s\" must be positive"}},
      {"zero timeout", [](Step& s) { s.Timeout = "0"; }, {T + ": timeout \"0\" must be positive"}},
      {"negative retries", [](Step& s) { s.Retries = -1; },
       {T + ": retries must be greater than or equal to 0"}},
      {"limits themselves", [](Step& s) {
         // Both limits are inclusive: 1000 retries, and 720 hours, which is 30 days of 24 hours.
         s.Retries = 1000;
         s.Timeout = "720h";
       }, {}},
      {"just above the limits", [](Step& s) {
         // One retry and one nanosecond above the limits, so the duration must be compared without
         // rounding.
         s.Retries = 1001;
         s.Timeout = "720h0m0.000000001s";
       }, {T + ": timeout \"720h0m0.000000001s\" is longer than the maximum of 30 days (720h)",
           T + ": retries must be at most 1000"}},
      {"overflowing values keep the rule order", [](Step& s) {
         // 2562047 hours still fits in a signed 64-bit count of nanoseconds, so it is too long
         // rather than invalid. Four rules fail together and report in the order timeout,
         // retryDelay, retries, if.
         s.Retries = std::numeric_limits<int64_t>::max();
         s.Timeout = "2562047h";
         s.RetryDelay = "soon";
         s.If = "never";
       }, {T + ": timeout \"2562047h\" is longer than the maximum of 30 days (720h)",
           T + ": invalid retryDelay \"soon\"", T + ": retries must be at most 1000",
           T + ": invalid if condition \"never\". Supported conditions: success(), failure(), always()"}},
      {"shells", [](Step& s) { s.Shell = "pwsh"; }, {}},
      {"unknown shell", [](Step& s) { s.Shell = "fish"; },
       {T + ": invalid shell \"fish\". Supported shells: default, cmd, powershell, pwsh, bash, sh"}},
      {"docker and dockerBuild", [](Step& s) {
         // Docker and DockerBuild set together count as one action, so there is no conflict to
         // report.
         s.runDefined = false;
         s.Run.clear();
         s.Docker = DockerBuild{".", "Dockerfile", "t", {}};
         s.DockerBuild = DockerBuild{".", "Dockerfile", "t", {}};
       }, {}},
      {"run text without run line", [](Step& s) { s.runDefined = false; }, {}},
      {"run and download", [](Step& s) { s.DownloadArtifacts = DownloadArtifacts{}; },
       {T + ": must define exactly one executable action (run, dockerBuild, downloadArtifacts, or cache)"}},
      {"save with restore keys", [](Step& s) {
         // Restore keys are refused because the action is "save"; the same kind of list is
         // accepted with "restore".
         s.runDefined = false;
         s.Run.clear();
         s.Cache = Cache{"save", "k", {"node_modules"}, {"k-"}, true, false, "", ""};
       }, {T + ": cache.restoreKeys is only valid for restore"}},
      {"cache without anything", [](Step& s) {
         s.runDefined = false;
         s.Run.clear();
         s.Cache = Cache{};
       }, {T + ": cache.action is required", T + ": cache.key is required", T + ": cache.paths is required"}},
      {"download without from and to", [](Step& s) {
         s.runDefined = false;
         s.Run.clear();
         s.DownloadArtifacts = DownloadArtifacts{};
       }, {T + ": downloadArtifacts.from is required", T + ": downloadArtifacts.to is required"}},
      {"download from unknown job", [](Step& s) {
         s.runDefined = false;
         s.Run.clear();
         s.DownloadArtifacts = DownloadArtifacts{"ghost", "in", {}, false, ""};
       }, {T + ": downloadArtifacts.from references unknown job \"ghost\""}},
      {"unknown function", [](Step& s) { s.Run = "echo ${foo()}"; },
       {"stages[0].jobs[0].steps[0].run: unknown expression \"foo\""}},
      {"broken hashFiles in restore key", [](Step& s) {
         s.runDefined = false;
         s.Run.clear();
         s.Cache = Cache{"restore", "k", {"p"}, {"${hashFiles()}"}, true, false, "", ""};
       }, {"stages[0].jobs[0].steps[0].cache.restoreKeys[0]: invalid hashFiles expression syntax"}},
      {"unnamed step variable message has no step name", [](Step& s) {
         ::unsetenv("VRK_VT_NOPE");
         // The missing name is reported separately, and the variable message then drops its usual
         // ending with the step name.
         s.Name = "";
         s.Run = "echo ${VRK_VT_NOPE}";
       }, {"stage[0] \"s\" job[0] \"j\" step[0]: name is required",
           "stage[0] \"s\" job[0] \"j\" step[0]: undefined variable \"VRK_VT_NOPE\""}},
      {"placeholders keep references out of variables", [](Step& s) {
         // Only the output reference is reported, since job j does not list itself in needs.
         // "$HOME" and "${ HOME }" are not variable references, and x is a declared parameter.
         s.Run = "echo ${params.x} ${needs.j.outputs.o} $HOME ${ HOME }";
       }, {"job \"j\": cannot reference outputs from \"j\" because it is not listed in needs"}},
  };
  for (const Case& c : cases) {
    Pipeline p = makePipeline({makeStage("s", {makeJob("j", {runStep("r")})})});
    // Needed by the placeholder case, which refers to ${params.x}; an unused parameter raises no
    // message in the others.
    p.Parameters = {makeParam("x")};
    // The edit works on the step inside the finished pipeline, so it is seen by the check below
    // without copying anything back.
    c.set(p.Stages[0].Jobs[0].Steps[0]);
    EXPECT_EQ(messages(p), c.want) << c.name;
  }
}

TEST(Validate, ProcessEnvironmentDefinesVariables) {
  ::setenv("VRK_VT_PROCESS_ONLY", "1", 1);
  Pipeline p = makePipeline({makeStage("s", {makeJob("j", {runStep("r", "echo ${VRK_VT_PROCESS_ONLY}")})})});
  EXPECT_EQ(messages(p), Messages{});
  ::unsetenv("VRK_VT_PROCESS_ONLY");
  // Layers above the step apply; a sibling step's env does not leak into the next step.
  ::unsetenv("VRK_VT_LAYER");
  Step first = runStep("a", "echo ${VRK_VT_LAYER}");
  first.Env = {{"VRK_VT_LAYER", "step"}};
  // The run text is the same as in the first step, so the only difference is that this step does
  // not define the variable.
  Step second = runStep("b", "echo ${VRK_VT_LAYER}");
  Pipeline q = makePipeline({makeStage("s", {makeJob("j", {first, second})})});
  EXPECT_EQ(messages(q), Messages{"stage[0] \"s\" job[0] \"j\" step[1] \"b\": undefined variable "
                                  "\"VRK_VT_LAYER\" in step \"b\""});
  q.Stages[0].Env = {{"VRK_VT_LAYER", "stage"}};
  EXPECT_EQ(messages(q), Messages{});
  // The stage's value is removed first, so the pipeline's own env must supply the variable this
  // time.
  q.Stages[0].Env.clear();
  q.Env = {{"VRK_VT_LAYER", "pipeline"}};
  EXPECT_EQ(messages(q), Messages{});
}

// Every field that names a project path refuses paths outside it, storage and env files.
TEST(Validate, UnsafePathsInEveryField) {
  const std::string T = "stage[0] \"s\" job[1] \"j\" step[0] \"x\"";
  // The step starts out as a run step. Without clearing both fields, adding another action would
  // report a conflict in place of the path problem.
  auto onlyAction = [](Step& s) {
    s.runDefined = false;
    s.Run.clear();
  };
  auto withCache = [&](Step& s, std::string path, std::string key = "k") {
    onlyAction(s);
    // The initialisers are positional: action, key, paths and restore keys come first, so a new
    // field placed among them would shift the values.
    s.Cache = Cache{"restore", key, {path}, {}, true, false, "", ""};
  };
  auto withDownload = [&](Step& s, std::string to, std::vector<std::string> files = {}) {
    onlyAction(s);
    // Downloads come from "dep", which exists and is listed in needs, so that the path is the only
    // thing wrong.
    s.DownloadArtifacts = DownloadArtifacts{"dep", to, files, false, ""};
  };
  auto withBuild = [&](Step& s, std::string context, std::string dockerfile) {
    onlyAction(s);
    s.DockerBuild = DockerBuild{context, dockerfile, "tag", {}};
  };
  struct Case {
    std::function<void(Pipeline&, Step&)> set;
    std::string want;
  };
  // The expected text holds paths as the messages quote them, so C:\x appears with its backslash
  // doubled. Drive paths are refused with either kind of slash.
  const std::vector<Case> cases = {
      {[](Pipeline& p, Step&) { p.WorkingDir = "../x"; },
       "workingDir \"../x\" must not escape the project root"},
      {[](Pipeline& p, Step&) { p.Stages[0].WorkingDir = "/abs"; },
       "stage[0] \"s\": workingDir \"/abs\" must be relative"},
      {[](Pipeline& p, Step&) { p.Stages[0].Jobs[1].WorkingDir = ".mirvek-ci/cache"; },
       "stage[0] \"s\" job[1] \"j\": workingDir \".mirvek-ci/cache\" is not allowed"},
      {[](Pipeline&, Step& s) { s.WorkingDir = "config/.env.local"; },
       T + ": workingDir \"config/.env.local\" is not allowed because env files may contain secrets"},
      {[](Pipeline&, Step& s) { s.WorkingDir = "C:\\x"; }, T + ": workingDir \"C:\\\\x\" must be relative"},
      {[](Pipeline&, Step& s) { s.WorkingDir = "a/../../b"; },
       T + ": workingDir \"a/../../b\" must not escape the project root"},
      {[](Pipeline&, Step& s) { s.Artifacts = {"../out"}; },
       T + ": artifact path \"../out\" cannot escape the project root"},
      {[](Pipeline&, Step& s) { s.Artifacts = {"/out"}; }, T + ": artifact path \"/out\" must be relative"},
      {[](Pipeline&, Step& s) { s.Artifacts = {"C:/out"}; }, T + ": artifact path \"C:/out\" must be relative"},
      {[](Pipeline&, Step& s) { s.Artifacts = {".mirvek-ci/x"}; },
       T + ": artifact path \".mirvek-ci/x\" cannot collect .mirvek-ci"},
      {[](Pipeline&, Step& s) { s.Artifacts = {"config/.env.local"}; },
       T + ": artifact path \"config/.env.local\" is not allowed because env files may contain secrets"},
      {[](Pipeline& p, Step& s) {
         // Env files are matched after cleaning the path: "./custom.vars" and "custom.vars" are
         // the same file, and it is refused although its name does not look like an env file.
         p.EnvFiles = {"./custom.vars"};
         s.Artifacts = {"custom.vars"};
       }, T + ": artifact path \"custom.vars\" is not allowed because env files may contain secrets"},
      {[](Pipeline&, Step& s) {
         // Variables are resolved before the check, so a harmless-looking reference cannot hide an
         // env file.
         s.Env = {{"OUT", "deploy/.env.production"}};
         s.Artifacts = {"${OUT}"};
       }, T + ": artifact path \"deploy/.env.production\" is not allowed because env files may contain secrets"},
      {[](Pipeline&, Step& s) { s.Artifacts = {"   "}; }, T + ": artifact path is required"},
      {[](Pipeline&, Step& s) { s.Artifacts = {"${needs.dep.outputs.dir}/.env"}; },
       T + ": artifact path \"output-ref/.env\" is not allowed because env files may contain secrets"},
      {[&](Pipeline&, Step& s) { withCache(s, "../c"); }, T + ": cache path path \"../c\" cannot escape the project root"},
      {[&](Pipeline&, Step& s) { withCache(s, ".env"); }, T + ": secret value cannot be used in cache key or cache path"},
      {[&](Pipeline&, Step& s) { withCache(s, "x", "${hashFiles('.env')}"); },
       "stages[0].jobs[1].steps[0].cache.key: hashFiles pattern \".env\" is unsafe: env files are not allowed"},
      {[&](Pipeline&, Step& s) { withDownload(s, "/tmp/x"); },
       T + ": downloadArtifacts.to path \"/tmp/x\" must be relative"},
      {[&](Pipeline&, Step& s) { withDownload(s, "in", {".mirvek-ci"}); },
       T + ": downloadArtifacts.files path \".mirvek-ci\" cannot collect .mirvek-ci"},
      {[&](Pipeline&, Step& s) { withBuild(s, "../ctx", "Dockerfile"); },
       T + ": dockerBuild.context path \"../ctx\" cannot escape the project root"},
      {[&](Pipeline&, Step& s) { withBuild(s, "", "/etc/Dockerfile"); },
       T + ": dockerBuild.dockerfile path \"/etc/Dockerfile\" must be relative"},
      {[](Pipeline& p, Step&) { p.EnvFiles = {"/etc/app.env"}; }, "env file \"/etc/app.env\" must be relative"},
      {[](Pipeline& p, Step&) { p.EnvFiles = {".mirvek-ci/.env"}; },
       "env file \".mirvek-ci/.env\" cannot be inside .mirvek-ci"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Pipeline p = makePipeline({makeStage("s", {makeJob("dep", {runStep("d")}),
                                               makeJob("j", {runStep("x")}, {"dep"})})});
    cases[i].set(p, p.Stages[0].Jobs[1].Steps[0]);
    // The cases have no names, so the index identifies a failure. Each edit must give exactly one
    // message.
    EXPECT_EQ(messages(p), Messages{cases[i].want}) << "case " << i;
  }
}

TEST(Validate, DiskChecksOnlyWithBaseDir) {
  TempTree tmp;
  // There is a file.txt both here and in "sub": the stage's working directory is looked up from
  // the root, the build context from the step's own directory.
  tmp.write("file.txt", "x");
  tmp.mkdir("sub/ctx");
  // A directory whose name could pass for a build file, used to check that existing is not enough.
  tmp.mkdir("sub/ctx/Dockerfile.d");
  tmp.write("sub/ctx/Dockerfile", "x");
  tmp.write("sub/file.txt", "x");

  // Every step works in "sub", and the dockerfile is looked up inside the context: "ctx" with
  // "Dockerfile" means sub/ctx/Dockerfile. A bad context therefore brings a second message about
  // the dockerfile.
  auto build = [](std::string context, std::string dockerfile) {
    Step s;
    s.Name = "img";
    s.WorkingDir = "sub";
    s.DockerBuild = DockerBuild{context, dockerfile, "t", {}};
    return s;
  };
  Pipeline p = makePipeline({makeStage("s", {makeJob("j", {
      build("ctx", "Dockerfile"),  // fine: resolved inside the step's working directory
      build("nope", "Dockerfile"),
      build("file.txt", "Dockerfile"),
      build("ctx", "Dockerfile.d"),
      build("ctx", "missing"),
      build("", "ctx/Dockerfile"),  // an empty context is the working directory itself
  })})});
  // The pipeline's and stage's directories are both bad, but the steps are still checked properly
  // because each one sets its own directory.
  p.WorkingDir = "missing";
  p.Stages[0].WorkingDir = "file.txt";
  p.EnvFiles = {".env"};

  const std::string J = "stage[0] \"s\" job[0] \"j\"";
  EXPECT_EQ(messages(p, tmp.root()), (Messages{
      "workingDir \"missing\" does not exist",
      "env file \".env\" does not exist",
      "stage[0] \"s\": workingDir \"file.txt\" is not a directory",
      J + " step[1] \"img\": dockerBuild.context path \"nope\" does not exist",
      J + " step[1] \"img\": dockerBuild.dockerfile path \"Dockerfile\" does not exist",
      J + " step[2] \"img\": dockerBuild.context path \"file.txt\" is not a directory",
      J + " step[2] \"img\": dockerBuild.dockerfile path \"Dockerfile\" does not exist",
      J + " step[3] \"img\": dockerBuild.dockerfile path \"Dockerfile.d\" is a directory",
      J + " step[4] \"img\": dockerBuild.dockerfile path \"missing\" does not exist",
  }));
  EXPECT_EQ(messages(p), Messages{}) << "no base directory, no disk checks";

  // From here every cause is removed: the env file and the directory "missing" are created, the
  // stage's directory is cleared, and only the first, correct step stays.
  tmp.write(".env", "x");
  tmp.mkdir("missing");
  p.Stages[0].WorkingDir = "";
  p.Stages[0].Jobs[0].Steps.resize(1);
  EXPECT_EQ(messages(p, tmp.root()), Messages{});
}

TEST(Validate, NeedsMessagesAndCycles) {
  auto job = [](std::string name, std::vector<std::string> needs) {
    return makeJob(std::move(name), {runStep("r")}, std::move(needs));
  };
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    Messages want;
  };
  const std::string S = "stage[0] \"s\"";
  // In the entry-job case x leads into the loop without being part of it, so the printed path
  // starts at a, the first job that is met again. In the diamond, a is reached by two ways, which
  // is no cycle. The cases with bad entries all contain a real loop between a and b, and show that
  // it is not looked for while the needs lists are faulty.
  const std::vector<Case> cases = {
      {"two-job cycle", {job("a", {"b"}), job("b", {"a"})},
       {S + ": job dependency cycle detected: a -> b -> a"}},
      {"cycle reached through an entry job",
       {job("x", {"a"}), job("a", {"b"}), job("b", {"c"}), job("c", {"a"})},
       {S + ": job dependency cycle detected: a -> b -> c -> a"}},
      {"diamond", {job("a", {}), job("b", {"a"}), job("c", {"a"}), job("d", {"b", "c"})}, {}},
      {"invalid needs suppress the cycle search", {job("a", {"b", "a"}), job("b", {"a"})},
       {"stage[0] \"s\", job \"a\": job cannot need itself"}},
      {"a blank needs entry gives no message but suppresses the search",
       {job("a", {"b", " ", ""}), job("b", {"a"})},
       {}},
      {"bracketed entries are not searched either", {job("a", {"b", "b[x]"}), job("b", {"a"})},
       {"specific matrix variant needs are not supported yet: b[x]"}},
  };
  for (const Case& c : cases) {
    Pipeline p = makePipeline({makeStage("s", c.jobs)});
    EXPECT_EQ(messages(p), c.want) << c.name;
  }

  // Needs only name jobs of the same stage.
  Pipeline p = makePipeline({makeStage("one", {job("a", {})}), makeStage("two", {job("b", {"a"})})});
  EXPECT_EQ(messages(p), Messages{"stage[1] \"two\", job \"b\": needs references unknown job \"a\""});
}

TEST(Validate, LongNeedsChainIsSearchedWithoutRecursion) {
  const int n = 20000;
  std::vector<Job> jobs;
  jobs.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Job i needs job i + 1, and the remainder wraps the last one round: 20000 % 20000 is 0, so
    // j19999 needs j0 and the ring closes.
    jobs.push_back(makeJob("j" + std::to_string(i), {runStep("r")}, {"j" + std::to_string((i + 1) % n)}));
  }
  Pipeline p = makePipeline({makeStage("s", std::move(jobs))});
  Messages got = messages(p);
  ASSERT_EQ(got.size(), 1u);
  // The full message lists every job of the ring, so only its two ends are compared.
  EXPECT_TRUE(got[0].starts_with("stage[0] \"s\": job dependency cycle detected: j0 -> j1 -> j2"));
  EXPECT_TRUE(got[0].ends_with("-> j19999 -> j0"));

  p.Stages[0].Jobs.back().Needs.clear();  // break the ring: a 20000-deep chain, no cycle
  EXPECT_EQ(messages(p), Messages{});
}

TEST(Validate, LargeRunTextStaysLinear) {
  // One big script with many distinct output references and variables: every reference is
  // checked and replaced in one pass, not once per distinct reference.
  std::string run;
  // Every line adds a distinct output name and repeats the same variable. The dep job declares no
  // such outputs and still nothing is reported, so output names are not checked at this point.
  for (int i = 0; i < 5000; ++i) {
    run += "echo ${needs.dep.outputs.o" + std::to_string(i) + "} ${V}\n";
  }
  Step s = runStep("big", run);
  s.Env = {{"V", "v"}};
  Pipeline p = makePipeline({makeStage("s", {makeJob("dep", {runStep("d")}), makeJob("j", {s}, {"dep"})})});
  EXPECT_EQ(messages(p), Messages{});
  // Both references sit at the very end of the text, which shows that checking does not stop early
  // in a long script.
  p.Stages[0].Jobs[1].Steps[0].Run += "${needs.dep.outputs.last}${VRK_VT_UNSET_AT_END}";
  ::unsetenv("VRK_VT_UNSET_AT_END");
  EXPECT_EQ(messages(p), Messages{"stage[0] \"s\" job[1] \"j\" step[0] \"big\": undefined variable "
                                  "\"VRK_VT_UNSET_AT_END\" in step \"big\""});
}

// The map holds the variables of each variant, and Order records the sequence in which variants
// are examined and listed. Both have to be filled; giving a name twice would overwrite its
// variables but list it twice.
Job matrixJob(std::string name, std::vector<std::pair<std::string, StringMap>> variants) {
  Job j = makeJob(std::move(name), {runStep("r")});
  Strategy s;
  for (auto& [variant, vars] : variants) {
    s.Matrix[variant] = vars;
    s.Order.push_back(variant);
  }
  j.Strategy = s;
  return j;
}

TEST(Validate, MatrixRules) {
  // Variant names may contain hyphens after the first character, but variable names may not:
  // "dev-1" passes, while "1bad" and "bad-var" fail.
  Job m = matrixJob("m", {{"1bad", {{"ok", "1"}, {"bad-var", "2"}}}, {"dev-1", {{"x", "1"}}}});
  m.Strategy->Order.push_back("1bad");  // a repeated variant is examined twice
  // Such entries name the variant and the variable, and they are reported ahead of the name rules.
  m.Strategy->InvalidValues = {"dev-1.x"};
  Job none = makeJob("none", {runStep("r")});
  // A strategy without variants differs from having no strategy: it is reported, whereas plain
  // jobs in the other tests pass.
  none.Strategy = Strategy{};
  Pipeline p = makePipeline({makeStage("s", {m, none})});
  EXPECT_EQ(messages(p), (Messages{
      "job \"m\": matrix value \"dev-1.x\" must be a string",
      "job \"m\": matrix variant name \"1bad\" must match ^[A-Za-z_][A-Za-z0-9_-]*$",
      "job \"m\": matrix variable name \"bad-var\" must match ^[A-Za-z_][A-Za-z0-9_]*$",
      "job \"m\": matrix variant name \"1bad\" must match ^[A-Za-z_][A-Za-z0-9_-]*$",
      "job \"m\": matrix variable name \"bad-var\" must match ^[A-Za-z_][A-Za-z0-9_]*$",
      "job \"none\": matrix must contain at least one variant",
  }));
}

TEST(Validate, MatrixReferencesInFoldedJob) {
  // "only" exists in dev but not in prod, and a reference has to hold for every variant.
  // ${matrix.name} is accepted although no variant declares it.
  Job m = matrixJob("build", {{"dev", {{"target", "d"}, {"only", "1"}}}, {"prod", {{"target", "p"}}}});
  m.Steps[0].Run = "make ${matrix.target} ${matrix.name} ${matrix.only}";
  m.Steps[0].Artifacts = {"out/${matrix.target}"};
  Job after = makeJob("after", {runStep("r")}, {"build"});
  Pipeline p = makePipeline({makeStage("s", {m, after})});
  // The job is checked once under its plain name, so the problem appears one time and not once per
  // variant.
  EXPECT_EQ(messages(p), Messages{"stage[0] \"s\" job[0] \"build\" step[0] \"r\": unknown matrix "
                                  "variable \"only\" for job \"build\""});
}

// Each variant of a matrix job runs with outputs of its own, and a needs entry on the job turns into
// all of them, so a reference to the job's outputs has no single meaning.
TEST(Validate, OutputReferenceToMatrixJobIsAmbiguous) {
  // prod is listed before dev, and the messages keep that order instead of sorting the names.
  Job compile = matrixJob("compile", {{"prod", {{"t", "p"}}}, {"dev", {{"t", "d"}}}});
  Job plain = makeJob("plain", {runStep("r")});
  Job use = makeJob("use", {runStep("u", "echo ${needs.compile.outputs.x} ${needs.plain.outputs.y}")},
                    {"compile", "plain"});
  use.Steps[0].Env = {{"V", "${needs.compile.outputs.v}"}};
  // This job does not list "compile", and that is reported in place of the ambiguity.
  Job unlisted = makeJob("unlisted", {runStep("n", "echo ${needs.compile.outputs.x}")});
  Pipeline p = makePipeline({makeStage("s", {compile, plain, use, unlisted})});
  const std::string T = "stage[0] \"s\" job[2] \"use\" step[0] \"u\": ";
  EXPECT_EQ(messages(p), (Messages{
      T + "output reference \"${needs.compile.outputs.v}\" is ambiguous across the variants of "
          "matrix job \"compile\": compile[prod], compile[dev]",
      T + "output reference \"${needs.compile.outputs.x}\" is ambiguous across the variants of "
          "matrix job \"compile\": compile[prod], compile[dev]",
      "job \"unlisted\": cannot reference outputs from \"compile\" because it is not listed in needs",
  }));

  // Without the matrix the same references are fine.
  p.Stages[0].Jobs[0].Strategy.reset();
  // The unlisted job would still be refused without a matrix, so it has to go before a clean
  // result can be expected.
  p.Stages[0].Jobs.pop_back();
  EXPECT_EQ(messages(p), Messages{});
}

TEST(Validate, HugeMatrixIsRefused) {
  std::vector<std::pair<std::string, StringMap>> variants;
  // Far above the limit, and a single message is expected: one for the size, with nothing repeated
  // for each variant.
  for (int i = 0; i < 20000; ++i) variants.push_back({"v" + std::to_string(i), {{"i", "x"}}});
  Job m = matrixJob("wide", variants);
  m.Steps[0].Run = "echo ${matrix.i}";
  Pipeline p = makePipeline({makeStage("s", {m})});
  EXPECT_EQ(messages(p), Messages{"job \"wide\": matrix must not contain more than 256 variants"});

  // Exactly 256 variants are accepted, so the limit is inclusive. The job is rebuilt because it
  // holds its own copy of the list.
  variants.resize(256);
  p.Stages[0].Jobs[0] = matrixJob("wide", variants);
  EXPECT_EQ(messages(p), Messages{});
}

TEST(Validate, NamesAreQuotedWithEscapes) {
  // Names are escaped when they are quoted, so a line break or a control byte such as \x01 cannot
  // split or garble a message.
  Pipeline p = makePipeline({makeStage("a\"b\n", {makeJob("t\tab", {runStep("")})})});
  p.Stages[0].Jobs[0].Steps[0].Shell = "z\x01";
  EXPECT_EQ(messages(p), (Messages{
      "stage[0] \"a\\\"b\\n\" job[0] \"t\\tab\" step[0]: name is required",
      "stage[0] \"a\\\"b\\n\" job[0] \"t\\tab\" step[0]: invalid shell \"z\\x01\". Supported "
      "shells: default, cmd, powershell, pwsh, bash, sh",
  }));
}

// The hidden fields the reader records (empty run lines, unparsable values, plain matrix values)
// reach the rules that report them.
TEST(Validate, ReaderFieldsReachTheRules) {
  // Each odd value ends up in a different field: "lots" and "twice" are not integers, "yes" is not
  // accepted as a boolean, the run line has no text, and the unquoted 1 is a number where the
  // matrix wants a string.
  const char* yaml = R"(schema: mirvek/v1
name: demo
stages:
  - name: build
    maxParallel: lots
    jobs:
      - name: m
        strategy:
          matrix:
            dev:
              n: 1
        steps:
          - name: empty
            run:
            retries: twice
            continueOnError: yes
)";
  auto parsed = ParseWithOptions(yaml, {});
  // Reading must succeed despite these values; the reader records them and leaves the reporting to
  // validate.
  ASSERT_TRUE(parsed) << parsed.error().message();
  const std::string T = "stage[0] \"build\" job[0] \"m\" step[0] \"empty\"";
  EXPECT_EQ(messages(parsed->Spec), (Messages{
      "stage[0] \"build\": maxParallel must be an integer, got \"lots\"",
      "job \"m\": matrix value \"dev.n\" must be a string",
      T + ": retries must be an integer, got \"twice\"",
      T + ": continueOnError must be a boolean, got \"yes\"",
      T + ": run command cannot be empty",
  }));
}

}  // namespace
