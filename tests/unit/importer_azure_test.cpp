// Azure Pipelines reader: a realistic multi-stage definition checked end to end, then one table
// per reader rule and the inputs a line scanner must survive.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "importer/azure.h"
#include "importer/import.h"

namespace vrk::importer {
namespace {

constexpr std::string_view kFixture = R"yaml(# Build, test and ship the inventory service.
trigger:
  branches:
    include: [main]
pr: none

variables:
- {name: buildConfiguration, value: Release}
- group: shared-secrets

stages:
- stage: Build
  displayName: Build and unit test
  jobs:
  - job: compile
    displayName: Compile
    pool:
      vmImage: ubuntu-latest
    steps:
    - task: UseDotNet@2
      inputs:
        version: 8.x
    - script: dotnet build --configuration $(buildConfiguration)
      displayName: 'dotnet build # release'
    - bash: |
        set -eu
        dotnet test --no-build

        echo "done"
      displayName: Unit tests
      workingDirectory: src/Inventory
    - task: PublishBuildArtifacts@1
      inputs:
        pathToPublish: out
  - job: lint
    dependsOn: compile
    steps:
    - task: Bash@3
      displayName: Lint sources
      inputs:
        targetType: inline
        script: |
          ./scripts/lint.sh --strict
    - template: templates/security-scan.yml
      parameters:
        severity: high

- stage: Deploy
  dependsOn: Build
  jobs:
  - deployment: Ship to staging
    environment: staging
    strategy:
      runOnce:
        deploy:
          steps:
          - pwsh: ./deploy.ps1 -Target staging
  - job: smoke
    dependsOn: [Ship to staging, missing_job]
    steps:
    - task: PowerShell@2
      inputs:
        pwsh: true
        targetType: inline
        script: Invoke-WebRequest https://staging.example.test/health
    - task: AzureCLI@2
      inputs:
        inlineScript: az group list
)yaml";

constexpr std::string_view kFixtureJson = R"json({
  "sourceSystem": "azure-devops",
  "yaml": "schema: mirvek/v1\nenv:\n  BUILDCONFIGURATION: \"Release\"\nstages:\n  - name: \"Build\"\n    jobs:\n      - name: \"compile\"\n        steps:\n          - name: \"dotnet build # release\"\n            run: \"dotnet build --configuration ${BUILDCONFIGURATION}\"\n          - name: \"Unit tests\"\n            shell: \"bash\"\n            workingDir: \"src/Inventory\"\n            run: |\n              set -eu\n              dotnet test --no-build\n              \n              echo \"done\"\n      - name: \"lint\"\n        needs:\n          - \"compile\"\n        steps:\n          - name: \"Lint sources\"\n            shell: \"bash\"\n            run: |\n              ./scripts/lint.sh --strict\n  - name: \"Deploy\"\n    jobs:\n      - name: \"Ship-to-staging\"\n        steps:\n          - name: Migrated step\n            shell: \"pwsh\"\n            run: \"./deploy.ps1 -Target staging\"\n      - name: \"smoke\"\n        needs:\n          - \"Ship-to-staging\"\n        steps:\n          - name: \"PowerShell@2\"\n            shell: \"pwsh\"\n            run: \"Invoke-WebRequest https://staging.example.test/health\"\n          - name: \"AzureCLI@2\"\n            shell: \"bash\"\n            run: \"az group list\"\n",
  "valid": true,
  "summary": {
    "stages": 2,
    "jobs": 4,
    "steps": 6,
    "dependencies": 2,
    "variables": 1
  },
  "converted": [
    {
      "severity": "info",
      "code": "azure_script",
      "feature": "step",
      "message": "Inline script converted.",
      "sourceLine": 23
    },
    {
      "severity": "info",
      "code": "azure_script",
      "feature": "step",
      "message": "Inline script converted.",
      "sourceLine": 29
    },
    {
      "severity": "info",
      "code": "azure_script",
      "feature": "step",
      "message": "Inline script converted.",
      "sourceLine": 57
    }
  ],
  "warnings": [
    {
      "severity": "warning",
      "code": "azure_tool_setup",
      "feature": "task",
      "message": "UseDotNet@2 was omitted; install the tool locally.",
      "sourceLine": 20
    },
    {
      "severity": "warning",
      "code": "azure_deployment_regular_job",
      "feature": "deployment job",
      "message": "Deployment job \"Ship to staging\" was converted to a regular Mirvek job. ADO environment and approval semantics were not imported.",
      "sourceLine": 51,
      "suggestedAction": "Review environment, approval, deployment-history, and rollout behavior before running."
    },
    {
      "severity": "warning",
      "code": "azure_local_auth",
      "feature": "task",
      "message": "AzureCLI task was preserved but requires local az authentication.",
      "sourceLine": 66
    },
    {
      "severity": "warning",
      "code": "dangling_need_removed",
      "feature": "dependency",
      "message": "Dependency \"missing_job\" on omitted job was removed from job \"smoke\"; execution ordering changed."
    }
  ],
  "unsupported": [
    {
      "severity": "unsupported",
      "code": "azure_trigger",
      "feature": "pipeline setting",
      "message": "Azure pipeline scheduling/resources are not imported.",
      "sourceLine": 2
    },
    {
      "severity": "unsupported",
      "code": "azure_pr",
      "feature": "pipeline setting",
      "message": "Azure pipeline scheduling/resources are not imported.",
      "sourceLine": 5
    },
    {
      "severity": "unsupported",
      "code": "azure_variable_group",
      "feature": "variable",
      "message": "Variable group shared-secrets is not imported.",
      "sourceLine": 9
    },
    {
      "severity": "unsupported",
      "code": "azure_task",
      "feature": "task",
      "message": "Task PublishBuildArtifacts@1 was omitted.",
      "sourceLine": 32,
      "suggestedAction": "Use Mirvek's native artifact feature when applicable or replace it with a local command."
    },
    {
      "severity": "unsupported",
      "code": "azure_template",
      "feature": "template",
      "message": "Template templates/security-scan.yml is not imported; its content is not in this file.",
      "sourceLine": 44
    }
  ],
  "errors": []
})json";

