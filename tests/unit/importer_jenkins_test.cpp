// Jenkins reader: a declarative pipeline checked end to end, the brace scanners, one table per
// reader rule and the inputs a Groovy scanner must survive without slowing down.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "importer/import.h"
#include "importer/jenkins.h"

namespace vrk::importer {
namespace {

constexpr std::string_view kFixture = R"groovy(@Library('ci-helpers') _

pipeline {
    agent { label 'linux' }
    tools {
        jdk 'temurin-17'
    }
    environment {
        APP_NAME = 'inventory'
        REGISTRY = "registry.example.test"
        TOKEN = credentials('registry-token')
    }
    stages {
        stage('Build') {
            steps {
                sh 'make build'
                sh '''
                    ./gradlew assemble
                '''
            }
        }
        stage('Checks') {
            parallel {
                stage('Unit Tests') {
                    steps {
                        sh "make test V=1"
                    }
                }
                stage('Lint') {
                    steps {
                        sh 'make lint'
                    }
                }
            }
        }
        stage('Deploy') {
            when { branch 'main' }
            environment {
                APP_NAME = 'inventory-prod'
            }
            steps {
                input message: 'Ship it?'
                sh './deploy.sh'
            }
        }
    }
    post {
        always {
            sh 'make clean'
        }
    }
}
)groovy";

// Compared character for character, so key order, indentation and the lack of a final line feed
// all count. Lines follow different anchors: both environment entries carry 8, where the block
// opens, not 9 and 10 where the names stand; parallel and input carry the line of their stage, 22
// and 36; credentials carries its own line, 11. Converted steps have no line, so the field is
// absent there. The five steps are two in Build, two in Checks and one in Deploy; the sh in post
// is not counted.
constexpr std::string_view kFixtureJson = R"json({
  "sourceSystem": "jenkins",
  "yaml": "schema: mirvek/v1\nenv:\n  APP_NAME: \"inventory\"\n  REGISTRY: \"registry.example.test\"\nstages:\n  - name: \"Build\"\n    jobs:\n      - name: \"Build-job\"\n        steps:\n          - name: Migrated step\n            shell: \"sh\"\n            run: \"make build\"\n          - name: Migrated step\n            shell: \"sh\"\n            run: |\n              ./gradlew assemble\n  - name: \"Checks\"\n    jobs:\n      - name: \"Unit-Tests\"\n        steps:\n          - name: Migrated step\n            shell: \"sh\"\n            run: \"make test V=1\"\n      - name: \"Lint\"\n        steps:\n          - name: Migrated step\n            shell: \"sh\"\n            run: \"make lint\"\n  - name: \"Deploy\"\n    jobs:\n      - name: \"Deploy-job\"\n        steps:\n          - name: Migrated step\n            shell: \"sh\"\n            run: \"./deploy.sh\"\n",
  "valid": true,
  "summary": {
    "stages": 3,
    "jobs": 4,
    "steps": 5,
    "dependencies": 0,
    "variables": 2
  },
  "converted": [
    {
      "severity": "info",
      "code": "jenkins_literal_environment",
      "feature": "environment",
      "message": "Literal Jenkins environment variable APP_NAME was mapped to Mirvek env.",
      "sourceLine": 8
    },
    {
      "severity": "info",
      "code": "jenkins_literal_environment",
      "feature": "environment",
      "message": "Literal Jenkins environment variable REGISTRY was mapped to Mirvek env.",
      "sourceLine": 8
    },
    {
      "severity": "info",
      "code": "jenkins_step",
      "feature": "step",
      "message": "Jenkins sh step converted."
    },
    {
      "severity": "info",
      "code": "jenkins_step",
      "feature": "step",
      "message": "Jenkins sh step converted."
    },
    {
      "severity": "info",
      "code": "jenkins_step",
      "feature": "step",
      "message": "Jenkins sh step converted."
    },
    {
      "severity": "info",
      "code": "jenkins_step",
      "feature": "step",
      "message": "Jenkins sh step converted."
    },
    {
      "severity": "info",
      "code": "jenkins_step",
      "feature": "step",
      "message": "Jenkins sh step converted."
    }
  ],
  "warnings": [
    {
      "severity": "warning",
      "code": "jenkins_parallel",
      "feature": "parallel",
      "message": "Parallel child stages were converted to independent jobs in stage \"Checks\".",
      "sourceLine": 22
    },
    {
      "severity": "warning",
      "code": "jenkins_when_condition",
      "feature": "when",
      "message": "Stage \"Deploy\" runs in Jenkins only when branch 'main'; the condition was not carried over and its steps always run.",
      "sourceLine": 37
    },
    {
      "severity": "warning",
      "code": "jenkins_input_removed",
      "feature": "input",
      "message": "Manual approval in stage \"Deploy\" was omitted; approval protection was removed.",
      "sourceLine": 36
    }
  ],
  "unsupported": [
    {
      "severity": "unsupported",
      "code": "jenkins_shared_library",
      "feature": "shared library",
      "message": "Jenkins shared libraries are unsupported.",
      "sourceLine": 1
    },
    {
      "severity": "unsupported",
      "code": "jenkins_credentials",
      "feature": "credentials",
      "message": "Jenkins credentials is unsupported and was omitted.",
      "sourceLine": 11
    },
    {
      "severity": "unsupported",
      "code": "jenkins_post",
      "feature": "post",
      "message": "Jenkins post is unsupported and was omitted.",
      "sourceLine": 47
    },
    {
      "severity": "unsupported",
      "code": "jenkins_when",
      "feature": "when",
      "message": "Jenkins when is unsupported and was omitted.",
      "sourceLine": 37
    },
    {
      "severity": "unsupported",
      "code": "jenkins_tools",
      "feature": "tools",
      "message": "Jenkins tools is unsupported and was omitted.",
      "sourceLine": 5
    },
    {
      "severity": "unsupported",
      "code": "jenkins_agent",
      "feature": "agent",
      "message": "Jenkins agent is unsupported and was omitted.",
      "sourceLine": 4
    },
    {
      "severity": "unsupported",
      "code": "jenkins_environment_conflict",
      "feature": "environment",
      "message": "Conflicting values for Jenkins environment variable APP_NAME require manual mapping.",
      "sourceLine": 38
    },
    {
      "severity": "unsupported",
      "code": "jenkins_step_omitted",
      "feature": "step",
      "message": "Jenkins sh step was omitted: it is in the pipeline's post section, which has no counterpart here.",
      "sourceLine": 49
    }
  ],
  "errors": []
})json";

