// A throw-away project folder with a build store inside it, a small pipeline and a build record
// made from it, for the recorder tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/model.h"
#include "recorder/recorder.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::recorder::testing {

class TempProject {
 public:
  TempProject() {
    std::string templ = (std::filesystem::path(::testing::TempDir()) / "vrk-rec-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
  }
  ~TempProject() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << rel;
  }
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << rel;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path(rel), ec));
  }

 private:
  std::string root_;
};

inline pipeline::Step runStep(std::string name, std::string run = "echo hi") {
  pipeline::Step s;
  s.Name = std::move(name);
  s.Run = std::move(run);
  s.runDefined = true;
  return s;
}

inline pipeline::Job job(std::string name, std::vector<pipeline::Step> steps) {
  pipeline::Job j;
  j.Name = std::move(name);
  j.Steps = std::move(steps);
  return j;
}

inline pipeline::Stage stage(std::string name, std::vector<pipeline::Job> jobs) {
  pipeline::Stage s;
  s.Name = std::move(name);
  s.Jobs = std::move(jobs);
  return s;
}

// A recorder over a fresh record of `p` whose pipeline file lies in the project folder and whose
// store is the project's data folder. The record has been saved once, as a run would.
struct Recording {
  Recording(const TempProject& project, pipeline::Pipeline pipe,
            std::shared_ptr<NodeLogSink> sink = nullptr)
      : p(std::move(pipe)), st(store::New(project.path(".mirvek-ci"))) {
    p.BaseDir = project.root();
    build = std::make_shared<store::Build>();
    build->BuildID = "20250314-091502.123456789";
    build->PipelineName = p.Name;
    build->Status = store::StatusRunning;
    build->StartedAt = Now();
    build->Duration = "0s";
    build->PipelineFilePath = project.path("mirvek-ci.yaml");
    build->Stages = NewBuildStages(p);
    EXPECT_TRUE(st.SaveBuild(*build).has_value());
    rec = std::make_unique<BuildRecorder>(st, build, &p, std::move(sink));
  }
  // The record as it is on disk now.
  store::Build onDisk() const {
    auto b = st.LoadBuild(build->BuildID);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? *b : store::Build{};
  }
  std::string stepFolder(const std::string& stageName, const std::string& jobName,
                         const std::string& stepName) const {
    return st.ArtifactsDir() + "/" + build->BuildID + "/" + stageName + "/" + jobName + "/" +
           stepName;
  }

  pipeline::Pipeline p;
  store::Store st;
  std::shared_ptr<store::Build> build;
  std::unique_ptr<BuildRecorder> rec;
};

}  // namespace vrk::recorder::testing