// Every diagnostic of a result as "severity code feature line", in list order.
std::vector<std::string> codes(const Result& r) {
  std::vector<std::string> out;
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported, &r.Errors}) {
    for (const Diagnostic& d : *list) {
      // An entry with no source line prints 0 here, as `empty_job_omitted job 0` does in the
      // condition test. Real lines count from 1, so the two can't be confused.
      out.push_back(d.Severity + " " + d.Code + " " + d.Feature + " " +
                    std::to_string(d.SourceLine));
    }
  }
  return out;
}

// Returns the first entry with this code, searching the lists in the same order as `codes`, or
// null when there is none. The pointer leads into `r`, so it must not be used after that result is
// gone.
const Diagnostic* find(const Result& r, std::string_view code) {
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported, &r.Errors}) {
    for (const Diagnostic& d : *list) {
      if (d.Code == code) return &d;
    }
  }
  return nullptr;
}

// The first argument picks the reader and comes back as `sourceSystem` in the fixture's JSON.
Result azure(std::string_view text) { return Analyze("azure-devops", text); }

TEST(ImporterAzure, MultiStageFixtureGivesTheFullResult) {
  Result r = azure(kFixture);
  // Compares the whole report in one go, including the generated YAML, the counts and the
  // diagnostics. It also pins quieter rules: the display names of the stage and of job `compile`
  // don't replace their identifiers, and `dependsOn: Build` between stages leaves no trace in the
  // output.
  EXPECT_EQ(ResultJson(r), kFixtureJson);
  EXPECT_TRUE(r.Valid);
}

TEST(ImporterAzure, PlainValueDropsTrailingComments) {
  struct Case {
    std::string_view in, want;
  };
  // A `#` opens a comment only at the start or after a space or tab, and only outside quotes. So
  // `a#b` stays whole, while `"x # y" tail # z` loses just ` # z`. The quotes themselves are kept,
  // and an unterminated quote shields the rest of the text.
  for (const Case& c : std::vector<Case>{
           {"echo hi # note", "echo hi"},
           {"echo hi\t# note", "echo hi"},
           {"# all comment", ""},
           {"a#b", "a#b"},
           {"'quoted # kept' # gone", "'quoted # kept'"},
           {"\"x # y\" tail # z", "\"x # y\" tail"},
           {"'unterminated # still quoted", "'unterminated # still quoted"},
           {"  padded  ", "padded"},
       }) {
    EXPECT_EQ(yamlPlainValue(c.in), c.want) << c.in;
  }
}

