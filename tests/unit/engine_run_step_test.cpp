// Run steps end to end through the engine: outputs file, environment, masking, and what the
// job's text looks like for unusual output.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace testing;

// Puts the steps into job "j" of stage "s", so step n shows up as event "0 0 n" and its details
// come from DetailsOf(0, 0, n).
pipeline::Pipeline oneJob(std::vector<pipeline::Step> steps) {
  return MakePipeline({MakeStage("s", {MakeJob("j", std::move(steps))})});
}

// Cuts away everything up to and including the heading of job "j". The 13 is the length of that
// heading with its line feed, so the two must change together. Without the heading the whole
// output is returned, which keeps the failure messages below useful.
std::string jobText(const Outcome& o) {
  size_t at = o.output.find("-- Job: j --\n");
  return at == std::string::npos ? o.output : o.output.substr(at + 13);
}

TEST(RunStepTest, OutputsFromTheOutputsFile) {
  Recorder rec;
  Outcome o = RunPipeline(
      oneJob({RunStep("w", "printf 'A=1\\nB=x=y\\nnoequals\\n\\nA=2\\n' >> \"$VRK_OUTPUT\""),
              RunStep("r", "echo got ${needs.j.outputs.A}")}),
      &rec);
  // Of the five lines written, "noequals" and the blank one are dropped, a line is split at its
  // first equals sign (B becomes "x=y"), and the later A=2 replaces A=1.
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["outputs"], "A=2\nB=x=y");
  // A job cannot read its own outputs through needs references.
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(),
            "step \"r\" failed: job \"j\": cannot reference outputs from \"j\" because it is not listed in needs");
}

