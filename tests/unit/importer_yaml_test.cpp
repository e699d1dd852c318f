// Reading GitHub and Azure definitions by their YAML structure: layouts that must read the same,
// anchors and aliases found by the YAML library, and the conversion of foreign references.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "importer/import.h"

namespace vrk::importer {
namespace {

// The generated steps section of a result (from the first "steps:" line on).
std::string steps(const Result& r) {
  // The eight leading spaces pin the match to the depth at which the converter writes a job's
  // steps key, and the tail runs to the end of the output, so later jobs are part of what gets
  // compared. Two results that both lack a steps section would compare equal as empty strings, so
  // callers must first establish that their reference result is good.
  size_t at = r.YAML.find("        steps:\n");
  return at == std::string::npos ? "" : r.YAML.substr(at);
}

// One workflow with two steps, a plain run and a two-line block script, is written in several YAML
// styles and must give the same generated steps as the indented form. The comparison covers text
// only from the steps key on, so differences earlier in the output go unnoticed here.
TEST(ImportYaml, GitHubLayoutsReadTheSame) {
  const std::string indented =
      "jobs:\n  build:\n    steps:\n      - name: Build\n        run: make all\n"
      "      - run: |\n          make test\n          make check\n";
  // Each variant must carry the same data as the reference for the comparison to mean anything.
  // For example, "|2" sets the script's indentation to two columns past the step's keys: those sit
  // at column 8, so the text starts at column 10. "|+" keeps trailing newlines, but this text ends
  // in just one, so the value equals that of a plain "|".
  const std::vector<std::pair<const char*, std::string>> layouts = {
      {"compact steps at four spaces",
       "jobs:\n  build:\n    steps:\n    - name: Build\n      run: make all\n"
       "    - run: |\n        make test\n        make check\n"},
      {"four spaces per level",
       "jobs:\n    build:\n        steps:\n            - name: Build\n              run: make all\n"
       "            - run: |\n                make test\n                make check\n"},
      {"flow maps and comments everywhere",
       "# ci\njobs: # all jobs\n  build:   # the build\n    steps:\n      - {name: Build, run: "
       "make all}"
       "  # one\n      # between\n      - run: |+\n          make test\n          make check\n"},
      {"block scalar with explicit indentation and quoted keys",
       "\"jobs\":\n  'build':\n    \"steps\":\n      - \"name\": 'Build'\n        run: \"make "
       "all\"\n"
       "      - run: |2\n          make test\n          make check\n"},
  };
  Result want = Analyze("github-actions", indented);
  // Fatal assertions, because every comparison below is worthless if the reference failed to
  // convert.
  ASSERT_TRUE(want.Valid) << ResultJson(want);
  // Looks for the last line of the block script, which proves that the reference section is not
  // empty and was not cut after the first step.
  ASSERT_NE(steps(want).find("make check"), std::string::npos);
  for (const auto& [what, text] : layouts) {
    SCOPED_TRACE(what);
    Result r = Analyze("github-actions", text);
    EXPECT_TRUE(r.Valid) << ResultJson(r);
    EXPECT_EQ(steps(r), steps(want));
  }
}

// The same check for Azure, with one script step and its display name. The last layout puts
// displayName before script, so a step has to be recognised by its whole mapping and not by its
// first key.
TEST(ImportYaml, AzureLayoutsReadTheSame) {
  const std::string indented =
      "jobs:\n  - job: build\n    steps:\n      - script: make all\n        displayName: Build\n";
  const std::vector<std::pair<const char*, std::string>> layouts = {
      {"compact list",
       "jobs:\n- job: build\n  steps:\n  - script: make all\n    displayName: Build\n"},
      {"flow items", "jobs: [{job: build, steps: [{script: make all, displayName: Build}]}]\n"},
      {"fields before the script",
       "jobs:\n  - job: build\n    steps:\n      - displayName: Build\n"
       "        script: make all\n"},
  };
  // The indented form serves as the reference, as in the GitHub test.
  Result want = Analyze("azure-devops", indented);
  ASSERT_TRUE(want.Valid) << ResultJson(want);
  for (const auto& [what, text] : layouts) {
    SCOPED_TRACE(what);
    Result r = Analyze("azure-devops", text);
    EXPECT_TRUE(r.Valid) << ResultJson(r);
    EXPECT_EQ(steps(r), steps(want));
  }
}

// Analyze refuses a definition that uses YAML anchors or aliases, but an ampersand or asterisk
// inside a scalar or a comment must not trigger that. The accepted cases put these characters in
// shell operators, globs, a cron expression and a banner comment.
TEST(ImportYaml, OnlyRealAnchorsAndAliasesAreRefused) {
  struct Case {
    const char* what;
    const char* system;
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"alias", "github-actions",
       "x: &env {A: b}\njobs:\n  a:\n    env: *env\n    steps:\n      - run: make\n", true},
      {"merge key", "azure-devops", "v: &d {a: b}\nw:\n  <<: *d\nsteps:\n  - script: make\n", true},
      {"&& and a glob", "github-actions",
       "jobs:\n  a:\n    steps:\n      - run: make test && echo *\n", false},
      {"cron line and background job", "github-actions",
       "on:\n  schedule:\n    - cron: '0 3 * * 1'\njobs:\n  a:\n    steps:\n"
       "      - run: sleep 1 & wait\n",
       false},
      {"licence banner", "azure-devops",
       "# /* Copyright (c) A & B */\nsteps:\n  - script: echo '/* x */' && ls *.txt || true\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Analyze(c.system, c.text);
    // Only the first error counts as the refusal, so an alias error listed behind another one
    // would read as not refused and fail the case.
    bool refused = !r.Errors.empty() && r.Errors.front().Code == "yaml_aliases";
    EXPECT_EQ(refused, c.refused) << ResultJson(r);
    if (refused) {
      EXPECT_EQ(r.Errors.front().SourceLine, 1);
    }
    if (!c.refused) {
      // Without this, an accepted case could pass while failing with some different error.
      EXPECT_TRUE(r.Valid) << ResultJson(r);
    }
  }
}

// A Jenkinsfile is not YAML, yet its comment and shell line hold the same characters that mark
// anchors and aliases. Just the absence of the alias error is checked; whether the pipeline
// converts is left open.
TEST(ImportYaml, JenkinsfilesNeverMeetTheAliasRule) {
  Result r = Analyze("jenkins",
                     "/* Licence: A & B */\npipeline {\n  agent any\n  stages {\n    stage('b') {\n"
                     "      steps {\n        sh 'make && ls *.c'\n      }\n    }\n  }\n}\n");
  for (const Diagnostic& d : r.Errors) EXPECT_NE(d.Code, "yaml_aliases");
}

// The run text a one-step GitHub workflow converts to, or "" when the step was left out.
std::string githubRun(const std::string& run) {
  // The fixture declares NAME in the workflow env and v in the matrix so that cases can refer to
  // both. The run text is pasted into a double-quoted YAML scalar, so a backslash and n in a case
  // become a real newline for the importer, and a case must not contain a bare double quote.
  Result r = Analyze("github-actions",
                     "env:\n  NAME: n\njobs:\n  a:\n    strategy:\n      matrix:\n        v: [x]\n"
                     "    steps:\n      - run: \"" +
                         run + "\"\n");
  // The prefix is twelve spaces plus "run: ", 17 characters, which is the offset used below. Only
  // the rest of that line is returned, still in its YAML quoting, so a script written as a block
  // scalar comes back as just "|".
  size_t at = r.YAML.find("            run: ");
  if (at == std::string::npos) return "";
  size_t end = r.YAML.find('\n', at);
  return r.YAML.substr(at + 17, end - at - 17);
}

TEST(ImportYaml, GitHubExpressionsAndShellReferences) {
  // Expected values are the YAML-escaped output, and an empty one means the step must be left out.
  // Values the shell has to work out arrive in double quotes, so inside single quotes the
  // converter closes and reopens them: '${{ runner.temp }}' becomes ''"${TMPDIR:-/tmp}"''. In
  // ${HOME#}x the empty pattern strips nothing, so the value is unchanged while the braces still
  // separate the name from the x. Splitting '${HOME}' as '$''{HOME}' gives the shell the same
  // literal text without the sequence "${HOME}" appearing in the output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo ${{ matrix.v }}", "\"echo ${matrix.v}\""},
      {"echo ${{ env.NAME }}", "\"echo ${NAME}\""},
      // Declared by no env: GitHub's env context gives an empty value (with a warning here).
      {"echo ${{ env.OTHER }}.", "\"echo .\""},
      {"echo ${{ secrets.TOKEN }}", "\"echo ${params.TOKEN}\""},
      {"echo ${{ inputs.level }}", "\"echo ${params.level}\""},
      {"cd ${{ github.workspace }}", "\"cd \\\"$VRK_PROJECT_DIR\\\"\""},
      {"echo ${{ github.sha }}", "\"echo \\\"$(git rev-parse HEAD)\\\"\""},
      {"echo '${{ runner.temp }}'", "\"echo ''\\\"${TMPDIR:-/tmp}\\\"''\""},
      {"echo ${{ runner.os }}", "\"echo Linux\""},
      {"cd ${{ runner.workspace }}/b", "\"cd \\\"$(dirname \\\"$VRK_PROJECT_DIR\\\")\\\"/b\""},
      {"echo ${{ steps.x.outputs.y }}", ""},
      {"echo ${{ github.event.pull_request.number }}", ""},
      // Shell references our dialect would otherwise substitute.
      {"echo ${HOME}", "\"echo $HOME\""},
      {"echo ${HOME}x", "\"echo ${HOME#}x\""},
      {"echo '${HOME}'", "\"echo '$''{HOME}'\""},
      {"echo ${HOME:-/}", "\"echo ${HOME:-/}\""},
      {"# a comment: ${HOME}", "\"# a comment: $''{HOME}\""},
      // Here-documents: an unquoted body expands like double quotes; a quoted one is literal,
      // so neither our reference nor a shell-evaluated value can be written into it.
      {"cat <<EOF\\n'${HOME}' ${{ github.sha }}\\nEOF", "|"},
      {"cat <<'EOF'\\n${HOME}\\nEOF", ""},
      {"cat <<'EOF'\\n${{ github.sha }}\\nEOF", ""},
      {"cat <<'EOF'\\n${{ matrix.v }}\\nEOF", "|"},
  };
  // For the multi-line cases this tells only whether the step survived; the converted body is
  // checked separately after the loop.
  for (const auto& [run, want] : cases) {
    SCOPED_TRACE(run);
    EXPECT_EQ(githubRun(run), want);
  }
  // Quotes inside an unquoted here-document body are plain text to the shell.
  Result r =
      Analyze("github-actions",
              "jobs:\n  a:\n    steps:\n      - run: |\n          cat <<EOF\n"
              "          '${HOME}' ${{ github.sha }}\n          EOF\n          echo '${HOME}'\n");
  // Inside the body the commit substitution carries no added double quotes, since the shell would
  // print them, and '${HOME}' becomes '$HOME', which still expands there. After the closing EOF
  // the single quotes count again, so the same source text gets the split form. The exact match
  // therefore also shows that the end of the here-document was recognised.
  EXPECT_NE(r.YAML.find("              cat <<EOF\n              '$HOME' $(git rev-parse HEAD)\n"
                        "              EOF\n              echo '$''{HOME}'\n"),
            std::string::npos)
      << r.YAML;
}

// The env context is resolved per step from the layers around it. J comes from the job and S from
// the first step alone, so the second step's read of S must be empty, just like LATER, which
// nothing declares.
TEST(ImportYaml, GitHubEnvContextFollowsTheDeclaredLayers) {
  Result r = Analyze("github-actions",
                     "jobs:\n  a:\n    env:\n      J: j\n    steps:\n"
                     "      - run: echo ${{ env.J }} ${{ env.S }} ${{ env.LATER }}\n"
                     "        env:\n          S: s\n"
                     "      - run: echo ${{ env.S }}\n");
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  // The space before the closing quote is what remains of the text around the emptied env.LATER.
  EXPECT_NE(r.YAML.find("run: \"echo ${J} ${S} \"\n"), std::string::npos) << r.YAML;
  EXPECT_NE(r.YAML.find("run: \"echo \"\n"), std::string::npos) << r.YAML;
  std::vector<std::string> undeclared;
  for (const Diagnostic& d : r.Warnings) {
    if (d.Code == "github_env_undeclared") {
      // Joining the source line and the message lets one comparison check position, wording, order
      // and number of warnings. The lines are those of the run keys, 6 and 9.
      undeclared.push_back(std::to_string(d.SourceLine) + " " + d.Message);
    }
  }
  EXPECT_EQ(undeclared,
            (std::vector<std::string>{
                "6 env.LATER is declared by no env of this workflow; it was replaced by an empty "
                "value, as GitHub gives.",
                "9 env.S is declared by no env of this workflow; it was replaced by an empty "
                "value, as GitHub gives."}));
}

// Azure writes both its variables and shell command substitutions as $(...), so the converter must
// tell them apart. A declared variable becomes an upper-case environment reference, while $(pwd)
// and $(nproc) match no variable and stay as commands.
TEST(ImportYaml, AzureMacros) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo $(configuration)", "\"echo ${CONFIGURATION}\""},
      {"echo $(Build.SourcesDirectory)", "\"echo \\\"$VRK_PROJECT_DIR\\\"\""},
      {"echo $(pwd) $(nproc)", "\"echo $(pwd) $(nproc)\""},
      {"echo $(Build.Reason)", ""},
      {"echo ${{ parameters.x }}", ""},
      // A variable left out (its value has no meaning here) leaves out what reads it too, rather
      // than becoming a command substitution.
      {"echo $(outDir)", ""},
  };
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(script);
    // outDir is declared through $(Agent.Name), which has no counterpart here, so the variable is
    // dropped. The importer must still remember the name: otherwise $(outDir) would look like an
    // unknown command and be kept, as $(nproc) is.
    Result r =
        Analyze("azure-devops",
                "variables:\n  configuration: Release\n  outDir: $(Agent.Name)/out\nsteps:\n"
                "  - script: \"" + script + "\"\n");
    size_t at = r.YAML.find("            run: ");
    std::string got;
    // The same 17-character prefix is cut off as in githubRun; got stays empty when no run line
    // was written, which is how the left-out cases are expressed.
    if (at != std::string::npos) got = r.YAML.substr(at + 17, r.YAML.find('\n', at) - at - 17);
    EXPECT_EQ(got, want) << ResultJson(r);
  }
}

}  // namespace
}  // namespace vrk::importer

