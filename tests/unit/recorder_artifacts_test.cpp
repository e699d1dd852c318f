// Collection of a finished step's artifacts: what is copied where, what is hashed, and what is
// refused.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "logs/run_secrets.h"
#include "recorder/artifacts.h"
#include "recorder/recorder.h"
#include "recorder_fixture.h"

namespace vrk::recorder {
namespace {

using testing::job;
using testing::Recording;
using testing::runStep;
using testing::stage;
using testing::TempProject;

// One stage "build", one job "compile", one step "make" with the given artifacts.
pipeline::Pipeline withArtifacts(std::vector<std::string> artifacts, std::string workingDir = "") {
  pipeline::Pipeline p;
  p.Name = "art";
  auto s = runStep("make");
  s.Artifacts = std::move(artifacts);
  s.WorkingDir = std::move(workingDir);
  p.Stages = {stage("build", {job("compile", {s})})};
  return p;
}

// Finishes the only step successfully; returns the recorder's answer.
Status finish(Recording& r) {
  if (auto s = r.rec->StepStarted(0, 0, 0, Now()); !s) return s;
  return r.rec->StepFinished(0, 0, 0, Now(), std::nullopt, {{"conditionResult", "true"}});
}

pipeline::Parameter param(std::string name, bool secret = false) {
  pipeline::Parameter p;
  p.Name = std::move(name);
  p.Secret = secret;
  p.SecretDefined = secret;
  return p;
}

Result<std::vector<store::Artifact>> collect(Recording& r) {
  return collectStepArtifacts(r.st, *r.build, &r.p, 0, 0, 0);
}

std::string errorOf(const Result<std::vector<store::Artifact>>& res) {
  return res ? std::string("<no error>") : res.error().message();
}

TEST(CollectArtifacts, FolderIsCopiedAndHashedWithRelativePaths) {
  TempProject project;
  project.write("dist/a.txt", "alpha\n");
  project.write("dist/sub/b.txt", "beta");
  Recording r(project, withArtifacts({"dist"}));
  ASSERT_TRUE(finish(r).has_value());

  auto b = r.onDisk();
  ASSERT_EQ(b.Artifacts.size(), 1u);
  const auto& a = b.Artifacts[0];
  std::string stored = r.stepFolder("build", "compile", "make") + "/dist";
  EXPECT_EQ(a.OriginalPath, "dist");
  EXPECT_EQ(a.StoredPath, stored);
  EXPECT_EQ(a.FileName, "dist");
  EXPECT_EQ(a.Size, 10);
  EXPECT_EQ(a.Sha256, Sha256Hex("a.txt\nalpha\nsub/b.txt\nbeta"));
  EXPECT_EQ(a.SourcePath, project.path("dist"));
  EXPECT_EQ(a.Stage, "build");
  EXPECT_EQ(a.Job, "compile");
  EXPECT_EQ(a.Step, "make");
  EXPECT_EQ(b.Stages[0].Jobs[0].Steps[0].Status, "success");

  EXPECT_EQ(project.read(".mirvek-ci/artifacts/" + b.BuildID + "/build/compile/make/dist/a.txt"),
            "alpha\n");
  EXPECT_EQ(project.read(".mirvek-ci/artifacts/" + b.BuildID + "/build/compile/make/dist/sub/b.txt"),
            "beta");
}

TEST(CollectArtifacts, FileInWorkingDirectoryKeepsItsProjectPlace) {
  TempProject project;
  project.write("web/build/app.js", "console.log(1)");
  Recording r(project, withArtifacts({"build/app.js"}, "web"));
  auto res = collect(r);
  ASSERT_TRUE(res.has_value()) << errorOf(res);
  ASSERT_EQ(res->size(), 1u);
  const auto& a = (*res)[0];
  EXPECT_EQ(a.OriginalPath, "build/app.js");
  EXPECT_EQ(a.StoredPath, r.stepFolder("build", "compile", "make") + "/web/build/app.js");
  EXPECT_EQ(a.SourcePath, project.path("web/build/app.js"));
  EXPECT_EQ(a.FileName, "app.js");
  EXPECT_EQ(a.Size, 14);
  EXPECT_EQ(a.Sha256, Sha256Hex("console.log(1)"));
  std::ifstream in(a.StoredPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "console.log(1)");
}

TEST(CollectArtifacts, EnvironmentFilesInsideFoldersAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> envFiles;
    std::string artifact;
    std::string workingDir;
    std::string secretFile;  // project-relative
    std::string keptFile;    // project-relative
  };
  const Case cases[] = {
      {"dot env by name", {}, "dist", "", "dist/.env", "dist/a.txt"},
      {"nested env variant", {}, "dist", "", "dist/sub/.env.local", "dist/a.txt"},
      {"listed, matched by project path", {"config/app.vars"}, "config", "", "config/app.vars",
       "config/other.txt"},
      {"listed, from a working directory", {"svc/config/app.vars"}, "config", "svc",
       "svc/config/app.vars", "svc/config/other.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project;
    project.write(c.secretFile, "TOKEN=hunter2\n");
    project.write(c.keptFile, "kept");
    auto p = withArtifacts({c.artifact}, c.workingDir);
    p.EnvFiles = c.envFiles;
    Recording r(project, p);
    auto res = collect(r);
    ASSERT_TRUE(res.has_value()) << errorOf(res);
    ASSERT_EQ(res->size(), 1u);
    const auto& a = (*res)[0];
    std::string folderRel = c.workingDir.empty() ? c.artifact : c.workingDir + "/" + c.artifact;
    std::string keptRel = c.keptFile.substr(folderRel.size() + 1);
    EXPECT_EQ(a.Sha256, Sha256Hex(keptRel + "\nkept"));
    EXPECT_EQ(a.Size, 4);
    std::string stepFolder = r.stepFolder("build", "compile", "make");
    EXPECT_TRUE(std::filesystem::exists(stepFolder + "/" + c.keptFile));
    EXPECT_FALSE(std::filesystem::exists(stepFolder + "/" + c.secretFile));
  }
}

TEST(CollectArtifacts, RefusedPaths) {
  struct Case {
    const char* name;
    std::string artifact;
    std::string workingDir;
    std::string message;
  };
  const Case cases[] = {
      {"dot env", ".env", "", "artifact path \".env\" is not allowed because env files may contain secrets"},
      {"listed env file", "config/app.vars", "",
       "artifact path \"config/app.vars\" is not allowed because env files may contain secrets"},
      {"listed env file from its folder", "app.vars", "config",
       "artifact path \"app.vars\" is not allowed because env files may contain secrets"},
      {"secret parameter", "out/${params.deployToken}.zip", "",
       "artifact path cannot reference secret parameter \"deployToken\""},
      {"missing", "dist/missing.txt", "", "artifact path \"dist/missing.txt\" does not exist"},
      {"missing as written", "${params.dir}/nothing", "",
       "artifact path \"${params.dir}/nothing\" does not exist"},
      {"substituted escape", "${params.up}/etc", "", "artifact path \"../../etc\" cannot escape the project root"},
      {"substituted absolute", "${params.abs}", "", "artifact path \"/etc/hostname\" cannot escape the project root"},
      {"data folder", "${params.store}", "", "artifact path \".mirvek-ci/builds\" cannot collect .mirvek-ci"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project;
    project.write("config/app.vars", "A=1\n");
    project.write(".env", "B=2\n");
    project.write("dist/a.txt", "a");
    project.write("config/dist/a.txt", "a");
    auto p = withArtifacts({"dist/a.txt", c.artifact}, c.workingDir);
    p.EnvFiles = {"config/app.vars"};
    p.Parameters = {param("deployToken", true), param("dir"), param("up"), param("abs"),
                    param("store")};
    p.ParameterValues = pipeline::StringMap{{"deployToken", "t0k"}, {"dir", "dist"},
                                            {"up", "../.."}, {"abs", "/etc/hostname"},
                                            {"store", ".mirvek-ci/builds"}};
    Recording r(project, p);
    EXPECT_EQ(errorOf(collect(r)), c.message);

    // Through the recorder the step fails, nothing is recorded and the error reaches the engine.
    auto finished = finish(r);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), c.message);
    auto b = r.onDisk();
    EXPECT_TRUE(b.Artifacts.empty());
    const auto& s = b.Stages[0].Jobs[0].Steps[0];
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, c.message);
    EXPECT_FALSE(s.Continued);
    EXPECT_EQ(s.Details.at("conditionResult"), "true");
  }
}

