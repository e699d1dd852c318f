// Cost of saving a build record, the unit of work the recorder pays after every stage, job and step
// event. Prints medians over many saves of a typical record, and the ratio of a durable save
// (flushed to disk) to the same atomic replacement without the flush, measured in the same run.
// "fsync'd atomic write" is the plain form of a durable replacement (temporary file, write, fsync,
// close, rename) of the same bytes, without anything of ours: the yardstick for a save's cost.
//
//   store_bench [folder] [rounds] [record file]
//
// With a record file (a .mirvek-ci/builds/<id>.json), the cost of saving that record is printed
// as well.
//
// The records are written in a new folder inside `folder` (default: the temporary folder), which
// should be on the disk whose cost is wanted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/time.h"
#include "store/build_json.h"
#include "store/store.h"

namespace {

using namespace vrk;
using namespace vrk::store;
using Clock = std::chrono::steady_clock;

// A record as it looks midway through a modest run: 3 stages of 2 jobs of 4 steps, details maps,
// parameters and a few artifacts.
Build typicalRecord() {
  Build b;
  b.BuildID = NewBuildID();
  b.PipelineName = "web-app";
  b.Schema = "mirvek/v1";
  b.Dialect = "mirvek";
  b.Status = StatusRunning;
  b.StartedAt = Now();
  b.Duration = "0s";
  b.OS = HostOS();
  b.Architecture = HostArchitecture();
  b.PipelineFilePath = "mirvek-ci.yaml";
  b.LogFilePath = ".mirvek-ci/logs/" + b.BuildID + ".log";
  b.SnapshotID = b.BuildID;
  b.SnapshotFilePath = ".mirvek-ci/snapshots/" + b.BuildID + ".json";
  b.SourceFileCount = 240;
  b.SourceTotalSize = 1843200;
  b.Parameters = {{"environment", "staging"}, {"deployToken", "****"}};
  const char* stageNames[] = {"build", "test", "package"};
  for (size_t s = 0; s < 3; ++s) {
    BuildStage stage;
    stage.ID = StageNodeID(s);
    stage.Type = "stage";
    stage.Status = s == 0 ? StatusSuccess : StatusQueued;
    stage.Name = stageNames[s];
    stage.MaxParallel = 2;
    for (size_t j = 0; j < 2; ++j) {
      BuildJob job;
      job.ID = JobNodeID(s, j);
      job.ParentID = stage.ID;
      job.Type = "job";
      job.Name = fmt::format("{}-{}", stage.Name, j);
      if (s > 0) job.Needs = {fmt::format("{}-0", stageNames[s - 1])};
      job.Status = stage.Status;
      for (size_t k = 0; k < 4; ++k) {
        BuildStep step;
        step.ID = StepNodeID(s, j, k);
        step.ParentID = job.ID;
        step.Name = fmt::format("step {}", k);
        step.Status = stage.Status;
        step.Type = "run";
        step.Condition = "success()";
        step.WorkingDir = ".";
        step.Shell = "sh";
        if (s == 0) {
          step.StartedAt = Now();
          step.FinishedAt = Now();
          step.Duration = "1.234s";
          step.ConditionResult = true;
          step.Attempts = 1;
          step.MaxAttempts = 1;
          step.Details = {{"attempts", "1"},       {"maxAttempts", "1"}, {"condition", "success()"},
                          {"conditionResult", "true"}, {"shell", "sh"},  {"workingDir", "."},
                          {"type", "run"}};
        }
        job.Steps.push_back(std::move(step));
      }
      stage.Jobs.push_back(std::move(job));
    }
    b.Stages.push_back(std::move(stage));
  }
  for (int a = 0; a < 3; ++a) {
    b.Artifacts.push_back(Artifact{fmt::format("dist/part{}.js", a),
                                   fmt::format(".mirvek-ci/artifacts/{}/build/build-0/step 3/dist/part{}.js", b.BuildID, a),
                                   fmt::format("part{}.js", a), 20480, std::string(64, 'e'),
                                   fmt::format("dist/part{}.js", a), "build", "build-0", "step 3"});
  }
  return b;
}

struct Stats {
  double median = 0, p10 = 0, p90 = 0;  // microseconds
};

Stats measure(int rounds, const std::function<void()>& op) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pick = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  return {pick(0.5), pick(0.1), pick(0.9)};
}