// Flattens a result to one string per diagnostic, so a test can compare the whole outcome at once
// and an unexpected diagnostic fails it just as a lacking one does. Messages are left out; tests
// look those up through find.
std::vector<std::string> codes(const Result& r) {
  std::vector<std::string> out;
  // This fixed order of lists means expected vectors are grouped by severity and not sorted by
  // source line. The braces hold pointers, so the lists are not copied.
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported, &r.Errors}) {
    for (const Diagnostic& d : *list) {
      // A diagnostic without a line shows up as 0, for example "info jenkins_step step 0",
      // although ResultJson leaves sourceLine out for it.
      out.push_back(d.Severity + " " + d.Code + " " + d.Feature + " " +
                    std::to_string(d.SourceLine));
    }
  }
  return out;
}

// Gives the first diagnostic with this code, searching the lists in the same order as codes; with
// several of one code the later ones are not reachable this way. The pointer leads into r, so r
// must outlive its use, and it is null when no list has the code.
const Diagnostic* find(const Result& r, std::string_view code) {
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported, &r.Errors}) {
    for (const Diagnostic& d : *list) {
      if (d.Code == code) return &d;
    }
  }
  return nullptr;
}

Result jenkins(std::string_view text) { return Analyze("jenkins", text); }

std::string declarative(std::string_view stages) {
  return "pipeline {\n  agent any\n  stages {\n" + std::string(stages) + "\n  }\n}\n";
}

// Covers wording, order, line numbers and YAML in one comparison, so a change to any message must
// be carried into kFixtureJson. The result stays valid although it has eight unsupported entries:
// those describe losses, and only the errors list is empty here.
TEST(ImporterJenkins, DeclarativeFixtureGivesTheFullResult) {
  Result r = jenkins(kFixture);
  EXPECT_EQ(ResultJson(r), kFixtureJson);
  EXPECT_TRUE(r.Valid);
}