TEST(CollectArtifacts, FailureOfTolerantStepIsMarkedContinued) {
  TempProject project;
  auto p = withArtifacts({"nothing-here"});
  p.Stages[0].Jobs[0].Steps[0].ContinueOnError = true;
  Recording r(project, p);
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, Now()).has_value());
  auto finished = r.rec->StepFinished(0, 0, 0, Now(), std::nullopt,
                                      {{"continueOnError", "true"}, {"continued", "false"}});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().kind(), ErrorKind::NotExist);
  auto b = r.onDisk();
  const auto& s = b.Stages[0].Jobs[0].Steps[0];
  EXPECT_EQ(s.Status, "failed");
  EXPECT_TRUE(s.Continued);
  EXPECT_EQ(s.Error, "artifact path \"nothing-here\" does not exist");
}

TEST(CollectArtifacts, ArtifactsWhenDecidesPerOutcome) {
  // reports/junit.xml exists, missing.log does not: a failed step keeps what it made, passes over
  // what it never made, and keeps its own failure as its error.
  struct Case {
    std::string when;
    bool stepFails;
    bool kept;
  };
  const Case cases[] = {
      {"", false, true},           {"", true, false},           {"on_success", true, false},
      {"always", true, true},      {"always", false, true},     {"on_failure", true, true},
      {"on_failure", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("artifactsWhen '" + c.when + "', step " + (c.stepFails ? "failed" : "succeeded"));
    TempProject project;
    project.write("reports/junit.xml", "<testsuite/>");
    auto p = withArtifacts(c.stepFails ? std::vector<std::string>{"reports/junit.xml", "missing.log"}
                                       : std::vector<std::string>{"reports/junit.xml"});
    p.Stages[0].Jobs[0].Steps[0].ArtifactsWhen = c.when;
    Recording r(project, p);
    ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, Now()).has_value());
    engine::MaybeError err;
    if (c.stepFails) err = Error("step \"make\" failed: exit status 1");
    ASSERT_TRUE(r.rec->StepFinished(0, 0, 0, Now(), err, {{"conditionResult", "true"}}).has_value());
    auto b = r.onDisk();
    const auto& s = b.Stages[0].Jobs[0].Steps[0];
    EXPECT_EQ(s.Status, c.stepFails ? "failed" : "success");
    EXPECT_EQ(s.Error, c.stepFails ? "step \"make\" failed: exit status 1" : "");
    ASSERT_EQ(b.Artifacts.size(), c.kept ? 1u : 0u);
    const std::string stored = r.stepFolder("build", "compile", "make") + "/reports/junit.xml";
    EXPECT_EQ(std::filesystem::exists(stored), c.kept);
    if (c.kept) {
      EXPECT_EQ(b.Artifacts[0].OriginalPath, "reports/junit.xml");
    }
  }
}