namespace vrk::importer {
namespace {

// The matrix section of the first job, or "" when none was written.
std::string matrixOf(const Result& r) {
  // The heading is ten spaces, "matrix:" and a newline, 18 characters in all. Everything up to the
  // first steps key is returned, so any other key written between the two would show up in the
  // result and break an exact comparison.
  size_t at = r.YAML.find("          matrix:\n");
  if (at == std::string::npos) return "";
  return r.YAML.substr(at + 18, r.YAML.find("        steps:\n") - at - 18);
}

// Covers how the axes, exclude and include combine into the list of named variants. A variant's
// name joins its values with dashes, so os "a" with v "1" gives a-1, and the first axis varies
// slowest.
TEST(ImportYaml, GitHubMatrixIncludeAndExclude) {
  const std::string head = "jobs:\n  t:\n    strategy:\n      matrix:\n";
  const std::string tail = "    steps:\n      - run: echo ${{ matrix.os }}\n";
  struct Case {
    const char* what;
    std::string matrix;
    std::string want;  // variants as written, "" when the matrix is refused
  };
  // An exclude entry may name only some axes: v '2' removes both a-2 and b-2. An include entry
  // that agrees with an existing combination adds its extra keys there, so os b with extra x turns
  // b into b-x. The entry os c would have to change an axis value to fit a or b, so it becomes a
  // variant of its own. An expression has no values to expand at import time, so that matrix is
  // refused as a whole.
  const std::vector<Case> cases = {
      {"product in source order", "        os: [a, b]\n        v: ['1', '2']\n",
       "            a-1:\n              os: \"a\"\n              v: \"1\"\n"
       "            a-2:\n              os: \"a\"\n              v: \"2\"\n"
       "            b-1:\n              os: \"b\"\n              v: \"1\"\n"
       "            b-2:\n              os: \"b\"\n              v: \"2\"\n"},
      {"exclude removes every matching combination",
       "        os: [a, b]\n        v: ['1', '2']\n        exclude:\n          - v: '2'\n",
       "            a-1:\n              os: \"a\"\n              v: \"1\"\n"
       "            b-1:\n              os: \"b\"\n              v: \"1\"\n"},
      {"include extends matching combinations and adds the rest",
       "        os: [a, b]\n        include:\n          - os: b\n            extra: x\n"
       "          - os: c\n",
       "            a:\n              os: \"a\"\n"
       "            b-x:\n              os: \"b\"\n              extra: \"x\"\n"
       "            c:\n              os: \"c\"\n"},
      {"an expression matrix is refused", "        os: ${{ fromJSON(needs.a.outputs.m) }}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Analyze("github-actions", head + c.matrix + tail);
    EXPECT_EQ(matrixOf(r), c.want) << r.YAML;
    bool refused = false;
    for (const Diagnostic& d : r.Unsupported) refused = refused || d.Code == "github_strategy";
    // The empty expected text doubles as the refusal flag, so a matrix that vanished without a
    // github_strategy report fails, and so does a report beside a written matrix.
    EXPECT_EQ(refused, c.want.empty());
  }
}

// A file with no jobs list, where strategy, pool and steps stand at the top level, must still
// become one job. The runtime expression in vmImage must not make the result invalid.
TEST(ImportYaml, AzureSingleJobFileWithMatrixAndVariables) {
  Result r = Analyze("azure-devops",
                     "variables:\n  python.version: '3.8'\n  TOXENV: py\nstrategy:\n  matrix:\n"
                     "    Python 3.7:\n      python.version: '3.7'\n    Docs:\n      TOXENV: docs\n"
                     "pool:\n  vmImage: $[ variables.vmImage ]\nsteps:\n"
                     "  - script: echo $(python.version) $(TOXENV)\n    displayName: Run\n"
                     "    condition: succeededOrFailed()\n    timeoutInMinutes: 5\n");
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  // Each variant lists its own values first and is then completed from the file's variables:
  // Python 3.7 gains TOXENV "py", and Docs gains PYTHON_VERSION "3.8". The variant's value wins
  // when both define a name, so 3.7 is not replaced by 3.8. Names are rewritten too, with spaces
  // and dots becoming underscores.
  EXPECT_EQ(matrixOf(r),
            "            Python_3_7:\n              PYTHON_VERSION: \"3.7\"\n"
            "              TOXENV: \"py\"\n"
            "            Docs:\n              TOXENV: \"docs\"\n"
            "              PYTHON_VERSION: \"3.8\"\n");
  // The job's env reads from the matrix instead of repeating the fixed values, since a literal
  // "3.8" here would hide the variant's own version from the steps.
  EXPECT_NE(r.YAML.find("        env:\n          PYTHON_VERSION: \"${matrix.PYTHON_VERSION}\"\n"
                        "          TOXENV: \"${matrix.TOXENV}\"\n"),
            std::string::npos)
      << r.YAML;
  // The script goes through env names and not the matrix directly, so the steps read the same with
  // or without a matrix. succeededOrFailed() maps to always(), and 5 minutes to 5m.
  EXPECT_NE(r.YAML.find("            run: \"echo ${PYTHON_VERSION} ${TOXENV}\"\n"
                        "            if: always()\n            timeout: 5m\n"),
            std::string::npos)
      << r.YAML;
}

// Steps that cannot be converted sit between ones that can, to show that their fields do not leak
// into a neighbour.
TEST(ImportYaml, AzureFieldsStayWithTheirStepAndTemplatesAreReported) {
  Result r = Analyze("azure-devops",
                     "jobs:\n- job:\n  steps:\n  - script: mkdir build\n"
                     "  - task: CMake@1\n    inputs:\n      workingDirectory: build\n"
                     "  - template: steps/test.yml\n  - script: make\n    workingDirectory: src\n"
                     "    condition: eq(variables.x, 'y')\n  - script: make check\n"
                     "    condition: failed()\n");
  // The exact text leaves no room for stray keys: the task's workingDirectory must not attach to
  // "mkdir build", nor src to "make check". The make step is dropped altogether, because running
  // it without its condition would change when it runs. The job has no name, so it gets the
  // default "Job".
  EXPECT_NE(r.YAML.find("      - name: \"Job\"\n        steps:\n          - name: Migrated step\n"
                        "            run: \"mkdir build\"\n          - name: Migrated step\n"
                        "            run: \"make check\"\n            if: failure()\n"),
            std::string::npos)
      << r.YAML;
  std::vector<std::string> lines;
  for (const Diagnostic& d : r.Unsupported)
    lines.push_back(d.Code + " " + std::to_string(d.SourceLine));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"azure_task 5", "azure_template 8", "azure_condition 11"}));
}

}  // namespace
}  // namespace vrk::importer

