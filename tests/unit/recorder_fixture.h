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

#include "unit/live_runs.h"
#include "unit/temp_tree.h"

#include "pipeline/model.h"
#include "recorder/recorder.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::recorder::testing {

using TempProject = vrk::test_support::TempTree;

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
    // The run's lock, held as the running process holds it: readers leave the record alone.
    live.HoldIfUnfinished(st, *build);
    rec = std::make_unique<BuildRecorder>(st, build, &p, std::move(sink));
  }
  // The record on disk once the recorder has written every change.
  store::Build onDisk() const {
    if (auto flushed = rec->Flush(); !flushed) ADD_FAILURE() << flushed.error().message();
    return onDiskNow();
  }
  // The record on disk at this moment, exactly as saved.
  store::Build onDiskNow() const {
    auto b = st.LoadBuildAsSaved(build->BuildID);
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
  test_support::LiveRuns live;
  std::shared_ptr<store::Build> build;
  std::unique_ptr<BuildRecorder> rec;
};

}  // namespace vrk::recorder::testing
