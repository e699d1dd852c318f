// The line table of the pipeline reader: a complete pipeline, every failure message, block
// scalars, and how sections and fields take their lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "unit/pipeline_reader_fixture.h"
#include "pipeline/reader.h"

namespace vrk::pipeline {
namespace {

using namespace vrk::pipeline::reader_fixture;

// ---------------------------------------------------------------------------------------------
// A complete pipeline

TEST(Reader, FullPipeline) {
  // Ownership in this document follows indentation: pipeline keys sit at 0, stage keys at 4, job
  // keys at 8, step keys at 12 and entries of step sections at 14. The same key name therefore
  // lands in different objects: `workingDir` is src, app, cmp and out at the four levels. Moving a
  // line by even one space changes what it tests.
  Pipeline p = parseOk(yaml({
      "schema: mirvek/v1",
      "name: \"Build and test\"  # display name",
      "workingDir: src",
      "shell: bash",
      "envFiles:",
      "  - .env",
      "  - 'config/ci.env'",
      "env:",
      "  GREETING: \"hello world\"",
      "  EMPTY:",
      "  GREETING: replaced",
      "parameters:",
      "  - name: target",
      "    type: string",
      "    default: \"\"",
      "    required: true",
      "    description: where to deploy",
      "    secret: false",
      "    allowed:",
      "      - dev",
      "      - \"prod\"",
      "  - name: token",
      "    secret: yes",
      "    required:",
      "stages:",
      "  - name: build",
      "    maxParallel: 3",
      "    workingDir: app",
      "    shell: sh",
      "    env:",
      "      STAGE: one",
      "    jobs:",
      "      - name: compile",
      "        workingDir: cmp",
      "        shell: pwsh",
      "        env:",
      "          JOB: two",
      "        steps:",
      "          - name: make",
      "            workingDir: out",
      "            shell: bash",
      "            env:",
      "              STEP: three",
      "            run: make all",
      "            timeout: 5m",
      "            retries: 2",
      "            retryDelay: 10s",
      "            if: success()",
      "            continueOnError: true",
      "            artifacts:",
      "              - dist/app",
      "              - 'x'",
      "      - name: test",
      "        needs: compile",
      "        steps:",
      "          - name: unit",
      "            run: go test ./...",
      "  - name: ship",
      "    jobs:",
      "      - name: deploy",
      "        steps:",
      "          - name: fetch",
      "            downloadArtifacts:",
      "              from: compile",
      "              to: in",
      "              overwrite: true",
      "              files:",
      "                - app",
      "          - name: cache",
      "            cache:",
      "              action: restore",
      "              key: deps-${hashFiles('go.sum')}",
      "              paths:",
      "                - vendor",
      "              restoreKeys:",
      "                - deps-",
      "              failOnMiss: true",
      "          - name: image",
      "            dockerBuild:",
      "              context: .",
      "              dockerfile: Dockerfile",
      "              tag: app:latest",
      "              args: A=1",
      "              args: []",
      "              args:",
      "                - B=2",
      "              platform: ignored",
  }));
  EXPECT_EQ(p.Name, "Build and test");
  EXPECT_EQ(p.WorkingDir, "src");
  EXPECT_EQ(p.Shell, "bash");
  // Quotes are handled before the item is stored, but single quotes come off only around a single
  // character. `'config/ci.env'` therefore keeps its quotes here, while the artifact `'x'` further
  // down is stored as x.
  EXPECT_EQ(p.EnvFiles, (std::vector<std::string>{".env", "'config/ci.env'"}));
  // A repeated env key overwrites the earlier value, so GREETING ends as "replaced", and a key
  // with nothing after the colon is stored with an empty value rather than left out.
  EXPECT_EQ(p.Env, (StringMap{{"GREETING", "replaced"}, {"EMPTY", ""}}));

  ASSERT_EQ(p.Parameters.size(), 2u);
  const Parameter& target = p.Parameters[0];
  EXPECT_EQ(target.Name, "target");
  EXPECT_EQ(target.Type, "string");
  EXPECT_EQ(target.Default, "");
  // The Defined flag records that the line was present, whatever its value. `default: ""` gives an
  // empty Default with the flag set, while token has no default line and leaves the flag false;
  // the value alone could not tell the two apart.
  EXPECT_TRUE(target.DefaultDefined);
  EXPECT_TRUE(target.Required);
  EXPECT_TRUE(target.RequiredDefined);
  EXPECT_EQ(target.Description, "where to deploy");
  EXPECT_FALSE(target.Secret);
  EXPECT_TRUE(target.SecretDefined);
  EXPECT_EQ(target.Allowed, (std::vector<std::string>{"dev", "prod"}));
  EXPECT_EQ(target.requiredParseError, "");
  const Parameter& token = p.Parameters[1];
  // An unreadable boolean does not stop the parse. `secret: yes` leaves Secret false, marks it as
  // defined and keeps the raw text "yes" in secretParseError, so a later user of the model can
  // still tell it from a plain false.
  EXPECT_FALSE(token.Secret);
  EXPECT_TRUE(token.SecretDefined);
  EXPECT_EQ(token.secretParseError, "yes");
  EXPECT_TRUE(token.RequiredDefined);
  // An empty value counts as defined but not as a parse error, unlike the "yes" above.
  EXPECT_EQ(token.requiredParseError, "");
  EXPECT_FALSE(token.DefaultDefined);

  ASSERT_EQ(p.Stages.size(), 2u);
  const Stage& build = p.Stages[0];
  EXPECT_EQ(build.Name, "build");
  EXPECT_EQ(build.MaxParallel, 3);
  EXPECT_TRUE(build.maxParallelDefined);
  EXPECT_EQ(build.WorkingDir, "app");
  EXPECT_EQ(build.Shell, "sh");
  EXPECT_EQ(build.Env, (StringMap{{"STAGE", "one"}}));
  ASSERT_EQ(build.Jobs.size(), 2u);
  const Job& compile = build.Jobs[0];
  EXPECT_EQ(compile.WorkingDir, "cmp");
  EXPECT_EQ(compile.Shell, "pwsh");
  EXPECT_EQ(compile.Env, (StringMap{{"JOB", "two"}}));
  EXPECT_FALSE(compile.Strategy.has_value());
  ASSERT_EQ(compile.Steps.size(), 1u);
  const Step& make = compile.Steps[0];
  EXPECT_EQ(make.Name, "make");
  EXPECT_EQ(make.WorkingDir, "out");
  EXPECT_EQ(make.Shell, "bash");
  EXPECT_EQ(make.Env, (StringMap{{"STEP", "three"}}));
  EXPECT_EQ(make.Run, "make all");
  EXPECT_TRUE(make.runDefined);
  EXPECT_EQ(make.Timeout, "5m");
  EXPECT_EQ(make.Retries, 2);
  EXPECT_EQ(make.RetryDelay, "10s");
  EXPECT_EQ(make.If, "success()");
  EXPECT_TRUE(make.ContinueOnError);
  EXPECT_EQ(make.Artifacts, (std::vector<std::string>{"dist/app", "x"}));
  EXPECT_EQ(build.Jobs[1].Needs, (std::vector<std::string>{"compile"}));
  EXPECT_EQ(build.Jobs[1].Steps.at(0).Run, "go test ./...");

  const Stage& ship = p.Stages[1];
  EXPECT_EQ(ship.MaxParallel, 1);  // no maxParallel line
  EXPECT_FALSE(ship.maxParallelDefined);
  const auto& steps = ship.Jobs.at(0).Steps;
  ASSERT_EQ(steps.size(), 3u);
  ASSERT_TRUE(steps[0].DownloadArtifacts.has_value());
  // A step that does its work through a section has no run line, and this flag is what separates
  // it from a step whose run text is empty.
  EXPECT_FALSE(steps[0].runDefined);
  EXPECT_EQ(steps[0].DownloadArtifacts->From, "compile");
  EXPECT_EQ(steps[0].DownloadArtifacts->To, "in");
  EXPECT_TRUE(steps[0].DownloadArtifacts->Overwrite);
  EXPECT_EQ(steps[0].DownloadArtifacts->Files, (std::vector<std::string>{"app"}));
  ASSERT_TRUE(steps[1].Cache.has_value());
  EXPECT_EQ(steps[1].Cache->Action, "restore");
  // The single quotes inside the value survive because the value does not start with one, and the
  // `${...}` expression is stored as written, not evaluated.
  EXPECT_EQ(steps[1].Cache->Key, "deps-${hashFiles('go.sum')}");
  EXPECT_EQ(steps[1].Cache->Paths, (std::vector<std::string>{"vendor"}));
  EXPECT_EQ(steps[1].Cache->RestoreKeys, (std::vector<std::string>{"deps-"}));
  EXPECT_TRUE(steps[1].Cache->Overwrite);  // default when the section exists
  EXPECT_TRUE(steps[1].Cache->FailOnMiss);
  ASSERT_TRUE(steps[2].DockerBuild.has_value());
  // `docker:` and `dockerBuild:` fill separate optionals, so opening one must leave the other
  // empty.
  EXPECT_FALSE(steps[2].Docker.has_value());
  EXPECT_EQ(steps[2].DockerBuild->Context, ".");
  EXPECT_EQ(steps[2].DockerBuild->Dockerfile, "Dockerfile");
  EXPECT_EQ(steps[2].DockerBuild->Tag, "app:latest");
  // The three args lines add up instead of replacing each other: `A=1` appends one entry, `[]`
  // appends nothing, and the bare `args:` opens a list that appends `B=2`. The unknown `platform`
  // key in the open section does not fail the parse.
  EXPECT_EQ(steps[2].DockerBuild->Args, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(Reader, EmptyInputGivesEmptyPipeline) {
  // The inputs cover no lines at all, blank lines, a lone comment, and lines made up of spaces or
  // a tab. The loop variable is a std::string because the braces hold plain character pointers.
  for (const std::string in : {"", "\n\n", "# only a comment\n", "   \n\t\n"}) {
    Pipeline p = parseOk(in);
    EXPECT_TRUE(p.Stages.empty()) << in;
    EXPECT_EQ(p.Name, "") << in;
  }
}

// ---------------------------------------------------------------------------------------------
// Failure messages

TEST(Reader, FailureMessages) {
  struct Case {
    Lines lines;
    std::string want;
  };
  const Lines stage = {"stages:", "  - name: s"};
  const Lines job = {"stages:", "  - name: s", "    jobs:", "      - name: j"};
  // Both arguments are taken by value, so the append works on a copy and the shared prefixes stay
  // intact for the next case.
  auto after = [](Lines head, Lines tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {{"    workingDir: x"}, "line 1: workingDir defined before stage"},
      {{"# c", "", "    shell: sh"}, "line 3: shell defined before stage"},
      {{"    env:"}, "line 1: env defined before stage"},
      {{"    maxParallel: 2"}, "line 1: maxParallel defined before stage"},
      {{"stages:", "      - name: j"}, "line 2: job defined before stage"},
      {after(stage, {"        strategy:"}), "line 3: strategy defined before job"},
      {after(stage, {"        needs: a"}), "line 3: needs defined before job"},
      {after(stage, {"        workingDir: x"}), "line 3: workingDir defined before job"},
      {after(stage, {"        shell: x"}), "line 3: shell defined before job"},
      {after(stage, {"        env:"}), "line 3: env defined before job"},
      {after(stage, {"          - name: st"}), "line 3: step defined before job"},
      {after(job, {"            workingDir: x"}), "line 5: workingDir defined before step"},
      {after(job, {"            shell: x"}), "line 5: shell defined before step"},
      {after(job, {"            env:"}), "line 5: env defined before step"},
      {after(job, {"            timeout: 1m"}), "line 5: timeout defined before step"},
      {after(job, {"            retries: 1"}), "line 5: retries defined before step"},
      {after(job, {"            retryDelay: 1s"}), "line 5: retryDelay defined before step"},
      {after(job, {"            if: always()"}), "line 5: if defined before step"},
      {after(job, {"            continueOnError: true"}),
       "line 5: continueOnError defined before step"},
      {after(job, {"            run: echo"}), "line 5: run defined before step"},
      {after(job, {"            artifacts:"}), "line 5: artifacts defined before step"},
      {after(job, {"            downloadArtifacts:"}),
       "line 5: downloadArtifacts defined before step"},
      {after(job, {"            cache:"}), "line 5: cache defined before step"},
      {after(job, {"            docker:"}), "line 5: docker defined before step"},
      {after(job, {"            dockerBuild:"}), "line 5: dockerBuild defined before step"},
      {after(job, {"            docker_build:"}), "line 5: dockerBuild defined before step"},
      // A step without a name is an ignored list item, so its keys find no step.
      {after(job, {"        steps:", "          - run: echo hi", "            run: echo hi"}),
       "line 7: run defined before step"},
      // Malformed entries.
      // A text without a colon closes the mapping before it is read, so only a list item can
      // reach an open mapping without one.
      {{"env:", "  - NOVALUE"}, "line 2: expected env key/value"},
      {{"env:", "  NOVALUE"}, "line 2: unsupported or misplaced YAML: NOVALUE"},
      {{"env:", "  : v"}, "line 2: env key is required"},
      {after(job, {"        strategy:", "          matrix:", "            linux:",
                   "              just-text"}),
       "line 8: expected matrix key/value"},
      {withStep({"            docker:", "              context: .", "              oops"}),
       "line 10: expected docker key/value"},
      // Unrecognised lines.
      {{"workers:"}, "line 1: Field \"workers\" is not supported by Mirvek pipelines."},
      {{"jobs:"}, "line 1: Field \"jobs\" is not supported by Mirvek pipelines."},
      {{"- item:"}, "line 1: Field \"- item\" is not supported by Mirvek pipelines."},
      {{"workers: 3"}, "line 1: unsupported or misplaced YAML: workers: 3"},
      {{"env: {}"}, "line 1: unsupported or misplaced YAML: env: {}"},
      {{"name: x", "   odd indent  # trailing comment"},
       "line 2: unsupported or misplaced YAML: odd indent"},
      {{"  schema: mirvek/v1"}, "line 1: unsupported or misplaced YAML: schema: mirvek/v1"},
      {withStep({"            run: |-", "              make"}),
       "line 9: unsupported or misplaced YAML: make"},
      // Line numbers count blank, comment and block lines.
      {withStep({"            run: |", "              a", "", "              # not a comment",
                 "            bogus"}),
       "line 12: unsupported or misplaced YAML: bogus"},
  };
  // The full text is compared, so the line number, the wording and the echoed source line are all
  // fixed by each case. The echoed line has its indentation and trailing comment removed.
  for (const auto& c : cases) {
    EXPECT_EQ(parseErr(yaml(c.lines)), c.want) << yaml(c.lines);
  }
  // A key that is only quotes is not empty to the reader: quotes are part of the key.
  Pipeline p = parseOk(yaml({"env:", "  \"\": v"}));
  // Values are unquoted but keys are not, so this key is stored as two quote characters. The table
  // above shows the contrast: `: v` has nothing before the colon and fails.
  EXPECT_EQ(p.Env.at("\"\""), "v");
}

TEST(Reader, UnrecognisedLinesThatAreAccepted) {
  // The extra key passes because it is indented; at indentation 0 the same shape, such as
  // `workers:`, is an error. Neither stray line closes the current step, so the run line after
  // them still finds it.
  Pipeline p = parseOk(yaml(withStep({
      "            extra:",          // indented key without a value: accepted
      "            - just an item",  // a list item nobody wants: ignored
      "            run: ok",
  })));
  EXPECT_EQ(p.Stages.at(0).Jobs.at(0).Steps.at(0).Run, "ok");
}

// Lines that are read but probably not as meant: the reading stays as it is, with a warning.
TEST(Reader, WarningsForMisreadLines) {
  // Each case must parse successfully; `want` lists the full warning texts in document order and
  // is empty where the reader should stay silent.
  struct Case {
    const char* name;
    Lines more;  // step lines; the first one is line 8
    std::vector<std::string> want;
  };
  const std::string ignored = "list item ignored; check its indentation: ";
  const std::string quoted = "single-quoted value keeps its quotes; use double quotes: ";
  // A value warns when it is wrapped in single quotes that the reader keeps. `'x'` and the escaped
  // quote `'\''` are one character each and get unquoted, and `echo 'a b'` merely contains quotes,
  // so none of them warn; `''` holds no character and does. A list item warns when no open list or
  // known entry matches its indentation, for example `- name: b` at 4, between a stage at 2 and a
  // job at 6.
  const std::vector<Case> cases = {
      {"well-formed lists and values", {
         "            run: \"make test\"",
         "            env:",
         "              A: 'x'",
         "              B: it's",
         "            artifacts:",
         "              - out/a",
         "            run: echo 'a b'",
         "            if: '\\''",
       }, {}},
      {"job at four spaces", {"            run: a", "    - name: b"},
       {"line 9: " + ignored + "\"- name: b\""}},
      {"step without a name", {"            run: a", "          - run: b"},
       {"line 9: " + ignored + "\"- run: b\""}},
      {"odd indentation", {"            artifacts:", "               - out"},
       {"line 9: " + ignored + "\"- out\""}},
      {"terminal escape is quoted", {"   - \x1b[2J"}, {"line 8: " + ignored + "\"- \\x1b[2J\""}},
      {"block text is not looked at", {"            run: |", "              - 'a b'", "              x: 'yy'"}, {}},
      {"single-quoted values", {
         "            run: 'make test'",
         "            env:",
         "              A: 'a b'",
         "            artifacts:",
         "              - ''",
       }, {"line 8: " + quoted + "\"run: 'make test'\"", "line 10: " + quoted + "\"A: 'a b'\"",
           "line 12: " + quoted + "\"- ''\""}},
      {"single-quoted step name", {"          - name: 'two'"},
       {"line 8: " + quoted + "\"- name: 'two'\""}},
  };
  for (const Case& c : cases) {
    // A fresh vector for each case keeps warnings from one document out of the next comparison.
    std::vector<Diagnostic> warnings;
    auto r = parseYAML(yaml(withStep(c.more)), &warnings);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    std::vector<std::string> got;
    for (const Diagnostic& w : warnings) {
      got.push_back(w.Message);
      EXPECT_EQ(w.Column, 1) << c.name;
      EXPECT_EQ("line " + std::to_string(w.Line) + ": ", w.Message.substr(0, w.Message.find(':') + 2))
          << c.name;
      // The expected code is derived from the message text, so a third kind of warning or a
      // reworded "list item" message needs a change here as well.
      EXPECT_EQ(w.Code, w.Message.find("list item") != std::string::npos ? "list_item_ignored"
                                                                           : "single_quoted_value");
    }
    // Comparing whole vectors catches missing, extra and reordered warnings alike.
    EXPECT_EQ(got, c.want) << c.name;
  }

  // The reading itself is unchanged: the misplaced job's step joins the job before it.
  Pipeline p = parseOk(yaml(withStep({"            run: a", "    - name: b", "          - name: t",
                                      "            run: 'x y'"})));
  ASSERT_EQ(p.Stages.at(0).Jobs.size(), 1u);
  // withStep supplies the first step and `t` is the second; both are in one job because the
  // ignored line at indentation 4 opened nothing.
  ASSERT_EQ(p.Stages[0].Jobs[0].Steps.size(), 2u);
  EXPECT_EQ(p.Stages[0].Jobs[0].Steps[1].Run, "'x y'");
}

// A schema in single quotes is accepted by schema detection, so it is no reason to warn.
TEST(Reader, QuotedSchemaDoesNotWarn) {
  // The quoted schema is longer than one character, so the same quoting on a field such as `run`
  // would produce a single_quoted_value warning.
  std::vector<Diagnostic> warnings;
  ASSERT_TRUE(parseYAML("schema: 'mirvek/v1'\nname: x\n", &warnings).has_value());
  EXPECT_TRUE(warnings.empty());
}

// ---------------------------------------------------------------------------------------------
// Block scalars

TEST(Reader, LiteralBlock) {
  Pipeline p = parseOk(yaml(withStep({
      "            run: |",
      "              first",
      "                deeper",
      "",
      "              # kept as script text",
      "             thirteen",
      "            timeout: 1m",
  })));
  const Step& s = p.Stages.at(0).Jobs.at(0).Steps.at(0);
  // The first content line sets the margin at 14 spaces, and up to that many are removed from each
  // line. "deeper" has 16 and keeps two, while "thirteen" has 13 and loses them all, yet still
  // belongs to the block because it is deeper than the `run` key at 12. `timeout` at 12 ends the
  // block and is read as a normal key. Comment lines inside the block are script text.
  EXPECT_EQ(s.Run, "first\n  deeper\n\n# kept as script text\nthirteen\n");
  EXPECT_EQ(s.Timeout, "1m");
}

TEST(Reader, BlockEndings) {
  // The lambda returns a copy of the Run string, which is needed because the Pipeline it comes
  // from is destroyed when the call ends.
  auto run = [](Lines tail) {
    Pipeline p = parseOk(yaml(withStep(std::move(tail))));
    return p.Stages.at(0).Jobs.at(0).Steps.at(0).Run;
  };
  // Trailing blank lines stay in the block; a block at end of input is finished.
  EXPECT_EQ(run({"            run: |", "              a", "", "  "}), "a\n\n\n");
  // A block without lines gives an empty string, not a lone line feed; the line feed comes with
  // content.
  EXPECT_EQ(run({"            run: |"}), "");
  EXPECT_EQ(run({"            run: >"}), "");
  // In a folded block neighbouring lines are joined by a space, and the blank line becomes a
  // paragraph break of two line feeds. The text still ends in one line feed.
  EXPECT_EQ(run({"            run: >", "              one", "              two", "",
                 "              three"}),
            "one two\n\nthree\n");
  // The value is unquoted before it is checked for a block opener, so a quoted bar opens a block
  // too.
  EXPECT_EQ(run({"            run: \"|\"", "              x"}), "x\n");
  // A tab-indented line ends the block (only spaces count) and is then read normally.
  auto r = parseYAML(yaml(withStep({"            run: |", "              a", "\t\t\t\tb"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "line 10: unsupported or misplaced YAML: b");
  // The first content line sets the indentation even when it is deeper than later ones.
  EXPECT_EQ(run({"            run: |", "                deep", "              shallow"}),
            "deep\nshallow\n");
}

TEST(Reader, RunValues) {
  Pipeline p = parseOk(yaml(withStep({"            run:", "          - name: b",
                                      "            run: |-", "          - name: c",
                                      "            run: '|'"})));
  const auto& steps = p.Stages.at(0).Jobs.at(0).Steps;
  // A run line without a value still sets runDefined, which keeps this step distinct from one that
  // has no run line at all.
  EXPECT_TRUE(steps.at(0).runDefined);
  EXPECT_EQ(steps.at(0).Run, "");
  // `|-` is not recognised as a block opener, so it is stored as ordinary text. Indented lines
  // after it would be rejected as misplaced, as the failure table shows; here the next step
  // follows at once.
  EXPECT_EQ(steps.at(1).Run, "|-");
  EXPECT_EQ(steps.at(2).Run, "");  // '|' unquotes to a block opener with no lines
}

// ---------------------------------------------------------------------------------------------
// Fields and sections

TEST(Reader, BooleanAndIntegerFields) {
  // `parseError` is the raw value the reader could not convert, or empty when the value was
  // accepted or absent.
  struct Case {
    std::string line;
    bool flag;
    std::string parseError;
  };
  // Words such as yes and on, which some YAML versions treat as booleans, are refused here. Double
  // quotes are removed before conversion, so `"t"` counts as true, but `'no'` has two characters
  // inside its quotes and is reported with them.
  const std::vector<Case> cases = {
      {"continueOnError: yes", false, "yes"}, {"continueOnError:", false, ""},
      {"continueOnError: True", true, ""},    {"continueOnError: \"t\"", true, ""},
      {"continueOnError: on", false, "on"},   {"continueOnError: 'no'", false, "'no'"},
  };
  for (const auto& c : cases) {
    Pipeline p = parseOk(yaml(withStep({"            " + c.line})));
    const Step& s = p.Stages.at(0).Jobs.at(0).Steps.at(0);
    EXPECT_EQ(s.ContinueOnError, c.flag) << c.line;
    EXPECT_EQ(s.continueOnErrorParseError, c.parseError) << c.line;
  }

  struct IntCase {
    std::string value;
    int64_t want;
    std::string parseError;
  };
  // Accepted integers are decimal with an optional sign. INT64_MAX still fits; one more overflows
  // and gives 0 plus the raw text, not a clamped value. Underscores, a hex prefix and a fraction
  // are refused the same way, and an empty value gives 0 without an error.
  const std::vector<IntCase> ints = {
      {"0", 0, ""},       {"+4", 4, ""},   {"-2", -2, ""},    {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "9223372036854775808"},      {"1_000", 0, "1_000"},
      {"0x10", 0, "0x10"}, {"", 0, ""},    {"two", 0, "two"}, {"1.0", 0, "1.0"},
  };
  for (const auto& c : ints) {
    Pipeline p = parseOk(yaml(withStep({"            retries: " + c.value})));
    const Step& s = p.Stages.at(0).Jobs.at(0).Steps.at(0);
    EXPECT_EQ(s.Retries, c.want) << c.value;
    EXPECT_EQ(s.retriesParseError, c.parseError) << c.value;
  }
}

TEST(Reader, MaxParallel) {
  Pipeline p = parseOk(yaml({"stages:", "  - name: a", "    maxParallel: 0", "  - name: b",
                             "  - name: c", "    maxParallel: lots", "  - name: d",
                             "    maxParallel: -3"}));
  ASSERT_EQ(p.Stages.size(), 4u);
  // An explicit 0 is kept as 0. The default of 1 applies only to a stage without a maxParallel
  // line, such as the second one.
  EXPECT_EQ(p.Stages[0].MaxParallel, 0);
  EXPECT_TRUE(p.Stages[0].maxParallelDefined);
  EXPECT_EQ(p.Stages[1].MaxParallel, 1);
  EXPECT_FALSE(p.Stages[1].maxParallelDefined);
  // Text that is not a number gives 0, not the default of 1, so code that uses the value has to
  // look at maxParallelParseError to tell "lots" from a real 0.
  EXPECT_EQ(p.Stages[2].MaxParallel, 0);
  EXPECT_TRUE(p.Stages[2].maxParallelDefined);
  EXPECT_EQ(p.Stages[2].maxParallelParseError, "lots");
  // The reader does not check the range; a negative number is passed on unchanged and without
  // failing the parse.
  EXPECT_EQ(p.Stages[3].MaxParallel, -3);
}

TEST(Reader, Needs) {
  Pipeline p = parseOk(yaml({
      "stages:", "  - name: s", "    jobs:",
      "      - name: a", "        needs: build",
      "      - name: b", "        needs: [x, y]",
      "      - name: c", "        needs:", "          - x", "          - \"y\"",
      "      - name: d", "        needs: x", "          - ignored",
      "      - name: e", "        needs: x", "        needs: \" \"", "          - z",
  }));
  const auto& jobs = p.Stages.at(0).Jobs;
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0].Needs, (std::vector<std::string>{"build"}));
  // Bracket lists are not split: `[x, y]` stays one entry holding the whole text.
  EXPECT_EQ(jobs[1].Needs, (std::vector<std::string>{"[x, y]"}));
  EXPECT_EQ(jobs[2].Needs, (std::vector<std::string>{"x", "y"}));
  // A value on the `needs` line means that no list is opened, so the item below it is dropped.
  EXPECT_EQ(jobs[3].Needs, (std::vector<std::string>{"x"}));
  // A second `needs` line starts over, discarding x, unlike docker `args`, which accumulate. Its
  // value `" "` is blank once unquoted, so it counts as empty and opens the list that takes z.
  EXPECT_EQ(jobs[4].Needs, (std::vector<std::string>{"z"}));
}

TEST(Reader, Matrix) {
  Pipeline p = parseOk(yaml({
      "stages:", "  - name: s", "    jobs:", "      - name: j",
      "        strategy:", "          matrix:",
      "            linux:",
      "              os: ubuntu",
      "              count: 1",
      "              flag: true",
      "              ratio: 1.5",
      "              quoted: \"1\"",
      "              single: 'x'",
      "              url: http://h:1",
      "            win:",
      "              os: windows",
      "            linux:",
      "              os: again",
      "        steps:",
      "          - name: st",
      "            run: echo ${matrix.os}",
  }));
  const Job& j = p.Stages.at(0).Jobs.at(0);
  ASSERT_TRUE(j.Strategy.has_value());
  const Strategy& s = *j.Strategy;
  // Order gets one entry for each variant header read, so the repeated linux appears twice
  // although Matrix holds a single linux entry. Its size can therefore exceed the number of
  // variants.
  EXPECT_EQ(s.Order, (std::vector<std::string>{"linux", "win", "linux"}));
  // A repeated variant starts again from an empty map.
  EXPECT_EQ(s.Matrix.at("linux"), (StringMap{{"os", "again"}}));
  EXPECT_EQ(s.Matrix.at("win"), (StringMap{{"os", "windows"}}));
  // Unquoted values that look like a number or a boolean are recorded as variant.key: `1`, `true`
  // and `1.5` are listed, while `"1"`, `'x'` and the URL are not. The records from the first linux
  // block remain even though its map was restarted.
  EXPECT_EQ(s.InvalidValues,
            (std::vector<std::string>{"linux.count", "linux.flag", "linux.ratio"}));
  EXPECT_EQ(j.Steps.at(0).Run, "echo ${matrix.os}");

  Pipeline q = parseOk(yaml({
      "stages:", "  - name: s", "    jobs:", "      - name: j",
      "        strategy:", "          matrix:", "            a:",
      "              n: 1", "              q: \"x y\"", "              u: http://h:1",
  }));
  const Strategy& t = *q.Stages.at(0).Jobs.at(0).Strategy;
  // A value listed as invalid is still stored, as `n` shows. Entries split at the first colon, so
  // the later colons in the URL stay in the value.
  EXPECT_EQ(t.Matrix.at("a"), (StringMap{{"n", "1"}, {"q", "x y"}, {"u", "http://h:1"}}));
  EXPECT_EQ(t.InvalidValues, (std::vector<std::string>{"a.n"}));

  // "matrix:" without a strategy is an ignored key; its variants are then misplaced.
  EXPECT_EQ(parseErr(yaml({"stages:", "  - name: s", "    jobs:", "      - name: j",
                           "          matrix:", "            a:", "              k: v"})),
            "line 7: unsupported or misplaced YAML: k: v");
}

TEST(Reader, StepSectionsDoNotShareLines) {
  // Entries of env, cache, docker, downloadArtifacts and artifacts all sit at indentation 14, so
  // position alone cannot tell them apart. The section opened last takes the line, and opening
  // another one closes it. Each step here puts two or more sections next to each other in a
  // different order.
  Pipeline p = parseOk(yaml(withStep({
      "            env:",
      "              A: 1",
      "            cache:",
      "              key: k",
      "              overwrite: false",
      "              paths:",
      "                - p1",
      "          - name: second",
      "            docker:",
      "              tag: t",
      "              context: ctx",
      "            env:",
      "              B: 2",
      "            artifacts:",
      "              - out",
      "          - name: third",
      "            env:",
      "              C: 3",
      "            downloadArtifacts:",
      "              from: j",
      "              overwrite: maybe",
      "              files:",
      "                - f",
      "          - name: fourth",
      "            docker:",
      "              args: x",
      "            artifacts:",
      "              - out2",
  })));
  const auto& steps = p.Stages.at(0).Jobs.at(0).Steps;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].Env, (StringMap{{"A", "1"}}));
  ASSERT_TRUE(steps[0].Cache.has_value());
  EXPECT_EQ(steps[0].Cache->Key, "k");
  // An explicit false overrides the cache section's default, which is true when the line is
  // missing.
  EXPECT_FALSE(steps[0].Cache->Overwrite);
  EXPECT_EQ(steps[0].Cache->Paths, (std::vector<std::string>{"p1"}));

  ASSERT_TRUE(steps[1].Docker.has_value());
  EXPECT_EQ(steps[1].Docker->Tag, "t");
  EXPECT_EQ(steps[1].Docker->Context, "ctx");
  EXPECT_EQ(steps[1].Env, (StringMap{{"B", "2"}}));
  EXPECT_EQ(steps[1].Artifacts, (std::vector<std::string>{"out"}));

  EXPECT_EQ(steps[2].Env, (StringMap{{"C", "3"}}));
  ASSERT_TRUE(steps[2].DownloadArtifacts.has_value());
  EXPECT_EQ(steps[2].DownloadArtifacts->From, "j");
  // An unreadable value reads as false and its text is kept, the same treatment as for the boolean
  // fields of parameters and steps.
  EXPECT_FALSE(steps[2].DownloadArtifacts->Overwrite);
  EXPECT_EQ(steps[2].DownloadArtifacts->overwriteParseError, "maybe");
  EXPECT_EQ(steps[2].DownloadArtifacts->Files, (std::vector<std::string>{"f"}));

  EXPECT_EQ(steps[3].Docker->Args, (std::vector<std::string>{"x"}));
  // `args: x` has its value on the same line, and the artifacts header follows, so out2 must go to
  // the artifacts and not become a second docker argument.
  EXPECT_EQ(steps[3].Artifacts, (std::vector<std::string>{"out2"}));

  // The artifacts list closes the docker section: a docker key after it has no owner.
  EXPECT_EQ(parseErr(yaml(withStep({"            docker:", "            artifacts:",
                                    "              - out", "              tag: t"}))),
            "line 11: unsupported or misplaced YAML: tag: t");
}

TEST(Reader, DockerSectionClosesAtNextStep) {
  Pipeline p = parseOk(yaml(withStep({
      "            docker:",
      "              tag: first",
      "          - name: next",
      "            env:",
      "              K: v",
  })));
  const auto& steps = p.Stages.at(0).Jobs.at(0).Steps;
  EXPECT_EQ(steps.at(0).Docker->Tag, "first");
  // `K: v` has the same indentation as a docker key. If the docker section or the previous step
  // stayed current past `- name: next`, the entry would be swallowed or end up in the first step.
  EXPECT_TRUE(steps.at(0).Env.empty());
  EXPECT_EQ(steps.at(1).Env, (StringMap{{"K", "v"}}));
  EXPECT_FALSE(steps.at(1).Docker.has_value());
}

TEST(Reader, EnvEntries) {
  Pipeline p = parseOk(yaml({"env:", "  - A: 1", "  URL: http://x:8080/a", "  Q: 'ab'",
                             "  E: \"\\u00e9\""}));
  EXPECT_EQ(p.Env, (StringMap{{"- A", "1"}, {"URL", "http://x:8080/a"}, {"Q", "'ab'"},
                              {"E", "\xC3\xA9"}}));
  // A stage env takes entries at indentation 6 until the first job.
  Pipeline q = parseOk(yaml({"stages:", "  - name: s", "    env:", "      A: 1", "    jobs:",
                             "      - name: j"}));
  // The stage env lines sit at indentation 6, the same depth as a job item; `jobs:` and the first
  // job end the mapping, so the job is counted as a job and adds no env entry.
  EXPECT_EQ(q.Stages.at(0).Env, (StringMap{{"A", "1"}}));
  EXPECT_EQ(q.Stages.at(0).Jobs.size(), 1u);
}

TEST(Reader, ParameterSectionsEndAtTopLevel) {
  Pipeline p = parseOk(yaml({"parameters:", "  - name: a", "    allowed:", "      - x",
                             "    default: d", "      - y", "stages:", "  - name: s"}));
  ASSERT_EQ(p.Parameters.size(), 1u);
  // "default:" at indentation 4 does not close the allowed list (only indentation 2 or less does).
  EXPECT_EQ(p.Parameters[0].Allowed, (std::vector<std::string>{"x", "y"}));
  // A stage item and a parameter item look the same, `- name:` at indentation 2. The top-level
  // `stages:` line is what switches the meaning, so s becomes a stage and the parameter count
  // stays at one.
  ASSERT_EQ(p.Stages.size(), 1u);
  EXPECT_EQ(p.Stages[0].Name, "s");
  // Once the top level moves on, parameter keys are no longer recognised.
  EXPECT_EQ(parseErr(yaml({"parameters:", "  - name: a", "stages:", "    type: x"})),
            "line 4: unsupported or misplaced YAML: type: x");
}

}  // namespace
}  // namespace vrk::pipeline
