// Reading GitHub and Azure definitions by their YAML structure: layouts that must read the same,
// anchors and aliases found by the YAML library, and the conversion of foreign references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "importer/import.h"

namespace vrk::importer {
namespace {

// The generated steps section of a result (from the first "steps:" line on).
std::string steps(const Result& r) {
  size_t at = r.YAML.find("        steps:\n");
  return at == std::string::npos ? "" : r.YAML.substr(at);
}

TEST(ImportYaml, GitHubLayoutsReadTheSame) {
  const std::string indented =
      "jobs:\n  build:\n    steps:\n      - name: Build\n        run: make all\n"
      "      - run: |\n          make test\n          make check\n";
  const std::vector<std::pair<const char*, std::string>> layouts = {
      {"compact steps at four spaces",
       "jobs:\n  build:\n    steps:\n    - name: Build\n      run: make all\n"
       "    - run: |\n        make test\n        make check\n"},
      {"four spaces per level",
       "jobs:\n    build:\n        steps:\n            - name: Build\n              run: make all\n"
       "            - run: |\n                make test\n                make check\n"},
      {"flow maps and comments everywhere",
       "# ci\njobs: # all jobs\n  build:   # the build\n    steps:\n      - {name: Build, run: make all}"
       "  # one\n      # between\n      - run: |+\n          make test\n          make check\n"},
      {"block scalar with explicit indentation and quoted keys",
       "\"jobs\":\n  'build':\n    \"steps\":\n      - \"name\": 'Build'\n        run: \"make all\"\n"
       "      - run: |2\n          make test\n          make check\n"},
  };
  Result want = Analyze("github-actions", indented);
  ASSERT_TRUE(want.Valid) << ResultJson(want);
  ASSERT_NE(steps(want).find("make check"), std::string::npos);
  for (const auto& [what, text] : layouts) {
    SCOPED_TRACE(what);
    Result r = Analyze("github-actions", text);
    EXPECT_TRUE(r.Valid) << ResultJson(r);
    EXPECT_EQ(steps(r), steps(want));
  }
}

TEST(ImportYaml, AzureLayoutsReadTheSame) {
  const std::string indented =
      "jobs:\n  - job: build\n    steps:\n      - script: make all\n        displayName: Build\n";
  const std::vector<std::pair<const char*, std::string>> layouts = {
      {"compact list", "jobs:\n- job: build\n  steps:\n  - script: make all\n    displayName: Build\n"},
      {"flow items", "jobs: [{job: build, steps: [{script: make all, displayName: Build}]}]\n"},
      {"fields before the script", "jobs:\n  - job: build\n    steps:\n      - displayName: Build\n"
                                   "        script: make all\n"},
  };
  Result want = Analyze("azure-devops", indented);
  ASSERT_TRUE(want.Valid) << ResultJson(want);
  for (const auto& [what, text] : layouts) {
    SCOPED_TRACE(what);
    Result r = Analyze("azure-devops", text);
    EXPECT_TRUE(r.Valid) << ResultJson(r);
    EXPECT_EQ(steps(r), steps(want));
  }
}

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
      {"merge key", "azure-devops",
       "v: &d {a: b}\nw:\n  <<: *d\nsteps:\n  - script: make\n", true},
      {"&& and a glob", "github-actions",
       "jobs:\n  a:\n    steps:\n      - run: make test && echo *\n", false},
      {"cron line and background job", "github-actions",
       "on:\n  schedule:\n    - cron: '0 3 * * 1'\njobs:\n  a:\n    steps:\n"
       "      - run: sleep 1 & wait\n", false},
      {"licence banner", "azure-devops",
       "# /* Copyright (c) A & B */\nsteps:\n  - script: echo '/* x */' && ls *.txt || true\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Analyze(c.system, c.text);
    bool refused = !r.Errors.empty() && r.Errors.front().Code == "yaml_aliases";
    EXPECT_EQ(refused, c.refused) << ResultJson(r);
    if (!c.refused) {
      EXPECT_TRUE(r.Valid) << ResultJson(r);
    }
  }
}

TEST(ImportYaml, JenkinsfilesNeverMeetTheAliasRule) {
  Result r = Analyze("jenkins",
                     "/* Licence: A & B */\npipeline {\n  agent any\n  stages {\n    stage('b') {\n"
                     "      steps {\n        sh 'make && ls *.c'\n      }\n    }\n  }\n}\n");
  for (const Diagnostic& d : r.Errors) EXPECT_NE(d.Code, "yaml_aliases");
}

// The run text a one-step GitHub workflow converts to, or "" when the step was left out.
std::string githubRun(const std::string& run) {
  Result r = Analyze("github-actions", "jobs:\n  a:\n    strategy:\n      matrix:\n        v: [x]\n"
                                       "    steps:\n      - run: \"" + run + "\"\n");
  size_t at = r.YAML.find("            run: ");
  if (at == std::string::npos) return "";
  size_t end = r.YAML.find('\n', at);
  return r.YAML.substr(at + 17, end - at - 17);
}

TEST(ImportYaml, GitHubExpressionsAndShellReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo ${{ matrix.v }}", "\"echo ${matrix.v}\""},
      {"echo ${{ env.NAME }}", "\"echo ${NAME}\""},
      {"echo ${{ secrets.TOKEN }}", "\"echo ${params.TOKEN}\""},
      {"echo ${{ inputs.level }}", "\"echo ${params.level}\""},
      {"cd ${{ github.workspace }}", "\"cd ${VRK_PROJECT_DIR}\""},
      {"echo ${{ github.sha }}", "\"echo \\\"$(git rev-parse HEAD)\\\"\""},
      {"echo '${{ runner.temp }}'", "\"echo ''\\\"${TMPDIR:-/tmp}\\\"''\""},
      {"echo ${{ runner.os }}", "\"echo Linux\""},
      {"echo ${{ steps.x.outputs.y }}", ""},
      {"echo ${{ github.event.pull_request.number }}", ""},
      // Shell references our dialect would otherwise substitute.
      {"echo ${HOME}", "\"echo $HOME\""},
      {"echo ${HOME}x", "\"echo ${HOME#}x\""},
      {"echo '${HOME}'", "\"echo '$''{HOME}'\""},
      {"echo ${HOME:-/}", "\"echo ${HOME:-/}\""},
  };
  for (const auto& [run, want] : cases) {
    SCOPED_TRACE(run);
    EXPECT_EQ(githubRun(run), want);
  }
}

TEST(ImportYaml, AzureMacros) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo $(configuration)", "\"echo ${CONFIGURATION}\""},
      {"echo $(Build.SourcesDirectory)", "\"echo ${VRK_PROJECT_DIR}\""},
      {"echo $(pwd) $(nproc)", "\"echo $(pwd) $(nproc)\""},
      {"echo $(Build.Reason)", ""},
      {"echo ${{ parameters.x }}", ""},
  };
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(script);
    Result r = Analyze("azure-devops", "variables:\n  configuration: Release\nsteps:\n  - script: \"" +
                                           script + "\"\n");
    size_t at = r.YAML.find("            run: ");
    std::string got;
    if (at != std::string::npos) got = r.YAML.substr(at + 17, r.YAML.find('\n', at) - at - 17);
    EXPECT_EQ(got, want) << ResultJson(r);
  }
}

}  // namespace
}  // namespace vrk::importer
