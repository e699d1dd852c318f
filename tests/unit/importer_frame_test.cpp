// The import frame: limits and their order, the diagnostic cap, cleaning, the emitter's exact text,
// the helpers the readers share, and the full result of a realistic workflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "importer/import.h"
#include "unit/importer_fixture.h"

namespace vrk::importer {
namespace {

// Runs source texts and hand-built documents through the import frame and compares what comes out,
// often to the letter. Most cases enter through Analyze, which checks the system, size, line count
// and aliases in that order before the job limit and native validation have their say. Others call
// a single stage such as normalizeDocument, emit, summarize or a line helper directly, so a
// failure points at that stage. Findings land in four lists of a Result, and the helper here adds
// up their sizes to test the cap across them.
size_t total(const Result& r) {
  return r.Converted.size() + r.Warnings.size() + r.Unsupported.size() + r.Errors.size();
}

// Reduces a list to its codes while keeping order and duplicates, so a comparison also fails on a
// finding that is repeated or out of place.
std::vector<std::string> codes(const std::vector<Diagnostic>& list) {
  std::vector<std::string> out;
  for (const Diagnostic& d : list) out.push_back(d.Code);
  return out;
}

// A workflow of `jobs` jobs, each with `actions` unknown actions and one run step.
std::string manyJobs(int jobs, int actions) {
  std::string s = "jobs:\n";
  for (int j = 0; j < jobs; ++j) {
    // The running number keeps job names distinct, so a large count trips the job limit and not
    // the check for repeated names.
    s += "  j" + std::to_string(j) + ":\n    steps:\n";
    // An unknown action leaves one finding and so does the run step below, which makes jobs *
    // (actions + 1) findings: manyJobs(1001, 2) gives 3,003.
    for (int a = 0; a < actions; ++a) s += "      - uses: some/action@v1\n";
    s += "      - run: echo " + std::to_string(j) + "\n";
  }
  return s;
}

constexpr const char* kNodeWorkflowResult = R"json({
  "sourceSystem": "github-actions",
  "yaml": "schema: mirvek/v1\nenv:\n  NODE_ENV: \"test\"\nstages:\n  - name: \"Pipeline\"\n    jobs:\n      - name: \"lint\"\n        steps:\n          - name: \"Install\"\n            shell: \"bash\"\n            run: \"npm ci\"\n          - name: \"Lint\"\n            shell: \"bash\"\n            run: \"npm run lint -- --max-warnings=0\"\n      - name: \"test\"\n        needs:\n          - \"lint\"\n        strategy:\n          matrix:\n            v1_18:\n              node: \"18\"\n            v2_20:\n              node: \"20\"\n            v3_22:\n              node: \"22\"\n        steps:\n          - name: \"Install\"\n            shell: \"bash\"\n            run: \"npm ci\"\n          - name: \"Unit tests\"\n            shell: \"bash\"\n            run: |\n              echo \"Node ${matrix.node}\"\n              npm test -- --coverage\n              echo \"coverage=$(cat coverage/total.txt)\" \u003e\u003e $GITHUB_OUTPUT\n",
  "valid": true,
  "summary": {
    "stages": 1,
    "jobs": 2,
    "steps": 4,
    "dependencies": 1,
    "variables": 1
  },
  "converted": [
    {
      "severity": "info",
      "code": "github_checkout_omitted",
      "feature": "action",
      "message": "actions/checkout is not needed: steps run in the project folder.",
      "sourceLine": 18
    },
    {
      "severity": "info",
      "code": "github_matrix",
      "feature": "strategy",
      "message": "Matrix expanded to 3 variants.",
      "sourceLine": 31
    },
    {
      "severity": "info",
      "code": "github_checkout_omitted",
      "feature": "action",
      "message": "actions/checkout is not needed: steps run in the project folder.",
      "sourceLine": 35
    },
    {
      "severity": "info",
      "code": "github_run",
      "feature": "step",
      "message": "Shell step converted."
    },
    {
      "severity": "info",
      "code": "github_run",
      "feature": "step",
      "message": "Shell step converted."
    },
    {
      "severity": "info",
      "code": "github_run",
      "feature": "step",
      "message": "Shell step converted."
    },
    {
      "severity": "info",
      "code": "github_run",
      "feature": "step",
      "message": "Shell step converted."
    }
  ],
  "warnings": [
    {
      "severity": "warning",
      "code": "github_tool_setup",
      "feature": "action",
      "message": "actions/setup-node was omitted; the requested tool must be installed locally.",
      "sourceLine": 19
    },
    {
      "severity": "warning",
      "code": "github_tool_setup",
      "feature": "action",
      "message": "actions/setup-node was omitted; the requested tool must be installed locally.",
      "sourceLine": 36
    },
    {
      "severity": "warning",
      "code": "github_runtime_file",
      "feature": "GitHub environment/output file",
      "message": "$GITHUB_OUTPUT is specific to GitHub Actions; the original script was preserved for review.",
      "sourcePath": "jobs.test.steps",
      "sourceLine": 47,
      "suggestedAction": "Move values to Mirvek env or use an explicitly supported output mechanism."
    }
  ],
  "unsupported": [
    {
      "severity": "unsupported",
      "code": "github_on",
      "feature": "on",
      "message": "Workflow on is not represented in native pipelines.",
      "sourceLine": 3
    },
    {
      "severity": "unsupported",
      "code": "github_permissions",
      "feature": "permissions",
      "message": "Workflow permissions is not represented in native pipelines.",
      "sourceLine": 8
    },
    {
      "severity": "unsupported",
      "code": "github_action_semantics",
      "feature": "action",
      "message": "actions/cache could not be mapped without changing semantics.",
      "sourceLine": 40
    },
    {
      "severity": "unsupported",
      "code": "github_condition",
      "feature": "condition",
      "message": "Step condition requires manual review.",
      "sourceLine": 52,
      "suggestedAction": "The step was left out so that it never runs where the source would not; add it back with a condition of your own."
    },
    {
      "severity": "unsupported",
      "code": "github_if",
      "feature": "if",
      "message": "GitHub if requires manual redesign.",
      "sourceLine": 60,
      "suggestedAction": "The condition never holds for a local run (event workflow_dispatch, runner Linux); the job was left out."
    },
    {
      "severity": "unsupported",
      "code": "github_job_step_omitted",
      "feature": "step",
      "message": "Step left out with its job \"build\".",
      "sourcePath": "jobs.build.steps",
      "sourceLine": 63
    },
    {
      "severity": "unsupported",
      "code": "github_job_step_omitted",
      "feature": "step",
      "message": "Step left out with its job \"build\".",
      "sourcePath": "jobs.build.steps",
      "sourceLine": 67
    },
    {
      "severity": "unsupported",
      "code": "github_job_step_omitted",
      "feature": "step",
      "message": "Step left out with its job \"build\".",
      "sourcePath": "jobs.build.steps",
      "sourceLine": 71
    },
    {
      "severity": "unsupported",
      "code": "empty_job_omitted",
      "feature": "job",
      "message": "Job \"build\" was omitted because no supported executable steps remained."
    }
  ],
  "errors": []
})json";