// Each case gives the offset of an opening brace and the offset expected for its partner. In "{ {
// } }" the outer brace at 0 pairs with 6 and the inner one at 2 with 4. Text that never closes
// yields its last offset, so "{ { }" gives 4, which is really the inner brace's partner: the
// returned number alone does not tell closed from unclosed.
TEST(ImporterJenkins, MatchingBrace) {
  struct Case {
    std::string_view text;
    size_t open, want;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", 0, 1},
           {"{ { } }", 0, 6},
           {"{ { } }", 2, 4},
           {"{ '}' }", 0, 6},
           {"{ \"}\" }", 0, 6},
           {"{ \"\\\"}\" }", 0, 8},    // escaped quote inside the string
           {"{ 'it\"s' }", 0, 9},      // the other quote does not close
           {"{ // don't }\n}", 0, 13},  // a line comment hides its brace and apostrophe
           {"{ /* } ' */ }", 0, 12},
           {"{ '''a } ' b''' }", 0, 16},
           {"{ \"${x.collect { \"}\" }}\" }", 0, 25},  // a string inside an interpolation
           {"{ { }", 0, 4},            // unclosed: the last offset
           {"{ 'open }", 0, 8},
           {"x", 0, 0},
       }) {
    EXPECT_EQ(matchingBrace(c.text, c.open), c.want) << c.text;
  }
}

// Checks which occurrences count as a block and where each one starts. namedBlocks matches whole
// words, so myenvironment is passed over and two blocks remain out of three lookalikes;
// directStages keeps just the stages at the outermost level of the text it is given.
TEST(ImporterJenkins, NamedBlocksAndStages) {
  std::string_view text = "environment {A}\nmyenvironment {B}\nenvironment\n\t{ C { } }";
  // The second block has its brace on the line after its keyword, which shows that whitespace
  // between them may include a line feed.
  std::vector<groovyBlock> blocks = namedBlocks(text, "environment");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].body, "A");
  EXPECT_EQ(blocks[0].start, 0u);
  EXPECT_EQ(blocks[1].body, " C { } ");
  EXPECT_EQ(lineAt(text, blocks[1].start), 3);
  // An offset far past the end is held to the text, giving the last line, 4, and not a read beyond
  // it.
  EXPECT_EQ(lineAt(text, 10000), 4);

  // A block inside the one taken before it is part of that body already.
  std::vector<groovyBlock> nested = namedBlocks("environment { environment { X } }", "environment");
  // The search goes on after the end of a block it has taken, so the inner environment is not
  // listed a second time.
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].body, " environment { X } ");

  // Seven stage calls stand outside or inside other things, and three are expected. Nested lies in
  // the body of "B c", Deep lies in a steps block, the empty name is dropped, and the one inside
  // the quoted line is string content. The last has no closing brace and is still returned.
  std::string_view stages =
      "stage('A') { steps { sh 'a' } }\n"
      "stage ( \"B c\" ) {\n stage('Nested') { } }\n"
      "steps { stage('Deep') { } }\n"
      "stage('') { }\n"
      "'stage(\"Quoted\") { }'\n"
      "stage('Open') { ";
  std::vector<groovyBlock> found = directStages(stages);
  // The size is asserted before the indexing below, since a shorter vector would be read out of
  // bounds.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "A");
  EXPECT_EQ(found[0].body, " steps { sh 'a' } ");
  EXPECT_EQ(found[1].name, "B c");
  EXPECT_EQ(found[1].body, "\n stage('Nested') { } ");
  EXPECT_EQ(found[2].name, "Open");
  // rfind supplies the expected offset from the text itself, so editing the stages above does not
  // require recounting it.
  EXPECT_EQ(found[2].start, stages.rfind("stage('Open')"));
}

TEST(ImporterJenkins, ScriptedPipelineIsRefused) {
  Result r = jenkins("@Library('helpers') _\nnode {\n  stage('Build') { sh 'make' }\n}\n");
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Summary.Stages, 0);
  EXPECT_EQ(codes(r), (std::vector<std::string>{
                          "unsupported jenkins_shared_library shared library 1",
                          "error jenkins_scripted pipeline 0",
                      }));
  EXPECT_EQ(find(r, "jenkins_scripted")->Message,
            "Scripted Pipeline automatic conversion is unavailable.");
}