TEST(CollectArtifacts, RefusedArtifactOfAFailedStepIsNotedBesideItsError) {
  TempProject project;
  project.write(".env", "TOKEN=x\n");
  auto p = withArtifacts({".env"});
  p.EnvFiles = {".env"};
  p.Stages[0].Jobs[0].Steps[0].ArtifactsWhen = "always";
  Recording r(project, p);
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, Now()).has_value());
  ASSERT_TRUE(r.rec->StepFinished(0, 0, 0, Now(), Error("step \"make\" failed: exit status 2"), {})
                  .has_value());
  auto b = r.onDisk();
  const auto& s = b.Stages[0].Jobs[0].Steps[0];
  EXPECT_EQ(s.Error, "step \"make\" failed: exit status 2");
  EXPECT_EQ(s.Details.at("artifactsError"),
            "artifact path \".env\" is not allowed because env files may contain secrets");
  EXPECT_TRUE(b.Artifacts.empty());
}

TEST(CollectArtifacts, ReferencesAreSubstituted) {
  TempProject project;
  project.write("out/linux/app", "bin");
  pipeline::Pipeline p;
  p.Name = "subst";
  auto produce = runStep("produce");
  auto pack = runStep("pack");
  pack.Artifacts = {"out/${needs.produce.outputs.os}/${params.binary}"};
  auto packJob = job("pack", {pack});
  packJob.Needs = {"produce"};
  p.Stages = {stage("build", {job("produce", {produce}), packJob})};
  p.Parameters = {param("binary")};
  p.ParameterValues = pipeline::StringMap{{"binary", "app"}};
  Recording r(project, p);
  r.build->Stages[0].Jobs[0].Outputs = {{"os", "linux"}};
  auto res = collectStepArtifacts(r.st, *r.build, &r.p, 0, 1, 0);
  ASSERT_TRUE(res.has_value()) << errorOf(res);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].OriginalPath, "out/linux/app");
  EXPECT_EQ((*res)[0].StoredPath, r.stepFolder("build", "pack", "pack") + "/out/linux/app");
}