TEST(ImporterAzure, TopLevelSettingsAreReportedOnlyAtColumnZero) {
  Result r = azure(
      "trigger: none\n"
      "pr:\n"
      "schedules:\n"
      "- cron: '0 0 * * *'\n"
      "resources:\n"
      "  pipelines: []\n"
      "extends:\n"
      "  template: base.yml\n"
      "jobs:\n"
      "- job: a\n"
      "  trigger: nested\n"
      "  steps:\n"
      "  - script: make\n");
  EXPECT_EQ(codes(r), (std::vector<std::string>{
                          "info azure_script step 13",
                          "unsupported azure_trigger pipeline setting 1",
                          "unsupported azure_pr pipeline setting 2",
                          "unsupported azure_schedules pipeline setting 3",
                          "unsupported azure_resources pipeline setting 5",
                          "unsupported azure_extends pipeline setting 7",
                      }));
  EXPECT_EQ(find(r, "azure_pr")->Message, "Azure pipeline scheduling/resources are not imported.");
}

TEST(ImporterAzure, StagesJobsAndNeeds) {
  // The jobs write `dependsOn` as a flow list, as a scalar with a trailing comment and as a block
  // list, and each form must yield the same need on `first`. The first job's own `displayName` is
  // bait: it must not become the name of the step below it.
  Result r = azure(
      "stages:\n"
      "- stage: Build App!\n"
      "  jobs:\n"
      "  - job: first\n"
      "    displayName: Job title names no step\n"
      "    steps:\n"
      "    - script: make\n"
      "      displayName: 'Build # 1'\n"
      "  - job: inline\n"
      "    dependsOn: [first, 'gone']\n"
      "    steps:\n"
      "    - script: make inline\n"
      "  - job: single\n"
      "    dependsOn: first # comment\n"
      "    steps:\n"
      "    - script: make single\n"
      "  - job: listed\n"
      "    dependsOn:\n"
      "    - first\n"
      "    steps:\n"
      "    - script: make listed\n"
      "      workingDirectory: sub/dir\n");
  // `Build App!` becomes `Build-App`: the space turns into a hyphen and the trailing `!` is
  // dropped. A quoted `#` survives in `Build # 1`, a step without a display name is called
  // `Migrated step`, and `workingDir` is written between name and command.
  EXPECT_EQ(r.YAML,
            "schema: mirvek/v1\n"
            "stages:\n"
            "  - name: \"Build-App\"\n"
            "    jobs:\n"
            "      - name: \"first\"\n"
            "        steps:\n"
            "          - name: \"Build # 1\"\n"
            "            run: \"make\"\n"
            "      - name: \"inline\"\n"
            "        needs:\n"
            "          - \"first\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            run: \"make inline\"\n"
            "      - name: \"single\"\n"
            "        needs:\n"
            "          - \"first\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            run: \"make single\"\n"
            "      - name: \"listed\"\n"
            "        needs:\n"
            "          - \"first\"\n"
            "        steps:\n"
            "          - name: Migrated step\n"
            "            workingDir: \"sub/dir\"\n"
            "            run: \"make listed\"\n");
  // `'gone'` must lose its quotes before it is looked up and quoted in the message. The need is
  // removed with a warning, while the valid need on `first` from the same list stays in the YAML.
  const Diagnostic* dangling = find(r, "dangling_need_removed");
  // ASSERT ends the test here, so the null pointer is not dereferenced on the next line. EXPECT
  // would record the failure and carry on.
  ASSERT_NE(dangling, nullptr);
  EXPECT_EQ(dangling->Message,
            "Dependency \"gone\" on omitted job was removed from job \"inline\"; execution "
            "ordering changed.");
}

TEST(ImporterAzure, JobsWithoutStagesGoToPipelineStage) {
  // With no `stages:` key the jobs are gathered under one stage named `Pipeline`. The shortcut key
  // chooses the shell: `bash:` and `pwsh:` each write a `shell` line, whereas a plain `script:`
  // writes none.
  Result r = azure("jobs:\n- job: a\n  steps:\n  - bash: echo a\n- job: b\n  steps:\n  - pwsh: b\n");
  EXPECT_TRUE(r.Valid);
  EXPECT_NE(r.YAML.find("  - name: \"Pipeline\"\n    jobs:\n      - name: \"a\"\n"),
            std::string::npos);
  EXPECT_NE(r.YAML.find("shell: \"bash\"\n            run: \"echo a\""), std::string::npos);
  EXPECT_NE(r.YAML.find("shell: \"pwsh\"\n            run: \"b\""), std::string::npos);
}