// Compares the whole JSON text, so a changed message, key order or source line fails here. The
// build job is lost because the local run counts as a workflow_dispatch event, which makes its
// test for a push event false. Its three steps are still reported one by one, at the lines of
// their uses or run keys (63, 67 and 71).
TEST(ImportFrame, NodeWorkflowFullResult) {
  Result r = Analyze("github-actions", testing::kNodeWorkflow);
  EXPECT_EQ(ResultJson(r), kNodeWorkflowResult);
}

// The unknown name is echoed back in sourceSystem, and empty lists are written as [] instead of
// being left out. The error belongs to no line, so it carries no sourceLine key.
TEST(ImportFrame, UnknownSourceSystemGivesOneErrorAndEmptyLists) {
  Result r = Analyze("gitlab", "jobs:\n  a:\n");
  EXPECT_EQ(ResultJson(r),
            "{\n"
            "  \"sourceSystem\": \"gitlab\",\n"
            "  \"yaml\": \"\",\n"
            "  \"valid\": false,\n"
            "  \"summary\": {\n"
            "    \"stages\": 0,\n"
            "    \"jobs\": 0,\n"
            "    \"steps\": 0,\n"
            "    \"dependencies\": 0,\n"
            "    \"variables\": 0\n"
            "  },\n"
            "  \"converted\": [],\n"
            "  \"warnings\": [],\n"
            "  \"unsupported\": [],\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"severity\": \"error\",\n"
            "      \"code\": \"invalid_source_system\",\n"
            "      \"feature\": \"source\",\n"
            "      \"message\": \"Unknown source system.\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Each case names the first failing check, or "" when the frame's checks all pass.
TEST(ImportFrame, ChecksInOrder) {
  // A small valid workflow with four line feeds. The limit cases pad it, so that size or line
  // count is the only thing that changes.
  const std::string ok = "jobs:\n  a:\n    steps:\n      - run: make\n";
  // The padding follows the final line feed and starts with a number sign, so YAML reads it as one
  // long comment. 2,097,152 bytes is 2 * 1024 * 1024, the largest size accepted.
  std::string exactSize = ok + std::string(2097152 - ok.size(), '#');
  // Four line feeds are already in the text and 49,995 are added, giving 49,999. The piece after
  // the last line feed counts as a line too, hence 50,000; one more line feed makes 50,001 and is
  // refused.
  std::string lines49999 = ok + std::string(49999 - 4, '\n');  // 50,000 lines
  struct Case {
    const char* what;
    std::string system;
    std::string text;
    std::string code;
  };
  // Limits are tested in pairs, at the last accepted value and one past it. The cases saying that
  // one check wins break two limits at once to pin the order: 2,097,153 line feeds are both too
  // long and too many lines, yet size is reported. The alias cases show that the check is no mere
  // search for characters, since an ampersand or asterisk inside a command passes.
  const std::vector<Case> cases = {
      {"unknown system wins over size", "gitlab", std::string(3000000, 'x'), "invalid_source_system"},
      {"exactly 2 MiB", "github-actions", exactSize, ""},
      {"one byte over 2 MiB", "github-actions", exactSize + "#", "source_too_large"},
      {"size wins over lines", "github-actions", std::string(2097153, '\n'), "source_too_large"},
      {"exactly 50,000 lines", "github-actions", lines49999, ""},
      {"50,000 lines and a final line feed", "github-actions", lines49999 + "\n", "too_many_lines"},
      {"an anchor and its alias", "github-actions",
       "x: &v make\njobs:\n  a:\n    steps:\n      - run: *v\n", "yaml_aliases"},
      {"ampersand and asterisk in a command are no alias", "github-actions",
       "jobs:\n  a:\n    steps:\n      - run: make test && echo *\n", ""},
      {"lines win over aliases", "github-actions", std::string(50000, '\n') + "&*", "too_many_lines"},
      {"ampersand alone", "github-actions", "jobs:\n  a:\n    steps:\n      - run: a && b\n", ""},
      {"1,001 jobs", "github-actions", manyJobs(1001, 0), "count_limit"},
      {"1,000 jobs", "github-actions", manyJobs(1000, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Analyze(c.system, c.text);
    EXPECT_EQ(r.SourceSystem, c.system);
    // An empty code means that the text must get through whole: valid, no errors and some
    // generated text. The checks for a refusal are then skipped.
    if (c.code.empty()) {
      EXPECT_TRUE(r.Valid);
      EXPECT_TRUE(r.Errors.empty());
      EXPECT_FALSE(r.YAML.empty());
      continue;
    }
    EXPECT_FALSE(r.Valid);
    // Stops the test before back() is called on an empty vector, which would be undefined
    // behaviour.
    ASSERT_FALSE(r.Errors.empty());
    // Looks at the last error because the frame's failure is appended after whatever is already in
    // the list.
    EXPECT_EQ(r.Errors.back().Code, c.code);
    EXPECT_EQ(r.Errors.back().Feature, "source");
    // A failed frame check hands back no partial result. Text and job count are blank even for
    // 1,001 jobs, where the jobs had to be read before they could be counted.
    EXPECT_EQ(r.YAML, "");
    EXPECT_EQ(r.Summary.Jobs, 0);
  }
}

TEST(ImportFrame, DiagnosticCapDropsReaderFindingsButKeepsFailures) {
  // 1,001 jobs of three findings each: the reader's diagnostics stop at 2,000, the count failure
  // still follows.
  Result r = Analyze("github-actions", manyJobs(1001, 2));
  // 3,003 findings are cut to 2,000, and the count_limit failure is added on top: 2,001.
  EXPECT_EQ(total(r), 2001u);
  EXPECT_EQ(r.Errors.back().Code, "count_limit");

  // Within limits, native validation errors are appended past the cap as well.
  std::string s = manyJobs(500, 4);
  // Job j1 exists, so the need is sound and the repeated name "bad" is what validation has to
  // refuse.
  s += "  bad:\n    needs: j1\n    steps:\n      - run: x\n  bad:\n    steps:\n      - run: y\n";
  Result dup = Analyze("github-actions", s);
  EXPECT_FALSE(dup.Valid);
  EXPECT_GT(total(dup), 2000u);
  ASSERT_FALSE(dup.Errors.empty());
  EXPECT_EQ(dup.Errors.back().Code, "native_validation");
  EXPECT_EQ(dup.Errors.back().Feature, "native YAML");

  // Native validation errors are bounded on their own: a needs line repeating a name 3,000
  // times gives 2,000 of them, not 2,999.
  std::string dupNeeds = "jobs:\n  a:\n    steps:\n      - run: x\n  b:\n    needs: [a";
  // The opening text already holds one "a", so this makes 3,000 names, of which 2,999 are repeats.
  for (int i = 0; i < 2999; ++i) dupNeeds += ",a";
  dupNeeds += "]\n    steps:\n      - run: y\n";
  Result many = Analyze("github-actions", dupNeeds);
  EXPECT_FALSE(many.Valid);
  // Comparing the full list of codes also proves that no other error is mixed in with the 2,000.
  EXPECT_EQ(codes(many.Errors), std::vector<std::string>(2000, "native_validation"));

  // The cap counts across the lists and not per severity. After 2,100 infos, 2,000 are kept; the
  // "fatal" finding that follows reaches neither Converted nor Errors. failure() ignores the cap,
  // so its entry is the one error.
  Result one;
  for (int i = 0; i < 2100; ++i) add(one, diag(kInfo, "c", "f", "m", 0));
  add(one, diag("fatal", "c", "f", "m", 0));
  EXPECT_EQ(one.Converted.size(), 2000u);
  failure(one, "x", "y");
  EXPECT_EQ(one.Errors.size(), 1u);
}

TEST(ImportFrame, CleaningDropsEmptyJobsStagesAndDanglingNeeds) {
  document doc;
  // The values of a step are name, run text, shell and working directory, in that order. The run
  // text of setup is nothing but blanks, which counts as no command, so setup is dropped like the
  // job "gone" that has no steps at all. The need of build on deploy and that of deploy on build
  // both cross a stage boundary.
  doc.stages = {
      nstage{"first",
             {njob{"setup", {}, {nstep{"only action", "  \n", "", ""}}},
              njob{"build", {"setup", "build0", "deploy"}, {nstep{"", "make", "", ""}}},
              njob{"build0", {}, {nstep{"", "true", "", ""}}}}},
      nstage{"empty", {njob{"gone", {}, {}}}},
      nstage{"second", {njob{"deploy", {"build"}, {nstep{"", "ship", "", ""}}}}},
  };
  Result r;
  // Changes the document in place and reports each removal in r, so doc below is the cleaned one.
  normalizeDocument(doc, r);
  ASSERT_EQ(doc.stages.size(), 2u);
  EXPECT_EQ(doc.stages[0].jobs.size(), 2u);
  // A need survives when its job is kept and stands in the same stage. Of setup, build0 and deploy
  // only build0 meets both conditions; deploy is kept but lives in the stage "second".
  EXPECT_EQ(doc.stages[0].jobs[0].needs, std::vector<std::string>{"build0"});
  EXPECT_TRUE(doc.stages[1].jobs[0].needs.empty());
  // Jobs are reported before the stage they leave empty: setup, then gone, then the stage "empty".
  EXPECT_EQ(codes(r.Unsupported),
            (std::vector<std::string>{"empty_job_omitted", "empty_job_omitted",
                                      "empty_stage_omitted"}));
  EXPECT_EQ(r.Unsupported[0].Message,
            "Job \"setup\" was omitted because no supported executable steps remained.");
  EXPECT_EQ(r.Unsupported[2].Message,
            "Stage \"empty\" was omitted because no supported jobs remained.");
  // Three needs go: setup and deploy from build, and build from deploy.
  ASSERT_EQ(r.Warnings.size(), 3u);
  EXPECT_EQ(r.Warnings[0].Message,
            "Dependency \"setup\" on omitted job was removed from job \"build\"; execution "
            "ordering changed.");
  EXPECT_EQ(r.Warnings[1].Message,
            "Dependency \"deploy\" on omitted job was removed from job \"build\"; execution "
            "ordering changed.");
  EXPECT_EQ(r.Warnings[2].Feature, "dependency");
  EXPECT_EQ(r.Warnings[2].SourceLine, 0);

  // Counts what cleaning left: jobs build, build0 and deploy with one step each, and the one need
  // on build0.
  Summary s = summarize(doc);
  EXPECT_EQ(s.Stages, 2);
  EXPECT_EQ(s.Jobs, 3);
  EXPECT_EQ(s.Steps, 3);
  EXPECT_EQ(s.Dependencies, 1);
}

// Optional parts are left out when empty: a step without shell or directory gets no such line, and
// one without a name becomes "Migrated step". A one-line command is quoted, while a command with
// line feeds becomes a literal block whose blank lines still carry the block's indentation.
TEST(ImportFrame, EmitterText) {
  document doc;
  // Given in reverse on purpose: the text must list variables by name, so equal documents give
  // equal text. The value also checks that quotes and a tab are escaped.
  doc.env = {{"ZED", "last"}, {"A_VAR", "say \"hi\"\tnow"}};
  doc.stages = {nstage{
      "Pipeline",
      {njob{"build", {}, {nstep{"Build & Test", "make && make test", "bash", "src dir"}}},
       njob{"ship", {"build"}, {nstep{"", "one\n\ntwo\n\n", "", ""}, nstep{"é", "x", "", ""}}}}}};
  EXPECT_EQ(emit(doc),
            "schema: mirvek/v1\n"
            "env:\n"
            "  A_VAR: \"say \\\"hi\\\"\\tnow\"\n"
            "  ZED: \"last\"\n"
            "stages:\n"
            "  - name: \"Pipeline\"\n"
            "    jobs:\n"
            "      - name: \"build\"\n"
            "        steps:\n"
            "          - name: \"Build & Test\"\n"
            "            shell: \"bash\"\n"
            "            workingDir: \"src dir\"\n"
            "            run: \"make && make test\"\n"
            "      - name: \"ship\"\n"
            "        needs:\n"
            "          - \"build\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            run: |\n"
            "              one\n"
            "              \n"
            "              two\n"
            "              \n"
            "          - name: \"é\"\n"
            "            run: \"x\"\n");
  // Without stages the key still gets an explicit empty list, as a bare key would read as null in
  // YAML. The env key is dropped altogether.
  EXPECT_EQ(emit(document{}), "schema: mirvek/v1\nstages:\n  []\n");
}

// Causes are sorted by how often they occur, so the two unknown actions come before the single
// checkout. The message names neither the "on" key nor the two omitted jobs, which are no reasons
// for a lost step.
TEST(ImportFrame, EveryJobLostSaysNothingExecutableRemained) {
  Result r = Analyze("github-actions",
                     "on: push\njobs:\n  a:\n    steps:\n      - uses: actions/checkout@v4\n"
                     "  b:\n    steps:\n      - uses: some/action@v1\n      - uses: other/action@v2\n");
  EXPECT_EQ(r.YAML, "");
  EXPECT_FALSE(r.Valid);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Code, "nothing_executable");
  EXPECT_EQ(r.Errors[0].Message,
            "No executable step remained after conversion; most frequent causes: "
            "github_unknown_action (2), github_checkout_omitted (1).");
}

TEST(ImportFrame, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Grüße 日本", "\"Grüße 日本\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(ImportHelpers, NormUnquoteKeyLinesAndLists) {
  // A character outside ASCII letters, digits, dot, underscore and hyphen becomes a hyphen, then
  // hyphens, dots and underscores are cut from both ends: "Build App!" turns into "Build-App-" and
  // then "Build-App". Runs are not merged, so two spaces give two hyphens. If nothing is left the
  // name is "item". The literal with \xff is split because the following b would otherwise be read
  // as another hex digit.
  const std::vector<std::pair<std::string, std::string>> norms = {
      {"Build App!", "Build-App"}, {"...", "item"},      {"", "item"},
      {"a  b", "a--b"},            {"_x.y-", "x.y"},     {"ünï", "n"},
      {" build ", "build"},        {"a\xff" "b", "a-b"}, {"v1.2_rc-3", "v1.2_rc-3"},
  };
  for (const auto& [in, want] : norms) EXPECT_EQ(norm(in), want) << in;

  // Outer blanks go first, then one pair of matching quotes. Escapes are decoded between double
  // quotes; if one is invalid, as in "bad\q", the quotes still go but the inside stays raw. A lone
  // or mismatched quote is kept, and a doubled single quote is not merged.
  const std::vector<std::pair<std::string, std::string>> unquotes = {
      {"  plain  ", "plain"},       {"\"a\\tb\"", "a\tb"},      {"\"\\u00e9\"", "é"},
      {"'x'", "x"},                 {"'ab'", "ab"},             {"\"bad\\q\"", "bad\\q"},
      {"\"open", "\"open"},         {"'mixed\"", "'mixed\""},   {"\"\"", ""},
      {"'it''s'", "it''s"},         {"\"", "\""},
      {"\"a\"b\"", "a\"b"},        {"`raw`", "`raw`"},
  };
  for (const auto& [in, want] : unquotes) EXPECT_EQ(unquote(in), want) << in;

  // The split is at the first colon, so the colon inside the quoted command stays in the value.
  // The value comes back without its quotes.
  KeyValue e = kv("  run: \"echo: hi\"  ");
  EXPECT_TRUE(e.isKey);
  EXPECT_EQ(e.key, "run");
  EXPECT_EQ(e.value, "echo: hi");
  EXPECT_FALSE(kv("- plain item").isKey);

  // Items go through the same normalising as job names, so a need on 'Build App' still matches the
  // job that became Build-App.
  EXPECT_EQ(parseList("[build, 'Build App', \"x y\"]"),
            (std::vector<std::string>{"build", "Build-App", "x-y"}));
  EXPECT_EQ(parseList("lint"), std::vector<std::string>{"lint"});
  // A blank item must not reach norm, which would turn it into a job called "item".
  EXPECT_TRUE(parseList(" [ ] ").empty());
  // Spaces alone count as indentation, and the count stops at the first other character, here a
  // tab.
  EXPECT_EQ(indentation("\t  x"), 0u);
  EXPECT_EQ(indentation("    x"), 4u);
}

TEST(ImportHelpers, BlockScalars) {
  struct Case {
    const char* what;
    std::string text;  // the key line is line 0
    std::string value;
    std::string want;
    size_t last;
  };
  const std::vector<Case> cases = {
      {"not a block", "run: x\n  y", "x", "x", 0},
      {"literal keeps final line feed", "run: |\n  a\n  b\nnext: 1", "|", "a\nb\n", 2},
      {"strip", "run: |-\n  a\n  b\nx: 1", "|-", "a\nb", 2},
      {"folded", "run: >\n  a\n  b\n\n  c\nx: 1", ">", "a b\n\nc\n", 4},
      {"inner and trailing blanks", "run: |\n  a\n\n  b\n\nx: 1", "|", "a\n\nb\n\n", 4},
      {"deeper lines keep their extra spaces", "run: |\n  a\n    b\n", "|", "a\n  b\n\n", 3},
      {"explicit indentation", "run: |1\n   a\n  b", "|1", "  a\n b\n", 2},
      {"shorter line loses everything", "run: |\n    a\n  b", "|", "a\n\n", 2},
      {"nothing taken", "run: |\nx: 1", "|", "", 0},
      {"carriage returns", "run: |\r\n  a\r\n  b\r\nx: 1", "|", "a\nb\n", 2},
      {"unterminated at end of text", "run: >-\n  a\n  b", ">-", "a b", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lines are views that do not own their characters, so the text they are cut from must
    // outlive them.
    std::vector<std::string_view> lines = splitLines(c.text);
    size_t index = 0;
    // index goes in at the key line and comes back at the last line that belongs to the value. It
    // stays at 0 when the value is plain or the block has no lines.
    EXPECT_EQ(yamlScalar(lines, index, 0, c.value), c.want);
    EXPECT_EQ(index, c.last);
  }
}

}  // namespace
}  // namespace vrk::importer