TEST(ImporterJenkins, UnsupportedDirectivesAreReportedOnce) {
  struct Case {
    std::string_view snippet;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"agent any", {}},
      {"agent { docker 'x' }", {"unsupported jenkins_agent agent 1"}},
      {"options { timeout(time: 1) }\noptions{ retry(2) }", {"unsupported jenkins_options options 1"}},
      {"withCredentials([string(credentialsId: 'x')]) { }",
       {"unsupported jenkins_withcredentials withCredentials 1"}},
      {"triggers { cron('H 4 * * 1-5') }\nparameters { string(name: 'X') }",
       {"unsupported jenkins_parameters parameters 2", "unsupported jenkins_triggers triggers 1"}},
      {"matrix { axes { } }\nscript { echo 'x' }",
       {"unsupported jenkins_script script 2", "unsupported jenkins_matrix matrix 1"}},
      {"postman {}\nwhenever()\nmytools {}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    Result r = jenkins(std::string(c.snippet) + "\n" +
                       declarative("stage('A') { steps { sh 'make' } }"));
    // Just the unsupported list is gathered, because the working sh step adds a converted entry in
    // each case.
    std::vector<std::string> got;
    for (const Diagnostic& d : r.Unsupported) {
      got.push_back(d.Severity + " " + d.Code + " " + d.Feature + " " + std::to_string(d.SourceLine));
    }
    EXPECT_EQ(got, c.want);
  }
  // The temporary result lives until the whole comparison has been evaluated, so the pointer from
  // find is still good when Message is read.
  EXPECT_EQ(find(jenkins("tools { jdk 'x' }\n" + declarative("stage('A') { steps { sh 'a' } }")),
                 "jenkins_tools")
                ->Message,
            "Jenkins tools is unsupported and was omitted.");
}

// Covers each kind of value an environment block can hold, then the same names set again inside a
// stage. The target has one env map for the pipeline, so a repeated name either agrees with the
// value already taken or becomes a conflict.
TEST(ImporterJenkins, EnvironmentLiterals) {
  Result r = jenkins(
      "pipeline {\n"
      "  environment {\n"
      "    FOO = 'x'\n"
      "    BAR = \"double ${NOT_EXPANDED}\"\n"
      "    EMPTY_SINGLE = ''\n"
      "    SECRET = credentials('id')\n"
      "    PLAIN = unquoted\n"
      "    COMMENTED = 'v' // note\n"
      "  }\n"
      "  stages {\n"
      "    stage('A') {\n"
      "      environment { FOO = 'y' }\n"
      "      environment {\n"
      "        BAR = \"double ${NOT_EXPANDED}\"\n"
      "      }\n"
      "      steps { sh 'make' }\n"
      "    }\n"
      "  }\n"
      "}\n");
  EXPECT_EQ(codes(r), (std::vector<std::string>{
                          "info jenkins_literal_environment environment 2",
                          "info jenkins_literal_environment environment 2",
                          "info jenkins_literal_environment environment 2",
                          "info jenkins_literal_environment environment 2",
                          "info jenkins_literal_environment environment 13",
                          "info jenkins_step step 0",
                          "unsupported jenkins_credentials credentials 6",
                          "unsupported jenkins_environment_expression environment 7",
                          "unsupported jenkins_environment_conflict environment 12",
                      }));
  // The text before "stages:" is the env map. Names are sorted, not kept in source order, FOO
  // keeps its first value "x", the trailing comment after 'v' is gone, and ${NOT_EXPANDED} is
  // carried over as written.
  EXPECT_EQ(r.YAML.substr(0, r.YAML.find("stages:")),
            "schema: mirvek/v1\n"
            "env:\n"
            "  BAR: \"double ${NOT_EXPANDED}\"\n"
            "  COMMENTED: \"v\"\n"
            "  EMPTY_SINGLE: \"\"\n"
            "  FOO: \"x\"\n");
  // Distinct names are counted, not conversions: five literals were converted, but BAR occurs
  // twice among them.
  EXPECT_EQ(r.Summary.Variables, 4);
  EXPECT_EQ(find(r, "jenkins_environment_conflict")->Message,
            "Conflicting values for Jenkins environment variable FOO require manual mapping.");
  EXPECT_EQ(r.Converted[0].Message, "Literal Jenkins environment variable FOO was mapped to Mirvek env.");
}