TEST(CollectArtifacts, NamesCannotLeaveTheBuildFolder) {
  EXPECT_EQ(artifactFolderName("build"), "build");
  EXPECT_EQ(artifactFolderName("a/b\\c"), "a_b_c");
  EXPECT_EQ(artifactFolderName("."), "_.");
  EXPECT_EQ(artifactFolderName(".."), "_..");
  EXPECT_EQ(artifactFolderName(""), "_");
  EXPECT_EQ(artifactFolderName("..."), "...");
  EXPECT_EQ(artifactFolderName(".hidden"), ".hidden");

  TempProject project;
  project.write("a.txt", "a");
  pipeline::Pipeline p;
  auto s = runStep(".");
  s.Artifacts = {"a.txt"};
  p.Stages = {stage("../..", {job("x/../../y", {s})})};
  Recording r(project, p);
  auto res = collect(r);
  ASSERT_TRUE(res.has_value()) << errorOf(res);
  std::string buildFolder = r.st.ArtifactsDir() + "/" + r.build->BuildID;
  EXPECT_EQ((*res)[0].StoredPath, buildFolder + "/.._../x_.._.._y/_./a.txt");
  EXPECT_TRUE(std::filesystem::exists((*res)[0].StoredPath));
  EXPECT_EQ((*res)[0].Stage, "../..");  // the record keeps the real names
}