namespace vrk::importer {
namespace {

// 2 MiB inputs aimed at the tree builder, the script rewriting and the matrix expansion: each
// stays within the processor-time bound the line-scanner tests use.
TEST(ImportYaml, LargeAdversarialInputsStayLinear) {
  // Two shifted left by 20 bits is 2,097,152 bytes.
  const size_t limit = 2u << 20;
  // Repeats whole units while the head, the next unit and the tail still fit, so a unit is never
  // cut and the result does not pass the limit. The unit must not be empty, or the loop would
  // never end.
  auto fill = [&](std::string_view head, std::string_view unit, std::string_view tail = "") {
    std::string s(head);
    while (s.size() + unit.size() + tail.size() <= limit) s += unit;
    return s + std::string(tail);
  };
  struct Case {
    const char* system;
    std::string text;
  };
  // Many of these are deliberately unclosed or malformed, since an unfinished bracket, quote or
  // expression is where a parser may rescan the rest of the text for each opening it meets. Others
  // are well formed and merely very long, such as the repeated include entries.
  std::vector<Case> inputs = {
      {"github-actions", fill("", "[")},
      {"github-actions", fill("", "{a: ")},
      {"github-actions", fill("jobs:\n  a:\n    steps:\n      - run: \"", "$(", "\"\n")},
      {"azure-devops", fill("steps:\n- script: \"", "$($(a", "\"\n")},
      {"github-actions",
       fill("jobs:\n  a:\n    steps:\n      - run: |\n", "          ${{ secrets.S", "\n")},
      {"github-actions",
       fill("jobs:\n  a:\n    steps:\n      - run: |\n", "          '${HOME}' <<E ${x}\n")},
      {"github-actions", fill("jobs:\n  a:\n    steps:\n      - run: |\n",
                              "          echo ${{ inputs.a }}${{ secrets.b }}\n")},
      {"github-actions", fill("jobs:\n  a:\n    strategy:\n      matrix:\n        include:\n",
                              "          - {a: '1', b: '2'}\n")},
      {"azure-devops", fill("variables:\n", "  v: x\n", "steps:\n- script: $(v)\n")},
      {"azure-devops", fill("jobs:\n- job: a\n  strategy:\n    matrix:\n", "      m: {a: b}\n")},
      // Conditions nested beyond any real one, and long chains of them.
      {"github-actions", fill("jobs:\n  a:\n    steps:\n      - run: x\n        if: ", "(!", "\n")},
      {"github-actions",
       fill("jobs:\n  a:\n    if: ", "github.event_name == 'push' || ", "true\n    steps:\n      - run: x\n")},
      {"azure-devops", fill("steps:\n- script: x\n  condition: ", "and(not(", "\n")},
      {"azure-devops", fill("steps:\n- ${{ if ", "or(eq(1,1),", " }}:\n  - script: x\n")},
  };
  // Distinct names where the same name repeated would hide a quadratic lookup.
  std::string secrets = "jobs:\n  a:\n    steps:\n      - run: |\n";
  // The 64 spare bytes leave room for the last line added, which is shorter than that, so the text
  // stays within the limit.
  for (int i = 0; secrets.size() < limit - 64; ++i) {
    secrets += "          echo ${{ secrets.S" + std::to_string(i) + " }}\n";
  }
  inputs.push_back({"github-actions", secrets});
  std::string vars = "variables:\n";
  // Half of the space goes to declarations and the other half to reads. A read line is longer than
  // a declaration, so fewer names are read than declared and each lookup finds an existing
  // variable.
  for (int i = 0; vars.size() < limit / 2; ++i) vars += "  v" + std::to_string(i) + ": x\n";
  vars += "steps:\n- script: |\n";
  for (int i = 0; vars.size() < limit - 64; ++i) vars += "    echo $(v" + std::to_string(i) + ")\n";
  inputs.push_back({"azure-devops", vars});
  for (const Case& c : inputs) {
    // std::clock counts processor time used by this process, so waiting for a busy machine does
    // not count against the bound.
    std::clock_t begin = std::clock();
    Result r = Analyze(c.system, c.text);
    double seconds = static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC;
    // Prints only the first 60 characters, enough to identify the input without dumping megabytes
    // into the log.
    EXPECT_LT(seconds, 5.0) << c.text.substr(0, 60);
    // Either outcome is acceptable for such input, but a result must not claim to be valid while
    // carrying errors.
    EXPECT_TRUE(!r.Valid || r.Errors.empty());
  }
}

}  // namespace
}  // namespace vrk::importer