// Runs step bodies through the whole reader and compares the YAML of the resulting steps, so
// Groovy decoding, shell choice, folder handling and YAML quoting are tested together.
TEST(ImporterJenkins, StepCalls) {
  struct Case {
    std::string_view steps;
    std::string_view wantSteps;  // the emitted steps of the one job
  };
  // Mind the layers of escaping: in the printf case the Groovy text has two backslashes before t,
  // Groovy decodes them to one, and YAML quoting writes two again. A call that is not a plain
  // literal, such as sh VAR, yields no step, nor does fish, whose name merely ends in sh. Nested
  // dir calls join as web/app, and a #!/bin/bash first line changes the shell to bash. ${USER}_y
  // becomes ${USER#}_y because dropping the braces would name USER_y; removing an empty prefix
  // leaves the value the same.
  const std::vector<Case> cases = {
      {"sh 'make'\nbat \"build.cmd\"\npowershell 'Get-Date'",
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"make\"\n"
       "          - name: Migrated step\n            shell: \"cmd\"\n            run: \"build.cmd\"\n"
       "          - name: Migrated step\n            shell: \"powershell\"\n            run: \"Get-Date\"\n"},
      {"sh \"printf 'a\\\\tb\\\\n'\"",
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"printf 'a\\\\tb\\\\n'\"\n"},
      {"sh \"echo \\\"hi\\\"\"",
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"echo \\\"hi\\\"\"\n"},
      {"sh 'it\\'s'",  // Groovy decodes the escape: the shell sees it's
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"it's\"\n"},
      {"sh(script: 'one')\nsh script: 'two', label: 'Named'\nsh VAR\nfish 'x'\nsh('three')",
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"one\"\n"
       "          - name: \"Named\"\n            shell: \"sh\"\n            run: \"two\"\n"
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"three\"\n"},
      // Dedented and kept whole; Groovy reads "\\" as one backslash (a lone one before a line
      // feed would join the lines).
      {"sh '''\n    make \\\\\n      all\n    echo done\n  '''\nsh 'after'",
       "          - name: Migrated step\n            shell: \"sh\"\n            run: |\n"
       "              make \\\n                all\n              echo done\n"
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"after\"\n"},
      {"sh \"\"\"\n  echo ${env.GREETING} $params.WHO \\${HOME}\n\"\"\".stripIndent()",
       "          - name: Migrated step\n            shell: \"sh\"\n"
       "            run: |\n              echo $GREETING $WHO $HOME\n"},
      {"sh 'echo ${HOME}/x ${USER}_y'\npwsh 'Get-Date'",  // ours would take ${HOME}: escaped
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"echo $HOME/x ${USER#}_y\"\n"
       "          - name: Migrated step\n            shell: \"pwsh\"\n            run: \"Get-Date\"\n"},
      {"dir('web') {\n  sh 'npm ci'\n  dir('app') { sh 'npm test' }\n}\nsh '#!/bin/bash\\nset -o pipefail'",
       "          - name: Migrated step\n            shell: \"sh\"\n            workingDir: \"web\"\n"
       "            run: \"npm ci\"\n"
       "          - name: Migrated step\n            shell: \"sh\"\n            workingDir: \"web/app\"\n"
       "            run: \"npm test\"\n"
       "          - name: Migrated step\n            shell: \"bash\"\n            run: |\n"
       "              #!/bin/bash\n              set -o pipefail\n"},
      {"// sh 'commented'\n/* sh 'also commented' */\necho 'sh \\'in a string\\''\nsh 'real' // sh 'tail'",
       "          - name: Migrated step\n            shell: \"sh\"\n            run: \"real\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Result r = jenkins(declarative("stage('A') { steps {\n" + std::string(c.steps) + "\n} }"));
    // Eight spaces, "steps:" and a line feed make 15 characters, which is the amount skipped
    // below.
    size_t at = r.YAML.find("        steps:\n");
    // Must stop the case here: npos + 15 wraps round to 14, and the comparison would then run on
    // unrelated text from the head of the YAML.
    ASSERT_NE(at, std::string::npos) << ResultJson(r);
    // Compares up to the end of the YAML, which works because there is one job and its steps come
    // last; anything emitted after them would fail the case.
    EXPECT_EQ(r.YAML.substr(at + 15), c.wantSteps);
  }
  // The message names the Jenkins call, bat, while the YAML above names the shell it maps to, cmd.
  Result bat = jenkins(declarative("stage('A') { steps { bat 'x' } }"));
  EXPECT_EQ(find(bat, "jenkins_step")->Message, "Jenkins bat step converted.");
}

TEST(ImporterJenkins, StagesParallelAndInput) {
  Result r = jenkins(declarative(
      "    stage('Unit Tests') {\n"
      "      steps { sh 'make test' }\n"
      "      post { always { sh 'cleanup' } }\n"
      "    }\n"
      "    stage('Fan out') {\n"
      "      parallel {\n"
      "        stage('A') { steps { sh 'a' } }\n"
      "        stage(\"B\") { steps { sh 'b' } }\n"
      "      }\n"
      "    }\n"
      "    stage('Approve') {\n"
      "      input { message 'Deploy?' }\n"
      "    }\n"
      "    stage('Ship') {\n"
      "      steps {\n"
      "        input message: 'Ship?'\n"
      "        sh './ship'\n"
      "      }\n"
      "    }\n"
      "    stage('Empty fan') { parallel { } }"));
  // Spaces in names become hyphens. An ordinary stage gets one job named after it with "-job"
  // added, while parallel children become jobs under their own names. The always step in post is
  // appended to its stage's steps. Approve and Empty fan have nothing to run and do not appear.
  EXPECT_EQ(r.YAML,
            "schema: mirvek/v1\n"
            "stages:\n"
            "  - name: \"Unit-Tests\"\n"
            "    jobs:\n"
            "      - name: \"Unit-Tests-job\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            shell: \"sh\"\n"
            "            run: \"make test\"\n"
            "          - name: Migrated step\n"
            "            shell: \"sh\"\n"
            "            run: \"cleanup\"\n"
            "  - name: \"Fan-out\"\n"
            "    jobs:\n"
            "      - name: \"A\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            shell: \"sh\"\n"
            "            run: \"a\"\n"
            "      - name: \"B\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            shell: \"sh\"\n"
            "            run: \"b\"\n"
            "  - name: \"Ship\"\n"
            "    jobs:\n"
            "      - name: \"Ship-job\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            shell: \"sh\"\n"
            "            run: \"./ship\"\n");
  // Step entries are dropped so that the list shows the structural diagnostics alone. The test is
  // for a substring, so jenkins_step_omitted would be filtered out too.
  std::vector<std::string> own;
  for (const std::string& code : codes(r)) {
    if (code.find("jenkins_step") == std::string::npos) own.push_back(code);
  }
  EXPECT_EQ(own, (std::vector<std::string>{
                     "warning jenkins_parallel parallel 8",
                     "warning jenkins_input_removed input 17",
                     "warning jenkins_parallel parallel 23",
                     "unsupported jenkins_post post 6",
                     "unsupported jenkins_input_stage input 14",
                     "unsupported empty_job_omitted job 0",
                     "unsupported empty_stage_omitted stage 0",
                     "unsupported empty_stage_omitted stage 0",
                 }));
  // Two parallel warnings exist, and find returns the earlier one, for Fan out; the message uses
  // the hyphenated name from the YAML.
  EXPECT_EQ(find(r, "jenkins_parallel")->Message,
            "Parallel child stages were converted to independent jobs in stage \"Fan-out\".");
  EXPECT_EQ(find(r, "jenkins_input_removed")->Message,
            "Manual approval in stage \"Ship\" was omitted; approval protection was removed.");
  // Approve holds nothing but its approval, so the stage vanishes and the entry is unsupported; in
  // Ship a step remains to be emitted, and the loss of the approval is a warning.
  EXPECT_EQ(find(r, "jenkins_input_stage")->Message,
            "Manual approval stage \"Approve\" was omitted because Mirvek has no native approval "
            "gate yet. Review the pipeline ordering before running.");
}

// Two OS values times three JDK values give six combinations. The exclude drops those where OS is
// mac and JDK is not 17, that is mac-8 and mac-11, leaving four. The stage Odd takes its values
// from an expression, so it cannot be expanded.
TEST(ImporterJenkins, MatrixAxesBecomeVariants) {
  Result r = jenkins(declarative(
      "    stage('Build') {\n"
      "      matrix {\n"
      "        axes {\n"
      "          axis { name 'OS'\n values 'linux', 'mac' }\n"
      "          axis {\n            name 'JDK'\n            values '8', '11',\n"
      "                   '17'\n          }\n"
      "        }\n"
      "        excludes {\n"
      "          exclude { axis { name 'OS'; values 'mac' }\n axis { name 'JDK'; notValues '17' } }\n"
      "        }\n"
      "        stages { stage('Test') { steps { sh \"make OS=${OS} JDK=$JDK\" } } }\n"
      "      }\n"
      "    }\n"
      "    stage('Odd') {\n"
      "      matrix { axes { axis { name 'V'; values params.VERSIONS } }\n"
      "        stages { stage('x') { steps { sh 'x' } } } }\n"
      "    }"));
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  // Pins the variant order and the naming: values are joined with a hyphen in the order the axes
  // are declared, and the last axis changes fastest, so linux-8 is followed by linux-11. Each axis
  // is also set as a job variable, which is what lets the plain $OS in the command below work.
  EXPECT_NE(r.YAML.find("      - name: \"Build-job\"\n        env:\n          OS: \"${matrix.OS}\"\n"
                        "          JDK: \"${matrix.JDK}\"\n        strategy:\n          matrix:\n"
                        "            linux-8:\n              OS: \"linux\"\n              JDK: \"8\"\n"
                        "            linux-11:\n"),
            std::string::npos)
      << r.YAML;
  // mac with 8 and 11 are excluded; mac-17 stays.
  EXPECT_NE(r.YAML.find("            linux-17:\n"), std::string::npos) << r.YAML;
  EXPECT_NE(r.YAML.find("            mac-17:\n"), std::string::npos) << r.YAML;
  EXPECT_EQ(r.YAML.find("mac-8"), std::string::npos) << r.YAML;
  EXPECT_EQ(r.YAML.find("mac-11"), std::string::npos) << r.YAML;
  EXPECT_NE(r.YAML.find("run: \"make OS=$OS JDK=$JDK\""), std::string::npos) << r.YAML;
  std::vector<std::string> matrix;
  for (const auto* list : {&r.Converted, &r.Unsupported}) {
    for (const Diagnostic& d : *list) {
      if (d.Code.starts_with("jenkins_matrix")) {
        matrix.push_back(std::to_string(d.SourceLine) + " " + d.Message + " " + d.SuggestedAction);
      }
    }
  }
  EXPECT_EQ(matrix, (std::vector<std::string>{
                        "5 Matrix axes OS, JDK expanded to 4 variants; each axis is an environment "
                        "variable of the job. ",
                        "23 Jenkins matrix is unsupported and was omitted. The axes were not "
                        "expanded: an axis is not a plain name with literal values; the steps run "
                        "once."}));
}

// One text has no stages block, the other has a stages block with steps directly inside and no
// stage; both must end in the same error and not in an empty but valid pipeline.
TEST(ImporterJenkins, NoStagesIsMalformed) {
  for (std::string_view text : {"pipeline {\n  agent any\n}\n",
                                "pipeline {\n  stages {\n    steps { sh 'make' }\n  }\n}\n"}) {
    Result r = jenkins(text);
    EXPECT_FALSE(r.Valid);
    const Diagnostic* d = find(r, "jenkins_malformed");
    ASSERT_NE(d, nullptr) << text;
    EXPECT_EQ(d->Message, "No supported Declarative stages were found.");
    EXPECT_EQ(d->Feature, "pipeline");
  }
}

// The verdict matters less than getting one: odd bytes inside otherwise balanced Groovy stay
// valid, while unbalanced strings or braces are refused with at least one error.
TEST(ImporterJenkins, HostileInputGivesDiagnostics) {
  // The NUL is added through a counted string, because one written inside a literal would end the
  // text there when the literal is converted.
  std::string nul = declarative("stage('A') { steps { sh 'a" + std::string(1, '\0') + "b' } }");
  struct Case {
    std::string name, text;
    bool valid;
  };
  // The binary case passes its length, 16, for the same reason, and its literal is split after
  // \x7f because the following E would otherwise be read as a further hex digit. Deep nesting uses
  // 100,000 braces on each side, enough to exhaust the stack of a reader that recurses for each
  // brace. The crlf case is fetched by position further down.
  const std::vector<Case> cases = {
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe{{{'", 16), false},
      {"nul byte in a command", nul, true},
      {"invalid utf-8", declarative("stage('caf\xc3') { steps { sh 'echo \xff' } }"), true},
      {"crlf", "pipeline {\r\n  environment {\r\n    A = 'b'\r\n  }\r\n  stages {\r\n"
               "    stage('A') {\r\n      steps { sh 'make' }\r\n    }\r\n  }\r\n}\r\n", true},
      {"tabs", "pipeline\t{\n\tstages\t{\n\t\tstage('A')\t{\n\t\t\tsh\t'make'\n\t\t}\n\t}\n}\n", true},
      {"unterminated string", declarative("stage('A') { steps { sh 'make } }"), false},
      // Unbalanced braces are not Groovy: reported, whatever could be read.
      {"unterminated block", "pipeline {\n  stages {\n    stage('A') {\n      sh 'make'\n", false},
      {"deep nesting", "pipeline {\n stages {\n stage('A') {\n" + std::string(100000, '{') +
                           " sh 'x' " + std::string(100000, '}') + "\n}\n}\n}\n", true},
      {"stray closing braces", "pipeline {\n}}}}} stages { stage('A') { sh 'x' } }", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = jenkins(c.text);
    EXPECT_EQ(r.Valid, c.valid) << ResultJson(r);
    // An invalid result must explain itself, so a refusal without an entry in the errors list also
    // fails.
    if (!c.valid) {
      EXPECT_FALSE(r.Errors.empty());
    }
  }
  // Index 3 is the crlf case; a case inserted ahead of it would silently make these checks look at
  // another text.
  Result crlf = jenkins(cases[3].text);
  EXPECT_EQ(crlf.YAML.find('\r'), std::string::npos) << crlf.YAML;
  EXPECT_EQ(crlf.Summary.Variables, 1);
}

// Each input repeats a small unit up to about 2 MiB, so work that is repeated per unit over the
// rest of the text shows up as time.
TEST(ImporterJenkins, LargeAdversarialInputsStayLinear) {
  const size_t limit = 2u << 20;
  auto fill = [&](std::string_view head, std::string_view unit) {
    // Units are added whole and only while they fit, so the result stays within the limit and no
    // unit is cut in the middle.
    std::string s(head);
    while (s.size() + unit.size() <= limit) s += unit;
    return s;
  };
  // Most of these texts leave their blocks or strings open, so a scan for the closing mark runs to
  // the end; doing that anew for each unit would be quadratic. The last two aim at folder paths: a
  // 4000-character folder around some 104,000 steps would mean about 400 MB if the path were
  // copied into each, and "dir('d') {" nests about 209,000 folders deep, so joining the path at
  // each level would also grow quadratically.
  const std::vector<std::string> inputs = {
      fill("pipeline {\n", "environment{"),
      fill("pipeline {\n", "environment{A='x'\n"),
      fill("pipeline {\nstages {\n", "stage('a\"){ '"),
      fill("pipeline {\nstages {\n", "stage('a') {"),
      fill("pipeline {\nstages {\nstage('a') {\n", "parallel{stage('b'){"),
      fill("pipeline {\nstages {\nstage('a') {\n", "sh 'x\\"),
      fill("pipeline {\nstages {\nstage('a') {\n", "sh \"\\'"),
      fill("pipeline {\n", "'{\\''"),
      fill("pipeline {\n", "stage(' "),
      // Groovy strings, comments and blocks the tokenizer must walk once.
      fill("pipeline {\nstages {\nstage('a') {\nsteps {\nsh \"", "${\"${"),
      fill("pipeline {\n", "/*"),
      fill("pipeline {\nstages {\nstage('a') {\nsteps {\n", "sh '''x'''\n"),
      fill("pipeline {\nstages {\nstage('a') {\nsteps {\n", "dir('d') {\nsh 'x'\n"),
      fill("pipeline {\nstages {\nstage('a') {\n", "script { if (x) { sh \"${env.A}\"\n"),
      fill("pipeline {\nenvironment {\n", "A = \"${env.B}\"\n"),
      fill("pipeline {\nstages {\n", "stage('a') { when { branch 'x' } steps { sh 'y' } }\n"),
      fill("pipeline {\nstages {\nstage('a') {\n", "environment{x{"),
      fill("pipeline {\nstages {\nstage('a') {\nsteps {\nf(", "{sh 'x'},"),
      fill("pipeline {\nstages {\nstage('a') {\nsteps {\ndir('" + std::string(4000, 'd') + "') {\n",
           "dir('e') { sh 'x' }\n"),
      fill("pipeline {\nstages {\nstage('a') {\nsteps {\n", "dir('d') {"),
  };
  // A quadratic walk of 2 MiB takes minutes; a linear one well under a second, and a few seconds
  // in the unoptimised build with address checks on every access.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kLinearBound = 15.0;
#else
  // The bound applies to each input separately, not to the list as a whole.
  constexpr double kLinearBound = 5.0;
#endif
  for (const std::string& text : inputs) {
    // Processor time, not wall time: the machine running the tests may be busy.
    std::clock_t begin = std::clock();
    Result r = jenkins(text);
    // The cast comes before the division because clock_t may be an integer type, and fractions of
    // a second would be lost.
    double seconds = static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC;
    // Prints just the first 60 characters to identify the input, as the full text is 2 MiB.
    EXPECT_LT(seconds, kLinearBound) << text.substr(0, 60);
    // Validity differs between these inputs, so the check asks only that a result is valid or says
    // why not; warnings alone do not satisfy it.
    EXPECT_TRUE(r.Valid || !r.Errors.empty() || !r.Unsupported.empty());
  }
}

}  // namespace
}  // namespace vrk::importer