// Temporary file, write, fsync, close, rename: one fsync'd atomic write of `data` to `path`.
bool fsyncedReplace(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void print(const char* what, const Stats& s) {
  fmt::print("{:<44} median {:>9.1f} us   p10 {:>9.1f} us   p90 {:>9.1f} us\n", what, s.median,
             s.p10, s.p90);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // A fresh folder inside the chosen one, removed at the end, so the run leaves nothing behind.
  fs::path parent = argc > 1 && argv[1][0] != '\0' ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string tmpl = (parent / "vrk-store-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  if (rounds < 1) rounds = 200;

  Store store = New(root + "/.mirvek-ci");
  if (auto st = store.Ensure(); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  Build record = typicalRecord();
  const std::string text = EncodeBuild(record);
  const std::string path = store.BuildPath(record.BuildID);
  fmt::print("record: {} bytes, {} steps; folder {}; {} rounds\n", text.size(), 3 * 2 * 4, root,
             rounds);

  bool failed = false;
  auto check = [&](const Status& st) {
    if (!st && !failed) {
      fmt::print(stderr, "error: {}\n", st.error().message());
      failed = true;
    }
  };
  Stats encode = measure(rounds, [&] {
    std::string t = EncodeBuild(record);
    if (t.empty()) failed = true;
  });
  Stats plain = measure(rounds, [&] { check(WriteFileAtomic(path, text, /*sync=*/false)); });
  const std::string yardstick = root + "/plain.json";
  Stats written = measure(rounds, [&] {
    if (!fsyncedReplace(yardstick, text)) failed = true;
  });
  Stats durable = measure(rounds, [&] {
    record.Stages[1].Jobs[0].Steps[0].Duration = "0s";  // a change, as a recorder event makes
    check(store.SaveBuild(record));
  });
  Stats load = measure(rounds, [&] {
    auto b = store.LoadBuild(record.BuildID);
    if (!b) failed = true;
  });

  print("encode only", encode);
  print("atomic replace, not flushed (baseline)", plain);
  print("fsync'd atomic write of the same bytes", written);
  print("SaveBuild: atomic replace, fsync'd", durable);
  print("LoadBuild", load);
  fmt::print("durable save / unflushed replace: {:.1f}x\n", durable.median / plain.median);

  // A given record (a real run's), saved as it is, for the cost at its size.
  if (argc > 3) {
    std::string given = argv[3];
    std::string dir = given.substr(0, given.rfind('/'));
    std::string name = given.substr(given.rfind('/') + 1);
    std::string id = name.substr(0, name.size() - 5);
    Store source = New(dir.substr(0, dir.rfind('/')));
    auto loaded = source.LoadBuild(id);
    if (!loaded) {
      fmt::print(stderr, "load {}: {}\n", given, loaded.error().message());
      return 1;
    }
    Build big = *loaded;
    Stats saveBig = measure(rounds, [&] { check(store.SaveBuild(big)); });
    const std::string bigText = EncodeBuild(big);
    Stats writeBig = measure(rounds, [&] {
      if (!fsyncedReplace(yardstick, bigText)) failed = true;
    });
    Stats encodeBig = measure(rounds, [&] {
      if (EncodeBuild(big).empty()) failed = true;
    });
    // As the recorder's writer encodes: one step changed since the last save.
    EncodeCache cache;
    (void)EncodeBuild(big, cache);
    BuildStep* changing = nullptr;
    for (auto& stage : big.Stages) {
      for (auto& job : stage.Jobs) {
        if (!job.Steps.empty()) changing = &job.Steps.back();
      }
    }
    int round = 0;
    Stats encodeCached = measure(rounds, [&] {
      if (changing != nullptr) changing->Duration = std::to_string(++round) + "ms";
      if (EncodeBuild(big, cache).empty()) failed = true;
    });
    fmt::print("given record: {} bytes\n", bigText.size());
    print("encode the given record", encodeBig);
    print("encode it again, one step changed, cached", encodeCached);
    print("SaveBuild of the given record, fsync'd", saveBig);
    print("fsync'd atomic write of the given record", writeBig);
  }

  fs::remove_all(root);
  return failed ? 1 : 0;
}