namespace vrk::importer {
namespace {

// Follows checkout, cache and artifact actions through two jobs. The first cache and the artifact
// "app" can be expressed natively; the cache of a home directory path and the download of "other",
// which no job here uploads, are expected to be reported instead.
TEST(ImportYaml, WellKnownActionsBecomeNativeSteps) {
  Result r = Analyze(
      "github-actions",
      "defaults:\n  run:\n    working-directory: web\njobs:\n  build:\n    steps:\n"
      "      - uses: actions/checkout@v4\n"
      "      - uses: actions/cache@v4\n        with:\n          path: |\n            .npm\n"
      "            deps\n          key: npm-${{ hashFiles('package-lock.json') }}\n"
      "          restore-keys: npm-\n"
      "      - uses: actions/cache@v4\n        with: {path: ~/.cargo, key: cargo}\n"
      "      - run: make\n"
      "      - uses: actions/upload-artifact@v4\n        with: {name: app, path: dist/app.txt}\n"
      "  test:\n    needs: build\n    steps:\n"
      "      - uses: actions/download-artifact@v4\n        with: {name: app, path: in}\n"
      "      - uses: actions/download-artifact@v4\n        with: {name: other}\n"
      "      - run: ls in\n");
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  // The multi-line path becomes two list entries, and the single quotes inside hashFiles turn into
  // escaped double quotes because the key is itself a double-quoted scalar.
  const std::string restore =
      "          - name: \"Restore cache\"\n            shell: \"bash\"\n            cache:\n"
      "              action: restore\n"
      "              key: \"npm-${hashFiles(\\\"package-lock.json\\\")}\"\n"
      "              restoreKeys:\n                - \"npm-\"\n"
      "              paths:\n                - \".npm\"\n                - \"deps\"\n";
  // The upload has no command of its own, so the step runs "true", which does nothing and
  // succeeds, and the file hangs on it as an artifact.
  const std::string upload =
      "          - name: \"Upload app\"\n            shell: \"bash\"\n            run: \"true\"\n"
      "            artifacts:\n              - \"dist/app.txt\"\n";
  const std::string save =
      "          - name: \"Save cache\"\n            cache:\n              action: save\n";
  // The download refers to the producing job, not to the artifact's name: "app" was uploaded in
  // build, so from must be "build".
  const std::string download =
      "          - name: \"Download app\"\n            shell: \"bash\"\n"
      "            downloadArtifacts:\n              from: \"build\"\n              to: \"in\"\n";
  for (const std::string& part : {restore, upload, save, download}) {
    EXPECT_NE(r.YAML.find(part), std::string::npos) << part << "\n" << r.YAML;
  }
  // One cache action yields two steps. Saving right after the restore would store the paths before
  // make had run.
  EXPECT_LT(r.YAML.find(upload), r.YAML.find(save));  // the save runs at the end of the job
  std::vector<std::string> codes;
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported}) {
    for (const Diagnostic& d : *list) {
      if (d.Feature == "action") codes.push_back(d.Code + " " + std::to_string(d.SourceLine));
    }
  }
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "github_checkout_omitted 7", "github_cache_converted 8",
                       "github_artifact_converted 18", "github_artifact_converted 23",
                       "github_action_semantics 15", "github_action_semantics 25"}));
}

}  // namespace
}  // namespace vrk::importer

namespace vrk::importer {
namespace {

// minutesTimeout accepts whole minutes from 1 to 43200, which is 30 days, and returns an empty
// string for everything else. The pair 43200 and 43201 marks the upper edge. Leading zeros are
// dropped, so "007" gives "7m", while fractions, signs and expressions are turned down rather than
// rounded or guessed.
TEST(ImportYaml, TimeoutsInWholeMinutesWithinOurLimit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "5m"},  {"007", "7m"}, {"43200", "43200m"}, {"43201", ""}, {"0", ""},
      {"1.5", ""},  {"-1", ""},    {"", ""},            {"${{ inputs.t }}", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(minutesTimeout(in), want) << in;
}

}  // namespace
}  // namespace vrk::importer