TEST(ImporterAzure, TopLevelStepsFormTheSingleJob) {
  // Neither a stage nor a job exists in this source, so both names, `Pipeline` and `Job`, come
  // from the importer. The unsupported `trigger` must not make the result invalid.
  Result r = azure("trigger: none\nsteps:\n- script: make\n  displayName: Build\n");
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  EXPECT_EQ(r.YAML,
            "schema: mirvek/v1\nstages:\n  - name: \"Pipeline\"\n    jobs:\n      - name: \"Job\"\n"
            "        steps:\n          - name: \"Build\"\n            run: \"make\"\n");
  EXPECT_NE(find(r, "azure_script"), nullptr);
}

TEST(ImporterAzure, ConditionsDecidedByTheLocalRun) {
  // A local run is a manual run on Linux; variables with a literal value are known.
  Result r = azure(
      "variables:\n  config: Release\njobs:\n"
      "- job: pr\n  condition: eq(variables['Build.Reason'], 'PullRequest')\n  steps:\n"
      "  - script: a\n  - task: Foo@1\n"
      "- job: main\n  condition: and(succeeded(), ne(variables['Build.Reason'], 'PullRequest'))\n"
      "  steps:\n"
      "  - script: w\n    condition: and(succeeded(), eq(variables['Agent.OS'], 'Windows_NT'))\n"
      "  - script: c\n    condition: not(canceled())\n"
      "  - script: r\n    condition: eq(variables.config, 'release')\n"
      "  - script: m\n    condition: in(variables['Build.Reason'], 'Manual', 'Schedule')\n"
      "  - script: u\n    condition: eq(variables['Build.SourceBranch'], 'refs/heads/main')\n"
      "  - ${{ if eq(variables['Build.Reason'], 'Manual') }}:\n    - script: inserted\n"
      "  - ${{ if startsWith(variables['Build.SourceBranch'], 'refs/tags/') }}:\n"
      "    - script: tagged\n    - template: t.yml\n");
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  EXPECT_EQ(codes(r),
            (std::vector<std::string>{
                "info azure_condition_decided condition 10", "info azure_script step 14",
                "info azure_script step 16", "info azure_condition_decided condition 19",
                "info azure_script step 18", "info azure_insertion_decided expression 22",
                "info azure_script step 23", "unsupported azure_job_condition condition 5",
                "unsupported azure_job_step_omitted step 7",
                "unsupported azure_job_step_omitted step 8",
                "unsupported azure_condition condition 13",
                "unsupported azure_condition condition 21",
                "unsupported azure_insertion expression 24",
                "unsupported azure_step_omitted step 25",
                "unsupported azure_template template 26", "unsupported empty_job_omitted job 0"}));
  // `not(canceled())` depends on how the run goes and can't be settled at import time. It is
  // carried over as `if: always()`, written after the command, and adds no diagnostic of its own.
  EXPECT_NE(r.YAML.find("run: \"c\"\n            if: always()\n"), std::string::npos) << r.YAML;
  // The wording tells the user which assumptions ruled the job out: reason Manual and a Linux
  // agent.
  EXPECT_EQ(find(r, "azure_job_condition")->SuggestedAction,
            "The condition never holds for a local run (reason Manual, agent Linux).");
  EXPECT_EQ(r.YAML.find("run: \"w\""), std::string::npos);
  // The bare word is searched, not a `run:` line, so that no remnant of the rejected insertion
  // passes unnoticed in a name or a comment either.
  EXPECT_EQ(r.YAML.find("tagged"), std::string::npos);
}

