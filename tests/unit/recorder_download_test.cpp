// Downloads of a needed job's artifacts into a later step's directory.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "recorder/recorder.h"
#include "recorder_fixture.h"

namespace vrk::recorder {
namespace {

using testing::job;
using testing::Recording;
using testing::runStep;
using testing::stage;
using testing::TempProject;

// Stage "build": job "build" stores build/app.js, tools/app.js and the folder dist; job "empty"
// stores nothing; job "deploy" downloads. Stage "other" has a job "build" that stores app.js.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write("build/app.js", "built");
    project.write("tools/app.js", "tool");
    project.write("dist/index.html", "<html>");
    project.write("dist/css/site.css", "body{}");
    project.write("app.js", "other stage");
    pipeline::Pipeline p;
    p.Name = "dl";
    auto make = runStep("make");
    make.Artifacts = {"tools/app.js", "build/app.js", "dist"};
    auto otherMake = runStep("make");
    otherMake.Artifacts = {"app.js"};
    p.Stages = {stage("build", {job("build", {make}), job("empty", {runStep("noop")}),
                                job("deploy", {runStep("fetch")})}),
                stage("other", {job("build", {otherMake})})};
    r = std::make_unique<Recording>(project, p);
    ASSERT_TRUE(r->rec->StepFinished(0, 0, 0, Now(), std::nullopt, {}).has_value());
    ASSERT_TRUE(r->rec->StepFinished(0, 1, 0, Now(), std::nullopt, {}).has_value());
    ASSERT_TRUE(r->rec->StepFinished(1, 0, 0, Now(), std::nullopt, {}).has_value());
    ASSERT_EQ(r->build->Artifacts.size(), 4u);
    target = project.path("work/deploy");
  }

  Result<std::vector<engine::ArtifactDownload>> download(std::vector<std::string> files,
                                                         std::string to = "",
                                                         bool overwrite = false,
                                                         std::string from = "build") {
    pipeline::DownloadArtifacts d;
    d.From = std::move(from);
    d.To = std::move(to);
    d.Files = std::move(files);
    d.Overwrite = overwrite;
    return r->rec->DownloadArtifacts(0, 2, 0, d, target);
  }

  static std::string errorOf(const Result<std::vector<engine::ArtifactDownload>>& res) {
    return res ? std::string("<no error>") : res.error().message();
  }
  static std::vector<std::string> shown(const std::vector<engine::ArtifactDownload>& got) {
    std::vector<std::string> out;
    for (const auto& d : got) out.push_back(d.Artifact + " -> " + d.Target);
    return out;
  }

  TempProject project;
  std::unique_ptr<Recording> r;
  std::string target;
};

TEST_F(Download, AllArtifactsOfTheJobInRecordOrder) {
  auto before = r->onDisk();
  auto got = download({}, "vendor");
  ASSERT_TRUE(got.has_value()) << errorOf(got);
  EXPECT_EQ(shown(*got), (std::vector<std::string>{"build/app.js -> vendor/build/app.js",
                                                   "dist -> vendor/dist",
                                                   "tools/app.js -> vendor/tools/app.js"}));
  EXPECT_EQ(project.read("work/deploy/vendor/build/app.js"), "built");
  EXPECT_EQ(project.read("work/deploy/vendor/tools/app.js"), "tool");
  EXPECT_EQ(project.read("work/deploy/vendor/dist/index.html"), "<html>");
  EXPECT_EQ(project.read("work/deploy/vendor/dist/css/site.css"), "body{}");
  EXPECT_FALSE(project.exists("work/deploy/vendor/app.js"));  // the other stage's job
  EXPECT_EQ(r->onDisk(), before);  // downloads never change the record
}

TEST_F(Download, SelectionByPathOrName) {
  struct Case {
    std::vector<std::string> files;
    std::string result;  // the downloads, or the error
  };
  const Case cases[] = {
      {{"app.js"}, "artifact \"app.js\" from dependency job \"build\" is ambiguous"},
      {{"build/app.js"}, "build/app.js -> build/app.js"},
      {{"dist", "tools/app.js"}, "dist -> dist; tools/app.js -> tools/app.js"},
      {{"index.html"}, "artifact \"index.html\" not found from dependency job \"build\""},
      {{"x/app.js"}, "artifact \"x/app.js\" not found from dependency job \"build\""},
      {{"build/app.js", "missing"}, "artifact \"missing\" not found from dependency job \"build\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::filesystem::remove_all(target);
    auto got = download(c.files);
    std::string text = got ? Join(shown(*got), "; ") : got.error().message();
    EXPECT_EQ(text, c.result);
  }
  // A failing selection copies nothing at all.
  std::filesystem::remove_all(target);
  ASSERT_FALSE(download({"build/app.js", "missing"}).has_value());
  EXPECT_FALSE(project.exists("work/deploy/build/app.js"));
}

TEST_F(Download, CandidatesComeFromTheDownloadingStepsStage) {
  // Stage "other" has its own job "build" with a single app.js: the name is not ambiguous there.
  pipeline::DownloadArtifacts d;
  d.From = "build";
  d.Files = {"app.js"};
  auto other = r->rec->DownloadArtifacts(1, 0, 0, d, target);
  ASSERT_TRUE(other.has_value()) << errorOf(other);
  EXPECT_EQ(shown(*other), std::vector<std::string>{"app.js -> app.js"});
  EXPECT_EQ(project.read("work/deploy/app.js"), "other stage");
}

TEST_F(Download, ExistingTargetNeedsOverwrite) {
  ASSERT_TRUE(download({"build/app.js", "dist"}, "out").has_value());
  auto again = download({"build/app.js"}, "out");
  EXPECT_EQ(errorOf(again), "artifact download target already exists: out/build/app.js");

  project.write("work/deploy/out/build/app.js", "changed and made longer");
  project.write("work/deploy/out/dist/index.html", "edited");
  auto forced = download({"build/app.js", "dist"}, "out", true);
  ASSERT_TRUE(forced.has_value()) << errorOf(forced);
  EXPECT_EQ(project.read("work/deploy/out/build/app.js"), "built");
  EXPECT_EQ(project.read("work/deploy/out/dist/index.html"), "<html>");
}

TEST_F(Download, JobWithoutArtifactsDownloadsNothing) {
  auto got = download({}, "nothing", false, "empty");
  ASSERT_TRUE(got.has_value()) << errorOf(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(std::filesystem::is_directory(target + "/nothing"));
}

TEST_F(Download, TargetMustStayInsideTheStepDirectory) {
  for (std::string to : {"..", "../escape", "/tmp/vrk-escape", "a/../../escape", "..\\escape"}) {
    SCOPED_TRACE(to);
    auto got = download({"build/app.js"}, to);
    EXPECT_EQ(errorOf(got),
              "artifact download target " + Quote(to) + " must stay inside the step directory");
  }
  EXPECT_FALSE(project.exists("work/escape"));
  EXPECT_FALSE(project.exists("work/build"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/vrk-escape"));
}

}  // namespace
}  // namespace vrk::recorder
