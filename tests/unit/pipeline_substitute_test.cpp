/*
 * Checks how references written as ${...} in pipeline text are replaced, first pass by pass and
 * then as the chain used for a job. Each pass replaces its own kind of reference and leaves the
 * other kinds as text. In the chain, matrix values and job outputs come before parameters, then
 * function calls, then variables, so a value can bring in a reference for a later pass but not for
 * an earlier one. The remaining tests cover checking calls without evaluating them, inputs large
 * enough to expose repeated scanning, and how pipeline, stage, job and step settings override each
 * other. Tests that hash files put them in a TempTree and use its root as BaseDir.
 */
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/hashfiles.h"
#include "pipeline/substitute.h"
#include "unit/temp_tree.h"

using namespace vrk::pipeline;

namespace {

// What a hashFiles call yields when its pattern matches no file; the 'none' case below expects
// this value rather than an error.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using vrk::test_support::TempTree;


// Reserving the full size first lets the inputs of 200000 repeats be built without growing the
// string again and again.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SubstituteVariables, ReplacesWellFormedReferencesOnly) {
  // EMPTY is defined, so its reference becomes nothing instead of being reported as undefined.
  // SELF holds its own reference and would loop if replaced text were scanned again.
  const StringMap env = {{"A", "1"}, {"EMPTY", ""}, {"SELF", "${SELF}"}, {"_x9", "u"}};
  struct Case {
    std::string text, want;
  };
  // A name must follow "${" directly and start with a letter or underscore. In "${${A}}" the outer
  // opening is therefore plain text, the inner reference becomes 1, and "${1}" remains.
  const Case cases[] = {
      {"${A}-${A}", "1-1"},
      {"[${EMPTY}]", "[]"},
      {"${ A }", "${ A }"},
      {"$A and $HOME", "$A and $HOME"},
      {"${1A}", "${1A}"},
      {"${_x9}", "u"},
      {"${${A}}", "${1}"},
      {"${A", "${A"},
      {"${params.x} ${matrix.y} ${needs.j.outputs.o}", "${params.x} ${matrix.y} ${needs.j.outputs.o}"},
      // A value is never scanned again.
      {"${SELF}${SELF}", "${SELF}${SELF}"},
  };
  for (const auto& c : cases) {
    auto r = Substitute(c.text, env);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The scan does not stop at the first missing name: A fails first, B fails later, and the later
// failure is the one returned.
TEST(SubstituteVariables, UndefinedNamesTheLastMissing) {
  auto r = Substitute("${A} ${DEFINED} ${B} tail", {{"DEFINED", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "undefined variable \"B\"");
}

TEST(SubstituteVariables, StepNameIsAddedToUndefinedVariableMessages) {
  struct Case {
    std::string message, step, want;
  };
  // Only an undefined-variable message gets the step name added. A step name made of spaces counts
  // as no name.
  const Case cases[] = {
      {"undefined variable \"X\"", "Build app", "undefined variable \"X\" in step \"Build app\""},
      {"undefined variable \"X\"", "  ", "undefined variable \"X\""},
      {"undefined variable \"X\"", "", "undefined variable \"X\""},
      {"unknown parameter reference \"p\"", "Build", "unknown parameter reference \"p\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withStepVariableError(vrk::Error(c.message), c.step), c.want);
  }
}

TEST(SubstituteNeedsOutputs, ResolvesAndReportsTheLastFailure) {
  const JobOutputs outputs = {{"build", {{"version", "1.2.3"}, {"empty", ""}}},
                              {"lint-all", {{"ok", "yes"}}}};
  // The three names that fail differ in how far they get: "deploy" is not in this list, "ghost" is
  // listed but has no entry in the outputs, and "build" has an entry but no output called
  // "missing".
  const std::vector<std::string> needs = {"build", "lint-all", "ghost"};
  struct Case {
    std::string text, want, error;
  };
  const Case cases[] = {
      {"v=${needs.build.outputs.version};e=[${needs.build.outputs.empty}]", "v=1.2.3;e=[]", ""},
      {"${needs.lint-all.outputs.ok}", "yes", ""},
      {"${needs.build.version} ${needs.build.outputs.} ${A}",
       "${needs.build.version} ${needs.build.outputs.} ${A}", ""},
      {"${needs.deploy.outputs.url}", "",
       "job \"test\": cannot reference outputs from \"deploy\" because it is not listed in needs"},
      {"${needs.ghost.outputs.x}", "", "job \"test\": output dependency \"ghost\" not found"},
      {"${needs.build.outputs.missing}", "",
       "job \"test\": output \"missing\" not found from dependency \"build\""},
      {"${needs.build.outputs.missing} ${needs.deploy.outputs.url} ${needs.build.outputs.version}",
       "", "job \"test\": cannot reference outputs from \"deploy\" because it is not listed in needs"},
  };
  // When several references in a text fail, the last failure is reported: in the final case
  // "missing" fails first, yet the message is about "deploy", and the good reference after it does
  // not clear the error.
  for (const auto& c : cases) {
    auto r = SubstituteNeedsOutputs(c.text, "test", needs, outputs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The needs list is consulted before the outputs, so a job cannot read the output of a job it does
// not depend on, even when the value is at hand.
TEST(SubstituteNeedsOutputs, NeedsIsCheckedEvenWhenTheOutputExists) {
  auto r = SubstituteNeedsOutputs("${needs.build.outputs.version}", "deploy", {},
                                  {{"build", {{"version", "1"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "job \"deploy\": cannot reference outputs from \"build\" because it is not listed in needs");
}

// Well-formed references are listed once, in order of first appearance, but malformed ones are
// kept as often as they occur, so "${needs.b.v}" shows up twice.
TEST(OutputReferencesScan, ListsDistinctReferencesAndMalformedOnes) {
  auto scan = OutputReferences(
      "${needs.b.outputs.v} ${needs.a-1.outputs.x} ${needs.b.outputs.v} ${needs.b.v} "
      "${needs.} ${needs.b.v} ${needs.${needs.c.outputs.y}");
  std::vector<std::string> texts;
  for (const auto& r : scan.refs) texts.push_back(r.Job + "|" + r.Name + "|" + r.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"b|v|needs.b.outputs.v", "a-1|x|needs.a-1.outputs.x",
                                             "c|y|needs.c.outputs.y"}));
  // A malformed reference runs to the next closing brace. The last entry therefore swallows a good
  // reference, which is still found by itself as c|y above.
  EXPECT_EQ(scan.malformed,
            (std::vector<std::string>{"${needs.b.v}", "${needs.}", "${needs.b.v}",
                                      "${needs.${needs.c.outputs.y}"}));
  // The only closing brace belongs to the parameter reference, so the reported text extends that
  // far.
  auto none = OutputReferences("${needs.unclosed ${params.x}");
  EXPECT_TRUE(none.refs.empty());
  EXPECT_EQ(none.malformed, (std::vector<std::string>{"${needs.unclosed ${params.x}"}));
}

TEST(SubstituteExpressionsTest, EvaluatesHashFilesCalls) {
  TempTree d;
  d.write("a.lock", "lock");
  Pipeline p;
  p.BaseDir = d.root();
  // The digest comes from HashFiles itself, so the cases check the placing of the result in the
  // text and do not depend on how it is computed.
  auto digest = HashFiles(p, {"a.lock"});
  ASSERT_TRUE(digest);

  struct Case {
    std::string text, want, error;
  };
  // A call that is cut off, whether by a brace inside the quotes or by a missing end, makes the
  // message quote the entire text, including any good call before it. An empty argument list names
  // just the call, without quotation marks. As with the other passes, the last failure wins:
  // swapping ${bar(1)} and the '../x' call changes which error is returned.
  const Case cases[] = {
      {"key-${hashFiles('a.lock')}", "key-" + *digest, ""},
      {"${ \thashFiles ( 'a.lock' )  }", *digest, ""},
      {"${hashFiles('none')}-${hashFiles('a.lock', 'none')}", std::string(kEmptyDigest) + "-" + *digest, ""},
      {"${HOME} ${params.x} $PATH", "${HOME} ${params.x} $PATH", ""},
      {"${hashFiles('a}b')}", "", "invalid expression syntax \"${hashFiles('a}b')}\""},
      {"${hashFiles('a.lock')} ${hashFiles('x}", "",
       "invalid expression syntax \"${hashFiles('a.lock')} ${hashFiles('x}\""},
      {"${foo()}", "", "unknown expression \"foo\""},
      {"${foo()} ${hashFiles('../x')} ${bar(1)}", "", "unknown expression \"bar\""},
      {"${bar(1)} ${hashFiles('../x')}", "", "hashFiles pattern \"../x\" is unsafe"},
      {"${hashFiles()}", "", "invalid expression syntax ${hashFiles()}"},
  };
  for (const auto& c : cases) {
    auto r = SubstituteExpressions(p, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// No pipeline is passed in, so calls are judged by their form and by their pattern text alone,
// without looking at files. The function name is whatever stands before the parenthesis, trimmed,
// which is why "my func" is reported as one name. A trailing comma and either kind of quote are
// accepted.
TEST(ValidateExpressions, ChecksFunctionCallsOnly) {
  struct Case {
    std::string text, error;  // empty error: accepted
  };
  const Case cases[] = {
      {"${foo} ${params.x} ${needs.a.outputs.b} ${matrix.os}", ""},
      {"${hashFiles('go.sum')} and ${ hashFiles ( \"a\", 'b', ) }", ""},
      {"no references at all ${", ""},
      {"${foo()}", "unknown expression \"foo\""},
      {"${ my func (x) }", "unknown expression \"my func\""},
      {"${hashFiles()}", "invalid hashFiles expression syntax"},
      {"${hashFiles('a') x}", "invalid hashFiles expression syntax"},
      {"${hashFiles('a}b')}", "invalid hashFiles expression syntax"},
      {"${hashFiles(a)}", "invalid hashFiles expression syntax"},
      {"${hashFiles('')}", "invalid hashFiles expression syntax"},
      {"x ${hashFiles('a'", "invalid hashFiles expression syntax"},
      {"${hashFiles('../x')}", "hashFiles pattern \"../x\" is unsafe"},
      {"${hashFiles('.env')}", "hashFiles pattern \".env\" is unsafe: env files are not allowed"},
      {"${hashFiles('/x')}", "hashFiles pattern \"/x\" is unsafe: absolute paths are not allowed"},
  };
  for (const auto& c : cases) {
    // The result is the error itself, if there is one, so an empty result means the text was
    // accepted.
    auto err = ValidateExpressionReferences(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err->message();
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->message(), c.error) << c.text;
    }
  }
}

// Gives almost every source of values a reference that belongs to another pass, so the text that
// comes out shows which passes ran after the value was put in.
class FullSubstitution : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("deps.lock", "deps");
    p.BaseDir = dir.root();
    p.ParameterValues = StringMap{{"target", "${TARGET_ENV}"},
                                  {"plain", "prod"},
                                  {"out", "${needs.build.outputs.version}"},
                                  {"lockfile", "deps.lock"}};
    job.Name = "deploy[linux]";
    job.Needs = {"build"};
    job.Matrix = StringMap{{"name", "linux"}, {"os", "${params.plain}-${OS_VAR}"}};
    outputs = {{"build", {{"version", "v${params.plain}"}, {"key", "${hashFiles('deps.lock')}"}}}};
    // RAW and HASH look like a parameter reference and a function call. They must come out
    // unchanged, because no pass runs after variables.
    env = {{"TARGET_ENV", "staging"}, {"OS_VAR", "ubuntu"}, {"RAW", "${params.plain}"},
           {"HASH", "${hashFiles('deps.lock')}"}};
  }

  TempTree dir;
  Pipeline p;
  Job job;
  JobOutputs outputs;
  StringMap env;
};

TEST_F(FullSubstitution, AppliesPassesInOrder) {
  auto lockDigest = HashFiles(p, {"deps.lock"});
  ASSERT_TRUE(lockDigest);
  struct Case {
    std::string text, want;
  };
  // The first case passes through three stages: "${matrix.os}" becomes
  // "${params.plain}-${OS_VAR}", then "prod-${OS_VAR}", then "prod-ubuntu". In the lockfile case
  // the parameter pass writes deps.lock between the quotes before the call is evaluated.
  const Case cases[] = {
      // matrix value -> parameters -> variables
      {"${matrix.os}", "prod-ubuntu"},
      // job output -> parameters; job output -> function
      {"${needs.build.outputs.version}", "vprod"},
      {"${needs.build.outputs.key}", *lockDigest},
      // parameter -> variable
      {"${params.target}", "staging"},
      // a parameter cannot bring in an output reference: outputs ran before parameters
      {"${params.out}", "${needs.build.outputs.version}"},
      // a parameter may carry a hashFiles call
      {"${hashFiles('${params.lockfile}')}", *lockDigest},
      // variable values are final
      {"${RAW} ${HASH}", "${params.plain} ${hashFiles('deps.lock')}"},
  };
  for (const auto& c : cases) {
    auto r = SubstituteAllForJob(p, c.text, env, outputs, job);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST_F(FullSubstitution, StopsAtTheFirstFailingPass) {
  struct Case {
    std::string text, error;
  };
  // Each case leaves out the failure reported by the one before, which uncovers the next pass. The
  // order of passes decides, not the position in the text: ${nope()} stands before
  // ${params.missing} but is reported only once that is gone.
  const Case cases[] = {
      {"${UNDEFINED} ${params.missing} ${needs.other.outputs.x}",
       "job \"deploy[linux]\": cannot reference outputs from \"other\" because it is not listed in needs"},
      {"${UNDEFINED} ${nope()} ${params.missing}", "unknown parameter reference \"missing\""},
      {"${UNDEFINED} ${nope()}", "unknown expression \"nope\""},
      {"${UNDEFINED}", "undefined variable \"UNDEFINED\""},
  };
  for (const auto& c : cases) {
    auto r = SubstituteAllForJob(p, c.text, env, outputs, job);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // SubstituteAll leaves matrix references to the caller.
  auto r = SubstituteAll(p, "${matrix.os}", env, job.Name, job.Needs, outputs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "${matrix.os}");
}

TEST(SubstituteRepetition, LargeRepeatedInputsStayLinear) {
  // Each of these would take quadratic or exponential time if values were rescanned or every
  // broken reference searched the rest of the text afresh.
  const size_t n = 200000;
  // The value is 8 characters long, so one pass over 200000 references gives 1,600,000 characters.
  // Scanning the values again would double the references without end.
  auto vars = Substitute(repeat("${A}", n), {{"A", "${A}${A}"}});
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->size(), n * 8);

  Pipeline p;
  // No call here is closed. The message quotes the whole input, so only its start is compared.
  auto broken = SubstituteExpressions(p, repeat("${hashFiles(", n));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("invalid expression syntax \"${hashFiles("));

  // All the openings share the single closing brace at the end, which makes one malformed
  // reference instead of 200000.
  auto scan = OutputReferences(repeat("${needs.x", n) + "}");
  EXPECT_EQ(scan.malformed.size(), 1u);
  std::string distinct;
  // All 50000 references differ, so removing duplicates by comparing each one with those already
  // found would become quadratic.
  for (size_t i = 0; i < 50000; ++i) distinct += "${needs.j" + std::to_string(i) + ".outputs.o}";
  EXPECT_EQ(OutputReferences(distinct).refs.size(), 50000u);
  EXPECT_FALSE(ValidateExpressionReferences(repeat("${ a", n)));
  auto unknown = ValidateExpressionReferences(repeat("${a(", n) + "}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message(), "unknown expression \"a\"");
}

// The pattern covers 50 files and the call appears 20000 times, so hashing for each call would
// mean a million file reads. Only the text is asserted; repeated evaluation would show as running
// time.
TEST(SubstituteRepetition, RepeatedHashCallsAreEvaluatedOncePerPass) {
  TempTree d;
  for (int i = 0; i < 50; ++i) d.write("f" + std::to_string(i), std::to_string(i));
  Pipeline p;
  p.BaseDir = d.root();
  auto one = HashFiles(p, {"**"});
  ASSERT_TRUE(one);
  auto r = SubstituteExpressions(p, repeat("${hashFiles('**')}", 20000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, repeat(*one, 20000));
}

// Every layer sets L to its own name, so a lookup of L tells which layer won. Blank values such as
// "  " stand for settings that are present but must not hide the layer above, and the second step
// sets nothing at all.
Pipeline layeredPipeline() {
  Pipeline p;
  p.EnvFileValues = {{"L", "file"}, {"FROM_FILE", "f"}, {"VRK_LAYER_TEST", "file"}};
  p.Env = {{"L", "pipeline"}, {"P", "p"}};
  p.WorkingDir = "";
  p.Shell = "  ";
  Stage s;
  s.Env = {{"L", "stage"}};
  s.WorkingDir = "app";
  s.Shell = " bash ";
  Job j;
  j.Env = {{"L", "job"}, {"l", "lower"}};
  j.WorkingDir = "  ";
  Step st;
  st.Env = {{"L", "step"}};
  st.WorkingDir = "app\\web\\";
  st.Shell = "pwsh";
  Step plain;
  j.Steps = {st, plain};
  s.Jobs = {j};
  p.Stages = {s};
  return p;
}

TEST(StepLayers, EnvironmentLayersOverrideInOrder) {
  // The same name is also in the env file values, which must win over the process environment.
  ASSERT_EQ(::setenv("VRK_LAYER_TEST", "process", 1), 0);
  ASSERT_EQ(::setenv("VRK_LAYER_PROC_ONLY", "a=b", 1), 0);
  Pipeline p = layeredPipeline();
  struct Case {
    int stage, job, step;
    std::string wantL;
  };
  // An index outside its list ends the layering at that level: step 7 leaves the job's value, and
  // stage 5 leaves the pipeline's although job 0 and step 0 would be valid.
  const Case cases[] = {
      {0, 0, 0, "step"}, {0, 0, 1, "job"}, {0, 0, -1, "job"}, {0, 0, 7, "job"},
      {0, -1, 0, "stage"}, {0, 3, 0, "stage"}, {-1, 0, 0, "pipeline"}, {5, 0, 0, "pipeline"},
  };
  for (const auto& c : cases) {
    StringMap env = ResolveStepEnv(p, c.stage, c.job, c.step);
    EXPECT_EQ(env["L"], c.wantL) << c.stage << "," << c.job << "," << c.step;
    EXPECT_EQ(env["VRK_LAYER_TEST"], "file");
    // The value contains an equals sign, so a process entry has to be split at its first one only.
    EXPECT_EQ(env["VRK_LAYER_PROC_ONLY"], "a=b");
    EXPECT_EQ(env["FROM_FILE"], "f");
    EXPECT_EQ(env["P"], "p");
  }
  StringMap full = ResolveStepEnv(p, 0, 0, 0);
  EXPECT_EQ(full["l"], "lower") << "keys are case-sensitive";
  EXPECT_EQ(full["L"], "step");
  ::unsetenv("VRK_LAYER_TEST");
  ::unsetenv("VRK_LAYER_PROC_ONLY");
}

TEST(StepLayers, WorkingDirectoryAndShell) {
  Pipeline p = layeredPipeline();
  // The step's directory replaces the stage's "app" instead of being appended to it, and
  // backslashes and the trailing separator are normalised. The second step inherits "app" because
  // the job's blank value is skipped.
  EXPECT_EQ(ResolveStepWorkingDir(p, 0, 0, 0), "app/web");
  EXPECT_EQ(ResolveStepWorkingDir(p, 0, 0, 1), "app");
  EXPECT_EQ(ResolveStepWorkingDir(p, -1, 0, 0), ".");
  EXPECT_EQ(ResolveStepShell(p, 0, 0, 0), "pwsh");
  EXPECT_EQ(ResolveStepShell(p, 0, 0, 1), "bash");
  EXPECT_EQ(ResolveStepShell(p, -1, 0, 0), "default");

  Pipeline bare;
  bare.Stages.resize(1);
  bare.Stages[0].Jobs.resize(1);
  bare.Stages[0].Jobs[0].Steps.resize(1);
  EXPECT_EQ(ResolveStepWorkingDir(bare, 0, 0, 0), ".");
  EXPECT_EQ(ResolveStepShell(bare, 0, 0, 0), "default");

  // Cleaning drops the empty part and ".", and lets "x/.." cancel out, which leaves "src/y".
  bare.WorkingDir = "src//./x/../y/";
  bare.Stages[0].Jobs[0].Steps[0].WorkingDir = "src\\y\\";
  EXPECT_EQ(ResolveStepWorkingDir(bare, 0, -1, 0), "src/y");
  EXPECT_EQ(ResolveStepWorkingDir(bare, 0, 0, 0), "src/y");
}

}  // namespace
