// The GitHub Actions reader: its line rules, the action table, run-text checks and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "importer/github.h"
#include "importer/import.h"
#include "unit/importer_fixture.h"

namespace vrk::importer {
namespace {

// Every diagnostic as "severity code feature line", in list order.
std::vector<std::string> account(const Result& r) {
  std::vector<std::string> out;
  // Iterating over pointers visits the four lists without copying them.
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported, &r.Errors}) {
    for (const Diagnostic& d : *list) {
      // A trailing 0 means that the finding has no source line, as with github_run or an omitted
      // job.
      out.push_back(d.Severity + " " + d.Code + " " + d.Feature + " " +
                    std::to_string(d.SourceLine));
    }
  }
  return out;
}

// Goes through Analyze and not the reader alone, so limits, cleaning and native validation apply
// as well. That is why reader cases also expect codes such as empty_job_omitted or
// nothing_executable.
Result gh(const std::string& text) { return Analyze("github-actions", text); }

// Each case pins the complete list of findings and, where given, a piece of the generated text.
// The layout cases matter most when the reader changes: needs as item lines must equal an inline
// list, four-space indentation must equal two, and a "with" name must not become the name of the
// next step. A top-level key after the jobs ends them, so the run step under env is not picked up.
TEST(ImportGitHub, ReaderRules) {
  struct Case {
    const char* what;
    std::string text;
    // Lines count from 1 in the case's own text, so changing a text means recounting. In the first
    // case "needs: [lint]" gives no finding, as a need that can be kept is carried over silently.
    std::vector<std::string> want;  // account()
    std::string yamlPart;           // must appear in the generated text ("" = no check)
  };
  // Conditions are decided for a manual run on Linux. A test for a push event is false, so joining
  // it with an unknown repository by "and" is false too, while joining by "or" stays undecided;
  // both leave the step out. The comparison of runner.os with 'linux' holds despite the capital in
  // Linux, and with success() the step needs no condition at all. "!cancelled()" becomes always(),
  // while a bare cancelled() has no counterpart and loses its step. In the job "pr" the item with
  // nothing but a name is not reported, because it has nothing to run.
  const std::vector<Case> cases = {
      {"two jobs with a need",
       "on: push\npermissions: read-all\nconcurrency: ci\njobs:\n  lint:\n    steps:\n      - run: "
       "make lint\n  test:\n    needs: [lint]\n    steps:\n      - run: make test\n",
       {"info github_run step 0", "info github_run step 0", "unsupported github_on on 1",
        "unsupported github_permissions permissions 2",
        "unsupported github_concurrency concurrency 3"},
       "      - name: \"test\"\n        needs:\n          - \"lint\"\n"},
      {"job id normalised and a need matching it",
       "jobs:\n  Build App:\n    steps:\n      - run: make\n  test:\n    needs: [Build App]\n"
       "    steps:\n      - run: make test\n",
       {"info github_run step 0", "info github_run step 0", "warning name_normalized job 2"},
       "        needs:\n          - \"Build-App\"\n"},
      {"needs as item lines are needs like an inline list",
       "jobs:\n  a:\n    steps:\n      - run: x\n  b:\n    needs:\n      - a\n    steps:\n"
       "      - run: y\n",
       {"info github_run step 0", "info github_run step 0"},
       "      - name: \"b\"\n        needs:\n          - \"a\"\n        steps:\n"},
      {"checkout-only job omitted",
       "jobs:\n  a:\n    steps:\n      - uses: actions/checkout@v4\n  b:\n    needs: a\n"
       "    steps:\n      - run: y\n",
       {"info github_checkout_omitted action 4", "info github_run step 0",
        "warning dangling_need_removed dependency 0", "unsupported empty_job_omitted job 0"},
       "      - name: \"b\"\n        steps:\n"},
      {"unsupported shell keeps the default",
       "jobs:\n  a:\n    steps:\n      - run: x\n        shell: zsh\n",
       {"info github_run step 0", "unsupported github_shell shell 5"},
       "          - name: Migrated step\n            shell: \"bash\"\n            run: \"x\"\n"},
      {"supported shell and directory",
       "jobs:\n  a:\n    steps:\n      - name: Build\n        working-directory: app\n"
       "        shell: pwsh\n        run: make\n",
       {"info github_run step 0"},
       "          - name: \"Build\"\n            shell: \"pwsh\"\n            workingDir: \"app\"\n"
       "            run: \"make\"\n"},
      {"with block name applies to the step",
       "jobs:\n  a:\n    steps:\n      - uses: actions/upload-artifact@v4\n        with:\n"
       "          name: artifact\n      - run: x\n",
       {"info github_run step 0", "unsupported github_action_semantics action 4"},
       "          - name: Migrated step\n"},
      {"four-space layout reads like the two-space one",
       "jobs:\n    a:\n        steps:\n            - run: x\n",
       {"info github_run step 0"},
       "      - name: \"a\"\n        steps:\n          - name: Migrated step\n"},
      {"job-level keys needing redesign, step condition",
       "jobs:\n  a:\n    if: always()\n    strategy:\n      matrix: {}\n    container: node\n"
       "    services: {}\n    environment: prod\n    outputs: {}\n    steps:\n"
       "      - if: failure()\n        run: x\n",
       {"unsupported github_if if 3", "unsupported github_strategy strategy 4",
        "unsupported github_container container 6", "unsupported github_services services 7",
        "unsupported github_environment environment 8",
        "unsupported github_outputs outputs 9", "unsupported github_job_step_omitted step 12",
        "unsupported empty_job_omitted job 0",
        "unsupported empty_stage_omitted stage 0", "error nothing_executable source 0"},
       ""},
      {"step conditions: the four functions converted, anything else leaves the step out",
       "jobs:\n  a:\n    steps:\n      - if: failure()\n        run: x\n"
       "      - if: ${{ always() }}\n        run: y\n      - if: github.ref == 'main'\n"
       "        run: exit 1\n      - if: cancelled()\n        run: z\n      - if: true\n        run: t\n",
       {"info github_condition_converted condition 4", "info github_condition_converted condition 6",
        "info github_run step 0", "info github_run step 0", "info github_run step 0",
        "unsupported github_condition condition 8", "unsupported github_condition condition 10"},
       "            run: \"x\"\n            if: failure()\n          - name: Migrated step\n"
       "            shell: \"bash\"\n            run: \"y\"\n            if: always()\n"},
      {"conditions decided by the local run: a manual run on Linux",
       "jobs:\n  pr:\n    if: github.event_name == 'pull_request' || runner.os == 'macOS'\n"
       "    steps:\n      - run: a\n      - uses: actions/checkout@v4\n      - name: no action\n"
       "  main:\n    if: ${{ github.event_name != 'pull_request' }}\n    steps:\n"
       "      - if: runner.os == 'Windows'\n        run: w\n"
       "      - if: failure() && github.event_name == 'push'\n        run: f\n"
       "      - if: ${{ !cancelled() }}\n        run: c\n"
       "      - if: github.repository == 'o/r' && github.event_name == 'push'\n        run: r\n"
       "      - if: github.repository == 'o/r' || github.event_name == 'push'\n        run: u\n"
       "      - if: (runner.os == 'linux') && success()\n        run: l\n",
       {"info github_job_condition_decided if 9", "info github_condition_converted condition 15",
        "info github_condition_decided condition 21", "info github_run step 0",
        "info github_run step 0", "unsupported github_if if 3",
        "unsupported github_job_step_omitted step 5", "unsupported github_job_step_omitted step 6",
        "unsupported github_condition condition 11", "unsupported github_condition condition 13",
        "unsupported github_condition condition 17", "unsupported github_condition condition 19",
        "unsupported empty_job_omitted job 0"},
       "            run: \"c\"\n            if: always()\n          - name: Migrated step\n"
       "            shell: \"bash\"\n            run: \"l\"\n"},
      {"runners of another system are said so, matrix-driven ones by their variants",
       "jobs:\n  a:\n    runs-on: ${{ matrix.os }}\n    strategy:\n      matrix:\n"
       "        os: [ubuntu-latest, windows-latest, macos-14]\n    steps:\n      - run: x\n"
       "  b:\n    runs-on: [self-hosted, linux]\n    steps:\n      - run: y\n"
       "  c:\n    runs-on: windows-2022\n    steps:\n      - run: z\n",
       {"info github_matrix strategy 4", "info github_run step 0", "info github_run step 0",
        "info github_run step 0", "warning github_runs_on runs-on 3",
        "warning github_runs_on runs-on 14"},
       ""},
      {"empty run is an error",
       "jobs:\n  a:\n    steps:\n      - run: \"\"\n      - run: y\n",
       {"info github_run step 0", "error github_empty_run run 4"},
       ""},
      {"comments, blank lines and other top-level keys",
       "# ci\nname: x\n\njobs:\n  # the job\n  a:\n    runs-on: ubuntu\n    steps:\n"
       "      - run: x\nenv:\n  a:\n    steps:\n      - run: ignored\n",
       {"info github_run step 0", "unsupported github_env env 11"},
       ""},
      {"run block ends at a sibling key",
       "jobs:\n  a:\n    steps:\n      - name: t\n        run: |\n          make\n\n"
       "          make test\n        shell: bash\n",
       {"info github_run step 0"},
       "            shell: \"bash\"\n            run: |\n              make\n              \n"
       "              make test\n"},
      {"a block opened on the item line ends at the step's next key",
       "jobs:\n  a:\n    steps:\n      - run: |\n          npm ci\n          npm test\n"
       "        shell: bash\n",
       {"info github_run step 0"},
       "            shell: \"bash\"\n            run: |\n              npm ci\n"
       "              npm test\n"},
      {"strip and folded blocks",
       "jobs:\n  a:\n    steps:\n      - run: |-\n          one\n      - run: >\n"
       "          a\n          b\n",
       {"info github_run step 0", "info github_run step 0"},
       "            run: \"one\"\n          - name: Migrated step\n            shell: \"bash\"\n"
       "            run: |\n              a b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = gh(c.text);
    // The whole list is compared, so an additional finding fails the case just as a missing one
    // does.
    EXPECT_EQ(account(r), c.want);
    // Cases that expect no text, or whose text does not matter, skip the search. On a mismatch the
    // generated text is printed.
    if (!c.yamlPart.empty()) {
      EXPECT_NE(r.YAML.find(c.yamlPart), std::string::npos) << r.YAML;
    }
    bool errors = !r.Errors.empty();
    // Holds in both directions: unsupported findings and warnings alone leave a result valid, and
    // a single error makes it invalid. The empty run case shows the latter, since its second step
    // is converted and the result is still refused.
    EXPECT_EQ(r.Valid, !errors);
  }
}

// One workflow sets off many messages at once. Its first step has an empty command, step t brings
// a secret, two runtime files, an unknown shell and a condition, and step u uses an output of
// another step. The size of a list is asserted before it is indexed, so a missing finding stops
// the test instead of reading past the end.
TEST(ImportGitHub, DiagnosticTexts) {
  Result r = gh(
      "on: push\njobs:\n  Build App:\n    services: {}\n    steps:\n      - run: \"\"\n"
      "      - name: t\n        run: |\n          echo ${{ secrets.TOKEN }}\n          echo x >> $GITHUB_OUTPUT\n"
      "          echo y >> $GITHUB_ENV\n        shell: fish\n        if: always()\n"
      "      - name: u\n        run: echo ${{ steps.v.outputs.w }}\n");
  ASSERT_EQ(r.Warnings.size(), 3u);
  EXPECT_EQ(r.Warnings[0].Message, "Job name \"Build App\" was normalized to \"Build-App\".");
  // $GITHUB_ENV is reported before $GITHUB_OUTPUT although the script writes to them the other way
  // round, so the order of these warnings does not follow the script.
  EXPECT_EQ(r.Warnings[1].Message,
            "$GITHUB_ENV is specific to GitHub Actions; the original script was preserved for "
            "review.");
  EXPECT_EQ(r.Warnings[2].Message,
            "$GITHUB_OUTPUT is specific to GitHub Actions; the original script was preserved "
            "for review.");
  EXPECT_EQ(r.Warnings[2].Feature, "GitHub environment/output file");
  // The path uses the normalised job name, the same one that appears in the generated text.
  EXPECT_EQ(r.Warnings[2].SourcePath, "jobs.Build-App.steps");
  EXPECT_EQ(r.Warnings[2].SourceLine, 8);
  EXPECT_EQ(r.Warnings[2].SuggestedAction,
            "Move values to Mirvek env or use an explicitly supported output mechanism.");

  // The four come from "on", services, the shell fish and the expression in step u. The secret in
  // step t is missing here because it can be converted.
  ASSERT_EQ(r.Unsupported.size(), 4u);
  EXPECT_EQ(r.Unsupported[0].Message, "Workflow on is not represented in native pipelines.");
  EXPECT_EQ(r.Unsupported[1].Message, "GitHub services requires manual redesign.");
  EXPECT_EQ(r.Unsupported[2].Message, "Shell fish is unsupported.");
  // Unlike an unknown shell, which costs the step just its shell, an expression without a
  // counterpart costs the whole step. Running the script with the expression unresolved would
  // change what it does.
  const Diagnostic& expr = r.Unsupported[3];
  EXPECT_EQ(expr.Code, "github_expression_unsupported");
  EXPECT_EQ(expr.Message,
            "GitHub expression ${{ steps.v.outputs.w }} has no native equivalent; the step was "
            "left out.");
  EXPECT_EQ(expr.SourcePath, "jobs.Build-App.steps");
  EXPECT_EQ(expr.SourceLine, 15);

  ASSERT_EQ(r.Errors.size(), 1u);
  const Diagnostic& empty = r.Errors[0];
  EXPECT_EQ(empty.Message, "The run command is empty and the step was omitted.");
  EXPECT_EQ(empty.SourcePath, "jobs.Build-App.steps");
  EXPECT_EQ(empty.SourceLine, 6);
  EXPECT_EQ(empty.SuggestedAction, "Add a non-empty shell command or remove the source step.");
  // One empty command makes the result invalid, yet the text for the other steps is still
  // generated and checked below. This differs from a failed limit check, which leaves the text
  // empty.
  EXPECT_FALSE(r.Valid);

  // The condition converted, the shell step converted; the secret became a parameter.
  ASSERT_EQ(r.Converted.size(), 2u);
  // Entry 0 is the always() condition of step t, and this is its run step. The empty step and step
  // u add nothing to the list.
  EXPECT_EQ(r.Converted[1].Message, "Shell step converted.");
  // The secret is replaced by a parameter reference, while the line with the runtime file goes
  // through unchanged, as its warning says.
  EXPECT_NE(r.YAML.find("              echo ${params.TOKEN}\n"
                        "              echo x >> $GITHUB_OUTPUT\n"),
            std::string::npos);
  // The script refers to params.TOKEN, so the parameter has to be declared. It is marked secret
  // and has an empty default, since the source workflow holds no value for it.
  EXPECT_NE(r.YAML.find("  - name: TOKEN\n    type: string\n    default: \"\"\n    secret: true\n"),
            std::string::npos)
      << r.YAML;
}

// Calls handleAction directly, which pins its own severities and messages. They can differ from
// those of a full import: a checkout is a warning here, but in the reader cases Analyze reports it
// as an info.
TEST(ImportGitHub, ActionTable) {
  struct Case {
    const char* uses;
    const char* severity;
    const char* code;
    const char* message;
  };
  // The name ends at the first @, so "owner/x@a@b" is looked up as "owner/x", and an action
  // without a version is found as well. The lookup is case-sensitive: "Actions/Checkout" is
  // unknown although "actions/checkout" is listed. A local path is treated as an unknown action
  // under its full text.
  const std::vector<Case> cases = {
      {"actions/checkout@v4", "warning", "github_checkout_omitted",
       "actions/checkout was omitted because Mirvek uses local managed files."},
      {"actions/setup-java@v4", "warning", "github_tool_setup",
       "actions/setup-java was omitted; the requested tool must be installed locally."},
      {"actions/setup-node@v4", "warning", "github_tool_setup",
       "actions/setup-node was omitted; the requested tool must be installed locally."},
      {"actions/setup-python@v5", "warning", "github_tool_setup",
       "actions/setup-python was omitted; the requested tool must be installed locally."},
      {"hashicorp/setup-terraform", "warning", "github_tool_setup",
       "hashicorp/setup-terraform was omitted; the requested tool must be installed locally."},
      {"azure/login@v2", "warning", "github_local_auth",
       "azure/login was omitted; authentication/tooling must be configured locally."},
      {"docker/login-action@v3", "warning", "github_local_auth",
       "docker/login-action was omitted; authentication/tooling must be configured locally."},
      {"docker/setup-buildx-action@v3", "warning", "github_local_auth",
       "docker/setup-buildx-action was omitted; authentication/tooling must be configured "
       "locally."},
      {"google-github-actions/auth@v2", "warning", "github_local_auth",
       "google-github-actions/auth was omitted; authentication/tooling must be configured "
       "locally."},
      {"aws-actions/configure-aws-credentials@v4", "warning", "github_local_auth",
       "aws-actions/configure-aws-credentials was omitted; authentication/tooling must be "
       "configured locally."},
      {"actions/cache@v4", "unsupported", "github_action_semantics",
       "actions/cache could not be mapped without changing semantics."},
      {"actions/upload-artifact@v4", "unsupported", "github_action_semantics",
       "actions/upload-artifact could not be mapped without changing semantics."},
      {"actions/download-artifact@v4", "unsupported", "github_action_semantics",
       "actions/download-artifact could not be mapped without changing semantics."},
      {"docker/build-push-action@v6", "unsupported", "github_action_semantics",
       "docker/build-push-action could not be mapped without changing semantics."},
      {"Actions/Checkout@v4", "unsupported", "github_unknown_action",
       "Action Actions/Checkout is unsupported and was not executed."},
      {"./local-action", "unsupported", "github_unknown_action",
       "Action ./local-action is unsupported and was not executed."},
      {"owner/x@a@b", "unsupported", "github_unknown_action",
       "Action owner/x is unsupported and was not executed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uses);
    // A fresh result for each action, so the count below sees the findings of this call and no
    // earlier one.
    Result r;
    nstep step;
    // The 12 stands for no real line; it has to come back unchanged as the finding's SourceLine.
    handleAction(c.uses, step, r, 12);
    // Exactly one finding in the two lists together. The next line relies on this when it takes
    // the first entry of whichever list is not empty.
    ASSERT_EQ(r.Warnings.size() + r.Unsupported.size(), 1u);
    const Diagnostic& d = r.Warnings.empty() ? r.Unsupported[0] : r.Warnings[0];
    EXPECT_EQ(d.Severity, c.severity);
    EXPECT_EQ(d.Code, c.code);
    EXPECT_EQ(d.Feature, "action");
    EXPECT_EQ(d.Message, c.message);
    EXPECT_EQ(d.SourceLine, 12);
  }
}

// Line ends must not leak into the result: a carriage return left on a line would end up in values
// and scripts. Comparing the accounts shows that line numbers agree too.
TEST(ImportGitHub, CrlfReadsLikeLf) {
  std::string crlf;
  for (const char* p = testing::kNodeWorkflow; *p; ++p) {
    // Puts a carriage return before each line feed, so the number of lines stays the same.
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  Result lf = gh(testing::kNodeWorkflow);
  Result cr = gh(crlf);
  EXPECT_EQ(cr.YAML, lf.YAML);
  EXPECT_EQ(account(cr), account(lf));
  // Two refused results could also be equal, so validity is checked separately.
  EXPECT_TRUE(cr.Valid);
}

// Hostile input never crashes or hangs: the result is either valid or says why not.
TEST(ImportGitHub, HostileInputGivesDiagnostics) {
  std::string binary;
  // 7919 is odd and so shares no factor with 256: any 256 steps in a row produce each byte value
  // once, and 4,096 bytes make 16 rounds. NUL bytes, line feeds and invalid UTF-8 are all in
  // there, and the data is the same on every run. The product stays near 32 million, well within
  // an int.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) % 256);
  std::string manyLines;
  for (int i = 0; i < 50001; ++i) manyLines += "x\n";
  // Without the last line feed there are 50,000 of them and 50,001 lines, one more than allowed.
  // Keeping it would count as one further line.
  manyLines.pop_back();
  struct Case {
    const char* what;
    std::string text;
    std::string errorCode;  // "" when only validity matters
  };
  // The text with NUL bytes needs an explicit length, because building a string from a literal
  // would stop at the first NUL; 40 reaches up to the final y. The long single line is 35 bytes of
  // workflow plus 2,097,100, which is 17 below the size limit, so it really reaches the reader,
  // while 2,097,153 bytes are refused before that. The UTF-8 case breaks a job name, a step name
  // and a script line, the last by cutting a three-byte character short.
  const std::vector<Case> cases = {
      {"binary data", binary, ""},
      {"NUL bytes", std::string("jobs:\n  a\0b:\n    steps:\n      - run: x\0y\n", 40), ""},
      {"invalid UTF-8", "jobs:\n  \xff\xfe:\n    steps:\n      - name: \xc3\n        run: |\n"
                        "          echo \xe2\x82\n", ""},
      {"2 MiB on one line", "jobs:\n  a:\n    steps:\n      - run: " + std::string(2097100, 'y'),
       ""},
      {"more than 2 MiB on one line", std::string(2097153, 'y'), "source_too_large"},
      {"50,001 lines", manyLines, "too_many_lines"},
      {"unterminated quotes", "jobs:\n  a:\n    steps:\n      - name: \"open\n        run: 'x\n",
       ""},
      {"unterminated block", "jobs:\n  a:\n    steps:\n      - run: |", "github_empty_run"},
      {"tabs for indentation", "jobs:\n\ta:\n\t\tsteps:\n\t\t\t- run: x\n", "yaml_syntax"},
      {"run block with a carriage return inside a line",
       "jobs:\n  a:\n    steps:\n      - run: |\n          a\rb\n          c\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = gh(c.text);
    // The general rule for every case: a refusal has to come with at least one error, so the user
    // never gets an invalid result without a reason. The assertion also protects the back() call
    // further down.
    if (!r.Valid) {
      ASSERT_FALSE(r.Errors.empty());
    }
    // Cases without a code leave open whether the text is accepted, because what matters is that
    // the result is consistent.
    if (!c.errorCode.empty()) {
      EXPECT_FALSE(r.Valid);
      EXPECT_EQ(r.Errors.back().Code, c.errorCode);
    }
    // The counterpart of the rule above: a valid result always comes with text.
    if (r.Valid) {
      EXPECT_FALSE(r.YAML.empty());
    }
  }

  // 1,001 jobs go over the job limit; 1,000 jobs of one step each are carried over.
  std::string jobs = "jobs:\n";
  // One run step per job is enough to keep cleaning from dropping any of them, so all 1,001 jobs
  // count towards the limit.
  for (int i = 0; i < 1001; ++i) jobs += "  j" + std::to_string(i) + ":\n    steps:\n      - run: x\n";
  Result over = gh(jobs);
  EXPECT_EQ(over.Errors.back().Code, "count_limit");
}

}  // namespace
}  // namespace vrk::importer