TEST(CollectArtifacts, SymbolicLinks) {
  TempProject project;
  TempProject outside;
  outside.write("secret.txt", "outside secret");
  outside.write("dir/file.txt", "outside file");
  project.symlink(outside.path("secret.txt"), "leak.txt");
  project.symlink(outside.path("dir"), "leakdir");
  project.write(".env", "TOKEN=x\n");
  project.symlink("../.env", "dist/innocent.txt");  // a link inside the project to a secret
  project.write("real/data.txt", "data");
  project.symlink("real", "alias");  // a link to a folder inside the project
  project.write("tree/a.txt", "a");
  project.symlink(outside.path("dir"), "tree/ext");
  project.symlink(outside.path("secret.txt"), "tree/ext.txt");

  struct Case {
    std::string artifact;
    std::string message;  // empty: collected
  };
  const Case cases[] = {
      {"leak.txt", "artifact path \"leak.txt\" leads outside the project through a symbolic link"},
      {"leakdir/file.txt",
       "artifact path \"leakdir/file.txt\" leads outside the project through a symbolic link"},
      {"dist/innocent.txt",
       "artifact path \"dist/innocent.txt\" is not allowed because env files may contain secrets"},
      {"alias", ""},
      {"tree", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artifact);
    Recording r(project, withArtifacts({c.artifact}));
    auto res = collect(r);
    if (!c.message.empty()) {
      EXPECT_EQ(errorOf(res), c.message);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << errorOf(res);
    const auto& a = (*res)[0];
    if (c.artifact == "alias") {
      EXPECT_EQ(a.Sha256, Sha256Hex("data.txt\ndata"));
      EXPECT_TRUE(std::filesystem::exists(a.StoredPath + "/data.txt"));
    } else {
      // Links inside a collected folder are neither followed nor copied.
      EXPECT_EQ(a.Sha256, Sha256Hex("a.txt\na"));
      EXPECT_EQ(a.Size, 1);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a.StoredPath + "/ext")));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a.StoredPath + "/ext.txt")));
    }
  }
}

TEST(CollectArtifacts, WholeProjectLeavesTheDataFolderOut) {
  TempProject project;
  project.write("a.txt", "a");
  Recording r(project, withArtifacts({"."}));
  project.write(".mirvek-ci/cache/k/x", "cached");
  auto res = collect(r);
  ASSERT_TRUE(res.has_value()) << errorOf(res);
  EXPECT_EQ((*res)[0].Sha256, Sha256Hex("a.txt\na"));
  EXPECT_FALSE(std::filesystem::exists((*res)[0].StoredPath + "/.mirvek-ci"));
  EXPECT_TRUE(std::filesystem::exists((*res)[0].StoredPath + "/a.txt"));
}

TEST(CollectArtifacts, ArtifactsOfAllStepsAreKeptInPipelineOrder) {
  TempProject project;
  project.write("one.txt", "1");
  project.write("b.txt", "2");
  project.write("a.txt", "3");
  pipeline::Pipeline p;
  auto first = runStep("first");
  first.Artifacts = {"one.txt"};
  auto second = runStep("second");
  second.Artifacts = {"b.txt", "a.txt"};
  p.Stages = {stage("s0", {job("j", {first})}), stage("s1", {job("j", {second})})};
  Recording r(project, p);
  ASSERT_TRUE(r.rec->StepFinished(1, 0, 0, Now(), std::nullopt, {}).has_value());
  ASSERT_TRUE(r.rec->StepFinished(0, 0, 0, Now(), std::nullopt, {}).has_value());
  auto b = r.onDisk();
  ASSERT_EQ(b.Artifacts.size(), 3u);
  EXPECT_EQ(b.Artifacts[0].OriginalPath, "one.txt");
  EXPECT_EQ(b.Artifacts[1].OriginalPath, "a.txt");
  EXPECT_EQ(b.Artifacts[2].OriginalPath, "b.txt");
  EXPECT_EQ(*r.build, b);  // the recorder's own record is ordered too
}

TEST(CollectArtifacts, WithoutPipelineNothingIsCollected) {
  TempProject project;
  Recording r(project, withArtifacts({"missing"}));
  auto res = collectStepArtifacts(r.st, *r.build, nullptr, 0, 0, 0);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->empty());
}