TEST(RunStepTest, OutputFileCases) {
  struct Case {
    std::string name;
    std::string run;
    bool ok;
    std::string error;       // attempt error when !ok
    std::string outputs;     // "outputs" detail; empty: absent
  };
  // The errors expected here are the attempt's own text, without the "step ... failed:" prefix
  // that the run's status carries. The invalid key replaces even exit status 5, while exit status
  // 2 with a valid file keeps both its error and V=7.
  std::vector<Case> cases = {
      {"invalid key fails a successful command", "echo 1A=x >> \"$VRK_OUTPUT\"", false,
       "invalid output key \"1A\": output keys must match ^[A-Za-z_][A-Za-z0-9_]*$", ""},
      {"space before the key", "echo ' A=x' >> \"$VRK_OUTPUT\"", false,
       "invalid output key \" A\": output keys must match ^[A-Za-z_][A-Za-z0-9_]*$", ""},
      {"parse error wins over the exit error", "echo 1A=x >> \"$VRK_OUTPUT\"; exit 5", false,
       "invalid output key \"1A\": output keys must match ^[A-Za-z_][A-Za-z0-9_]*$", ""},
      {"deleted file", "rm \"$VRK_OUTPUT\"", true, "", ""},
      {"failed command keeps its outputs", "echo V=7 >> \"$VRK_OUTPUT\"; exit 2", false, "exit status 2",
       "V=7"},
      {"no outputs", "true", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Outcome o = RunPipeline(oneJob({RunStep("s", c.run)}), &rec);
    EXPECT_EQ(o.status.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(rec.DetailsOf(0, 0, 0)["error"], c.error);
    }
    Details d = rec.DetailsOf(0, 0, 0);
    // An empty expectation means the key must be missing, which indexing could not tell from an
    // empty value.
    if (c.outputs.empty()) {
      EXPECT_FALSE(d.contains("outputs"));
    } else {
      EXPECT_EQ(d["outputs"], c.outputs);
    }
  }
}

TEST(RunStepTest, OutputsOfAContinuedFailureReachLaterJobs) {
  auto step = RunStep("w", "echo V=7 >> \"$VRK_OUTPUT\"; exit 1");
  // Continuing on error lets "a" count as succeeded, so "b" passes its default condition and can
  // read V although the command exited with 1.
  step.ContinueOnError = true;
  auto p = MakePipeline({MakeStage(
      "s", {MakeJob("a", {step}), MakeJob("b", {RunStep("r", "echo value=${needs.a.outputs.V}")}, {"a"})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  EXPECT_NE(o.output.find("value=7\n"), std::string::npos);
}

TEST(RunStepTest, OutputsFileIsRemovedAfterEveryAttempt) {
  TempTree dir;
  // The command appends the path it was given to a list in the test's own folder and then fails,
  // so one retry gives two attempts and two lines.
  auto step = RunStep("s", "echo \"$VRK_OUTPUT\" >> '" + dir.path("paths") + "'; exit 1");
  step.Retries = 1;
  Recorder rec;
  Outcome o = RunPipeline(oneJob({step}), &rec);
  ASSERT_FALSE(o.status.has_value());
  std::ifstream in(dir.path("paths"));
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  for (const std::string& p : paths) {
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_NE(std::filesystem::path(p).filename().string().rfind("vrk-output-", 0), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
}

TEST(RunStepTest, StepEnvironmentValuesAreSubstituted) {
  auto p = MakePipeline({MakeStage(
      "s", {MakeJob("build", {RunStep("v", "echo tag=v9 >> \"$VRK_OUTPUT\"")}),
            MakeJob("j", {RunStep("show", "echo \"$OS|$REF|$TAG|$RAW|$LAYER\"")}, {"build"})})});
  pipeline::Parameter region;
  region.Name = "region";
  p.Parameters.push_back(region);
  p.ParameterValues = pipeline::StringMap{{"region", "eu-1"}};
  p.Env["LAYER"] = "pipeline";
  p.Stages[0].Env["LAYER"] = "stage";
  // j refers into the vector, so the edits below change the pipeline that runs. Adding a job to
  // the stage after this point could leave it dangling.
  pipeline::Job& j = p.Stages[0].Jobs[1];
  j.Matrix = pipeline::StringMap{{"os", "linux"}};
  j.Env["OS"] = "${matrix.os}";
  j.Steps[0].Env["REF"] = "${params.region}";
  j.Steps[0].Env["TAG"] = "${needs.build.outputs.tag}";
  j.Steps[0].Env["RAW"] = "${HOME}";  // variables are left for later passes
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  // The shell does not expand the result of an expansion again, so RAW prints as the literal
  // ${HOME}. LAYER is set at two levels, and the stage's value wins over the pipeline's.
  EXPECT_NE(o.output.find("linux|eu-1|v9|${HOME}|stage\n"), std::string::npos) << o.output;
}

TEST(RunStepTest, SecretsAreMaskedInStepOutput) {
  auto p = oneJob({RunStep("one", "echo key=hunter2 digits=1778; echo db_password=s3cr3t >> \"$VRK_OUTPUT\"; echo s3cr3t"),
                   RunStep("two", "echo later s3cr3t")});
  pipeline::Parameter deploy;
  deploy.Name = "deploy";
  deploy.Secret = true;
  deploy.SecretDefined = true;
  p.Parameters.push_back(deploy);
  p.ParameterValues = pipeline::StringMap{{"deploy", "hunter2"}};
  // The token has no secret flag like the parameter above, yet its value is masked too. A single
  // character shows that masking also works inside a word: each 7 in 1778 becomes ***, which
  // leaves 1, six asterisks and 8.
  p.Stages[0].Jobs[0].Env["API_TOKEN"] = "7";
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  std::string text = jobText(o);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("key=*** digits=1******8\n"), std::string::npos) << text;
  // An output is a secret from the moment it is written: the step's own echo after writing it is
  // masked too, and so is every later step.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("\n***\n"), std::string::npos) << text;
  EXPECT_NE(text.find("later ***\n"), std::string::npos) << text;
}

TEST(RunStepTest, UnusualOutput) {
  struct Case {
    std::string name;
    std::string run;
    std::string expected;  // the step's output followed by the completed line's start
  };
  // Each expected text must begin right after the "Shell: sh" line. In the second case NUL and
  // 0x01 vanish and the lone 0xFF becomes U+FFFD; the literal is split before "d" because the hex
  // escape would otherwise take it as another digit. In the third a lone carriage return becomes a
  // line feed, while the pair at the end gives just one.
  std::vector<Case> cases = {
      {"no final line feed", "printf no-newline", "no-newline< Step completed in "},
      {"control bytes and invalid UTF-8", "printf 'a\\000b\\001c\\377d\\n'", "abc\xEF\xBF\xBD" "d\n< Step completed in "},
      // Colours stay in the step's output (for node logs and a colour console); the cursor and
      // title sequences go.
      {"colours and carriage returns",
       "printf '\\033[31mred\\033[0m\\033[2K 50%%\\r100%%\\r\\n'",
       "\x1b[31mred\x1b[0m 50%\n100%\n< Step completed in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunPipeline(oneJob({RunStep("s", c.run)}), nullptr);
    ASSERT_TRUE(o.status.has_value());
    EXPECT_NE(jobText(o).find("Shell: sh\n" + c.expected), std::string::npos) << jobText(o);
  }
}

TEST(RunStepTest, LargeOutputKeepsEveryByteInOrder) {
  // More than the job buffer keeps in memory, from two jobs at once.
  std::string cmd = "seq 0 39999 | sed 's/.*/line & of the output xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx/'";
  auto p = MakePipeline({MakeStage("s", {MakeJob("a", {RunStep("a", cmd)}), MakeJob("b", {RunStep("b", cmd)})}, 2)});
  Outcome o = RunPipeline(p, nullptr);
  ASSERT_TRUE(o.status.has_value());
  size_t a = o.output.find("-- Job: a --");
  size_t b = o.output.find("-- Job: b --");
  ASSERT_LT(a, b);
  for (size_t start : {a, b}) {
    // Job a's block ends where b's begins and b's runs to the end of the output, so the length is
    // right only while a comes first, as asserted above.
    std::string block = o.output.substr(start, (start == a ? b : o.output.size()) - start);
    size_t next = 0;
    // Nine lines are sampled: 0, 4999, 9998 and so on up to 39992. Each search starts at the
    // previous hit, so a sampled line that arrived out of order is not found.
    for (int i = 0; i < 40000; i += 4999) {
      size_t at = block.find("line " + std::to_string(i) + " of", next);
      ASSERT_NE(at, std::string::npos) << i;
      next = at;
    }
    // The samples leave gaps, so the size is checked as well: 40000 lines of more than 50 bytes
    // must exceed 2000000.
    EXPECT_GT(block.size(), 40000u * 50);
  }
}

}  // namespace
}  // namespace vrk::engine