TEST(ImporterAzure, DeploymentJobIsARegularJobWithAWarning) {
  // The steps sit three levels below the job, under `strategy`, `runOnce` and `deploy`. The reader
  // must still attach them to the deployment; otherwise the job would end up without steps.
  Result r = azure(
      "jobs:\n"
      "- deployment: Ship It\n"
      "  environment: prod\n"
      "  strategy:\n"
      "    runOnce:\n"
      "      deploy:\n"
      "        steps:\n"
      "        - script: ./ship.sh\n");
  const Diagnostic* d = find(r, "azure_deployment_regular_job");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Severity, "warning");
  EXPECT_EQ(d->Feature, "deployment job");
  // The message quotes the name as the source has it, `Ship It`, so the user can find it there.
  // The generated YAML checked further down carries the cleaned form `Ship-It`.
  EXPECT_EQ(d->Message,
            "Deployment job \"Ship It\" was converted to a regular Mirvek job. ADO environment and "
            "approval semantics were not imported.");
  EXPECT_EQ(d->SuggestedAction,
            "Review environment, approval, deployment-history, and rollout behavior before running.");
  EXPECT_EQ(d->SourceLine, 2);
  EXPECT_NE(r.YAML.find("- name: \"Ship-It\"\n        steps:\n          - name: Migrated step\n"
                        "            run: \"./ship.sh\""),
            std::string::npos);
}

TEST(ImporterAzure, InlineScriptBlocks) {
  struct Case {
    std::string_view name, text, wantRun;  // wantRun empty: no step
    // The expected `azure_` entries only. An empty list means that the reader's own rules reported
    // nothing, as for text refused as invalid YAML.
    std::vector<std::string> wantCodes;
  };
  const std::vector<Case> cases = {
      {"literal block, info on its last line",
       "jobs:\n- job: a\n  steps:\n  - script: |\n      make\n\n      make test\n  - bash: x\n",
       "make\n\nmake test\n",
       {"info azure_script step 7", "info azure_script step 8"}},
      {"folded, stripped",
       "jobs:\n- job: a\n  steps:\n  - script: >-\n      one\n      two",
       "one two",
       {"info azure_script step 6"}},
      {"sibling keys close the block",
       "jobs:\n- job: a\n  steps:\n  - script: |\n      make\n    displayName: Build\n",
       "make\n",
       {"info azure_script step 5"}},
      {"empty inline script",
       "jobs:\n- job: a\n  steps:\n  - powershell: ''\n",
       "",
       {"error azure_empty_script powershell 4"}},
      {"block scalar with no content",
       "jobs:\n- job: a\n  steps:\n  - bash: |\n- job: b\n",
       "",
       {"error azure_empty_script bash 4"}},
      {"comment-only value",
       "jobs:\n- job: a\n  steps:\n  - pwsh: # nothing here\n",
       "",
       {"error azure_empty_script pwsh 4"}},
      {"unterminated quote is not YAML",
       "jobs:\n- job: a\n  steps:\n  - script: 'echo unterminated\n",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = azure(c.text);
    std::vector<std::string> own;  // the reader's diagnostics, without the frame's
    for (const std::string& code : codes(r)) {
      // The leading space anchors the match at the start of the code field, since `codes` puts the
      // severity and one space before it. This leaves out general entries such as
      // `empty_job_omitted`, which a job without steps also causes.
      if (code.find(" azure_") != std::string::npos) own.push_back(code);
    }
    EXPECT_EQ(own, c.wantCodes);
    if (c.wantRun.empty()) {
      EXPECT_EQ(r.Summary.Steps, 0);
      // These inputs produce no step, so there is no command to look for.
      continue;
    }
    ASSERT_GE(r.Summary.Steps, 1);
    // A one-line command is emitted quoted and can be matched in full. A command containing a
    // newline, even just `make\n`, is emitted as an indented block, so the check looks for the
    // `run: |` header.
    EXPECT_NE(r.YAML.find(c.wantRun.find('\n') == std::string_view::npos
                              ? "run: " + quote(c.wantRun) + "\n"
                              : std::string("run: |\n")),
              std::string::npos)
        << r.YAML;
  }
  Result empty = azure("jobs:\n- job: a\n  steps:\n  - powershell: ''\n");
  const Diagnostic* d = find(empty, "azure_empty_script");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Message, "The inline script is empty and was omitted.");
  EXPECT_EQ(d->SuggestedAction, "Add a non-empty inline command or remove the source step.");
}