TEST(ArtifactDigest, FilesAndFolders) {
  TempProject project;
  project.write("f.bin", std::string("\0\x01z", 3));
  project.write("empty/.keep-dir/.gitkeep", "");
  auto f = artifactDigest(project.path("f.bin"), {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size, 3);
  EXPECT_EQ(f->sha256, Sha256Hex(std::string("\0\x01z", 3)));
  auto d = artifactDigest(project.path("empty"), {});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size, 0);
  EXPECT_EQ(d->sha256, Sha256Hex(".keep-dir/.gitkeep\n"));  // an empty file still adds its path
  EXPECT_EQ(d->sha256.size(), 64u);
  auto missing = artifactDigest(project.path("nope"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotExist);
}

TEST(CopyFile, CreatesTruncatesAndRefusesLinks) {
  TempProject project;
  project.write("src.txt", "short");
  project.write("dst/old.txt", "a much longer old content");
  mode_t old = ::umask(022);
  ASSERT_TRUE(copyFile(project.path("src.txt"), project.path("new/deep/copy.txt")).has_value());
  ASSERT_TRUE(copyFile(project.path("src.txt"), project.path("dst/old.txt")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(project.path("new/deep/copy.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(project.path("new/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(old);
  EXPECT_EQ(project.read("new/deep/copy.txt"), "short");
  EXPECT_EQ(project.read("dst/old.txt"), "short");

  project.write("victim.txt", "keep me");
  project.symlink(project.path("victim.txt"), "dst/link.txt");
  EXPECT_FALSE(copyFile(project.path("src.txt"), project.path("dst/link.txt")).has_value());
  EXPECT_EQ(project.read("victim.txt"), "keep me");

  auto missing = copyFile(project.path("none.txt"), project.path("dst/x.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotExist);
}

// With the run's secrets set, nothing the recorder writes shows one: the step's error and
// details, a sensitive output (stored as "***"), and an artifact whose path was built from a
// secret, down to the stored copy's file name.
TEST(RecorderSecrets, RecordFieldsAreMasked) {
  TempProject project;
  project.write("out/tok-4242-secret.txt", "payload");
  Recording r(project, withArtifacts({"out/tok-4242-secret.txt"}));
  logs::RunSecrets secrets({"tok-4242-secret"});
  r.rec->SetSecrets(&secrets);
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, Now()));
  ASSERT_TRUE(r.rec->StepFinished(0, 0, 0, Now(), std::nullopt,
                                  {{"conditionResult", "true"},
                                   {"outputs", "api_token=plain-but-sensitive\nversion=tok-4242-secret-1"}}));
  store::Build b = r.onDisk();
  const store::BuildStep& step = b.Stages.at(0).Jobs.at(0).Steps.at(0);
  EXPECT_EQ(step.Details.at("outputs"), "api_token=***\nversion=***-1");
  EXPECT_EQ(b.Stages.at(0).Jobs.at(0).Outputs.at("api_token"), "***");
  ASSERT_EQ(b.Artifacts.size(), 1u);
  const store::Artifact& a = b.Artifacts[0];
  EXPECT_EQ(a.OriginalPath, "out/***.txt");
  EXPECT_EQ(a.FileName, "***.txt");
  EXPECT_EQ(a.StoredPath.find("tok-4242-secret"), std::string::npos) << a.StoredPath;
  std::ifstream copy(a.StoredPath);
  std::string content((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "payload");

  // A failing step's error quoting a secret (another run, so another project).
  TempProject other;
  Recording f(other, withArtifacts({}));
  f.rec->SetSecrets(&secrets);
  ASSERT_TRUE(f.rec->StepStarted(0, 0, 0, Now()));
  (void)f.rec->StepFinished(0, 0, 0, Now(), Error("invalid output key \"tok-4242-secret\""),
                            {{"error", "bad tok-4242-secret"}});
  store::Build fb = f.onDisk();
  const store::BuildStep& failed = fb.Stages.at(0).Jobs.at(0).Steps.at(0);
  EXPECT_EQ(failed.Error, "invalid output key \"***\"");
  EXPECT_EQ(failed.Details.at("error"), "bad ***");
}

}  // namespace
}  // namespace vrk::recorder