TEST(ImporterAzure, ScriptTasks) {
  struct Case {
    std::string_view task;
    std::string_view inputs;
    std::string_view wantStep;  // the emitted step, empty when none
    std::string_view wantCode;  // a diagnostic of the task line, empty when none
  };
  // The task chooses the shell: PowerShell@2 gives `powershell` unless `pwsh` is true in any
  // letter case tried here (`TRUE`), Bash@3 and AzureCLI@2 give `bash`, and CmdLine@2 writes no
  // shell. Bash@3 with a `filePath` has no inline text, so it gives no step, and no entry with the
  // feature `task` either.
  const std::vector<Case> cases = {
      {"PowerShell@2", "      script: Get-Date\n",
       "          - name: \"PowerShell@2\"\n            shell: \"powershell\"\n            run: \"Get-Date\"\n",
       ""},
      {"PowerShell@2", "      pwsh: TRUE\n      script: Get-Date\n",
       "          - name: \"PowerShell@2\"\n            shell: \"pwsh\"\n            run: \"Get-Date\"\n",
       ""},
      {"Bash@3", "      targetType: inline\n      script: |\n        make\n        make test\n",
       "          - name: \"Bash@3\"\n            shell: \"bash\"\n            run: |\n              make\n              make test\n",
       ""},
      {"CmdLine@2", "      script: echo hi\n",
       "          - name: \"CmdLine@2\"\n            run: \"echo hi\"\n", ""},
      {"AzureCLI@2", "      inlineScript: az account show\n",
       "          - name: \"AzureCLI@2\"\n            shell: \"bash\"\n            run: \"az account show\"\n",
       "warning azure_local_auth task 4"},
      {"Bash@3", "      filePath: build.sh\n", "", ""},
      {"UseDotNet@2", "      version: 8.x\n", "", "warning azure_tool_setup task 4"},
      {"NodeTool@0", "      versionSpec: 20.x\n", "", "warning azure_tool_setup task 4"},
      {"PublishBuildArtifacts@1", "      pathToPublish: out\n", "",
       "unsupported azure_task task 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " " + std::string(c.inputs));
    std::string text = "jobs:\n- job: a\n  steps:\n  - task: " + std::string(c.task) +
                       "\n    inputs:\n" + std::string(c.inputs);
    Result r = azure(text);
    if (c.wantStep.empty()) {
      EXPECT_EQ(r.Summary.Steps, 0);
    } else {
      EXPECT_NE(r.YAML.find(c.wantStep), std::string::npos) << r.YAML;
      EXPECT_TRUE(r.Valid);
    }
    std::vector<std::string> got;
    for (const std::string& code : codes(r)) {
      // The spaces on both sides match the feature field. `azure_task` alone doesn't match because
      // an underscore precedes the word, and entries about steps or jobs are left out.
      if (code.find(" task ") != std::string::npos) got.push_back(code);
    }
    EXPECT_EQ(got, c.wantCode.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{std::string(c.wantCode)});
  }
  // There is no `inputs:` block here: the task must be reported with its name and advice even when
  // nothing follows it.
  Result publish = azure("jobs:\n- job: a\n  steps:\n  - task: PublishBuildArtifacts@1\n");
  const Diagnostic* omitted = find(publish, "azure_task");
  ASSERT_NE(omitted, nullptr);
  EXPECT_EQ(omitted->Message, "Task PublishBuildArtifacts@1 was omitted.");
  EXPECT_EQ(omitted->SuggestedAction,
            "Use Mirvek's native artifact feature when applicable or replace it with a local command.");
  // The result is a temporary and `find` returns a pointer into it. This works because the
  // temporary lives until the comparison is finished; storing the pointer for a later statement
  // would leave it dangling.
  EXPECT_EQ(find(azure("steps:\n- task: NodeTool@0\n"), "azure_tool_setup")->Message,
            "NodeTool@0 was omitted; install the tool locally.");
  // Top-level steps belong to the single implicit job, tasks included.
  Result loose = azure("steps:\n- task: AzureCLI@2\n  inputs:\n    inlineScript: az login\n");
  EXPECT_NE(find(loose, "azure_local_auth"), nullptr);
  EXPECT_EQ(loose.Summary.Steps, 1);
}

TEST(ImporterAzure, PwshFlagHoldsWhereverTheDisplayNameStands) {
  // The two texts differ only in whether `displayName` comes before or after `inputs`. Both must
  // give the same name and shell, so neither key may reset or finalize what the other has set.
  for (const char* text :
       {"jobs:\n- job: a\n  steps:\n  - task: PowerShell@2\n    displayName: Renamed\n"
        "    inputs:\n      pwsh: true\n      script: Get-Date\n",
        "jobs:\n- job: a\n  steps:\n  - task: PowerShell@2\n"
        "    inputs:\n      pwsh: true\n      script: Get-Date\n    displayName: Renamed\n"}) {
    Result r = azure(text);
    EXPECT_NE(r.YAML.find("name: \"Renamed\"\n            shell: \"pwsh\""), std::string::npos)
        << r.YAML;
  }
}

// Input a line scanner meets in the wild or from a fuzzer: each gives a result, never a crash.
TEST(ImporterAzure, HostileInputGivesDiagnostics) {
  // The NUL is added as a single char. Inside the literal it would end the text early, because
  // construction from a C string stops at the first NUL.
  std::string nul = std::string("jobs:\n- job: a\n  steps:\n  - script: echo ") + '\0' + " x\n";
  // Has a block scalar as well as a one-line script, since a carriage return could survive at the
  // end of either.
  std::string crlf = "stages:\r\n- stage: A\r\n  jobs:\r\n  - job: b\r\n    steps:\r\n"
                     "    - script: |\r\n        make\r\n    - bash: echo two\r\n";
  struct Case {
    std::string name, text;
    bool valid;
  };
  // The explicit length 12 keeps the NUL bytes of the binary case. Its literal is split after
  // `\x7f` because a hex escape takes in as many hex digits as follow, and the `E` of `ELF` is
  // one.
  const std::vector<Case> cases = {
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe", 12), false},
      // YAML allows neither a NUL byte nor invalid UTF-8: refused as not YAML.
      {"nul byte in a script", nul, false},
      {"invalid utf-8", "jobs:\n- job: caf\xc3\n  steps:\n  - script: echo \xff\xfe\n", false},
      {"crlf line ends", crlf, true},
      {"tab-indented block content", "jobs:\n- job: a\n  steps:\n  - script: |\n\tmake\n", false},
      {"unterminated block scalar at the end", "jobs:\n- job: a\n  steps:\n  - script: |", false},
      {"only a dash", "-", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = azure(c.text);
    EXPECT_EQ(r.Valid, c.valid) << ResultJson(r);
    if (!c.valid) {
      // A refusal must come with at least one error, so that the user is told why nothing was
      // imported.
      EXPECT_FALSE(r.Errors.empty());
    }
  }
  Result r = azure(crlf);
  EXPECT_NE(r.YAML.find("run: |\n              make\n"), std::string::npos) << r.YAML;
  // A carriage return left in the output would become part of the command that the shell runs.
  EXPECT_EQ(r.YAML.find('\r'), std::string::npos);
}

TEST(ImporterAzure, LargeAdversarialInputsStayLinear) {
  // 2 << 20 is 2,097,152 bytes, enough for quadratic work to show up clearly in the measured time.
  const size_t limit = 2u << 20;
  // Repeats `unit` after `head` for as long as the whole stays within `limit`. `unit` must not be
  // empty, or the size would never grow and the loop would not end.
  auto fill = [&](std::string_view head, std::string_view unit) {
    std::string s(head);
    while (s.size() + unit.size() <= limit) s += unit;
    return s;
  };
  // Each text strains a different path: one endless line, one line full of quotes and comment
  // signs, a block of some 123,000 repeats, about 2,000 tasks indented by 1000 spaces, and nearly
  // 50,000 jobs sharing one name, each with three needs.
  std::vector<std::string> inputs = {
      std::string(limit, 'a'),
      fill("jobs:\n- job: a\n  steps:\n  - script: ", "'\"# "),
      fill("jobs:\n- job: a\n  steps:\n  - script: |\n", "        x y # z\n\n"),
      fill("jobs:\n- job: a\n  steps:\n", std::string(1000, ' ') + "- task: Bash@3\n  script: |\n"),
      fill("", "- job: j\n  dependsOn: [a,b,c]\n- script: |\n"),
  };
  for (const std::string& text : inputs) {
    // Processor time, not wall time: the machine running the tests may be busy.
    std::clock_t begin = std::clock();
    Result r = azure(text);
    // The cast comes before the division; with an integer `clock_t`, whole-number division would
    // cut off the fraction of a second.
    double seconds = static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC;
    // The limit applies to each input separately. On failure the first 60 characters are printed,
    // enough to tell the inputs apart without dumping two megabytes.
    EXPECT_LT(seconds, 5.0) << text.substr(0, 60);
    // These texts may be accepted or refused, so the check asks just for consistency: a result
    // marked valid must not carry errors.
    EXPECT_TRUE(!r.Valid || r.Errors.empty());
  }
}

}  // namespace
}  // namespace vrk::importer
