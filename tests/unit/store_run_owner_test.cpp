#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "store/retention.h"
#include "store/run_owner.h"
#include "store/store.h"
#include "unit/temp_tree.h"

namespace vrk::store {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// A run as its process leaves it when killed in its first step: one stage, one job, a started
// step and one that never began.
Build liveRecord(const std::string& id, const std::string& status) {
  const Time start = Now() - std::chrono::seconds(30);
  Build b;
  b.BuildID = id;
  b.Status = status;
  b.StartedAt = start;
  b.Duration = "0s";
  BuildStep began;
  began.Name = "build";
  began.Status = StatusRunning;
  began.StartedAt = start + std::chrono::seconds(1);
  began.Duration = "0s";
  BuildStep waiting;
  waiting.Name = "test";
  waiting.Status = StatusQueued;
  BuildJob job;
  job.Name = "main";
  job.Status = StatusRunning;
  job.StartedAt = start;
  job.Steps = {began, waiting};
  BuildStage stage;
  stage.Name = "ci";
  stage.Status = StatusRunning;
  stage.StartedAt = start;
  stage.Jobs = {job};
  b.Stages = {stage};
  return b;
}

// A lock held the way another process holds it: on an open file of its own.
int holdLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(RunOwnerTest, ReadersSettleOnlyRunsWhoseOwnerIsGone) {
  TempTree t;
  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  struct Case {
    std::string id;
    std::string status;
    enum { NoLockFile, FreeLockFile, Held } lock;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"20260101-000000.000000001", "running", Case::NoLockFile, true},
      {"20260101-000000.000000002", "queued", Case::NoLockFile, true},
      {"20260101-000000.000000003", "running", Case::FreeLockFile, true},
      {"20260101-000000.000000004", "running", Case::Held, false},
      {"20260101-000000.000000005", "queued", Case::Held, false},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    ASSERT_TRUE(st.SaveBuild(liveRecord(c.id, c.status)));
    if (c.lock == Case::FreeLockFile) t.write(".mirvek-ci/builds/" + c.id + ".lock", "");
    if (c.lock == Case::Held) held.push_back(holdLock(RunLockPath(st, c.id)));
    // What a save cut short by the kill leaves beside the record and the snapshot document.
    t.write(".mirvek-ci/builds/." + c.id + ".json.tmp-Ab12Cd", "{");
    t.write(".mirvek-ci/snapshots/." + c.id + ".json.tmp-Ab12Cd", "{");
  }
  // Settled records are never rewritten: same bytes after the listing.
  Build done = liveRecord("20260101-000000.000000006", StatusSuccess);
  done.FinishedAt = Now();
  ASSERT_TRUE(st.SaveBuild(done));
  const std::string doneBytes = ReadFile(st.BuildPath(done.BuildID)).value();

  auto listed = st.ListBuilds();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), cases.size() + 1);
  EXPECT_EQ(ReadFile(st.BuildPath(done.BuildID)).value(), doneBytes);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto saved = st.LoadBuildAsSaved(c.id);
    ASSERT_TRUE(saved);
    const auto inList = std::find_if(listed->begin(), listed->end(),
                                     [&](const Build& b) { return b.BuildID == c.id; });
    ASSERT_NE(inList, listed->end());
    EXPECT_EQ(inList->Status, saved->Status) << "the listing shows what is on disk";
    const bool tempsLeft = fs::exists(t.path(".mirvek-ci/builds/." + c.id + ".json.tmp-Ab12Cd")) ||
                           fs::exists(t.path(".mirvek-ci/snapshots/." + c.id + ".json.tmp-Ab12Cd"));
    if (!c.settled) {
      EXPECT_EQ(saved->Status, c.status);
      EXPECT_FALSE(saved->FinishedAt.has_value());
      EXPECT_TRUE(tempsLeft) << "a live run's temporary files were removed";
      EXPECT_TRUE(fs::exists(RunLockPath(st, c.id)));
      continue;
    }
    EXPECT_EQ(saved->Status, StatusCancelled);
    EXPECT_EQ(saved->Error, kRunInterruptedText);
    ASSERT_TRUE(saved->FinishedAt.has_value());
    EXPECT_GE(*saved->FinishedAt, saved->StartedAt);
    EXPECT_NE(saved->Duration, "0s");
    EXPECT_FALSE(tempsLeft);
    EXPECT_FALSE(fs::exists(RunLockPath(st, c.id)));
    // Every node is settled as a cancelled run's are, and none is left without an end.
    const BuildStage& stage = saved->Stages.at(0);
    const BuildJob& job = stage.Jobs.at(0);
    EXPECT_EQ(stage.Status, StatusCancelled);
    EXPECT_EQ(job.Status, StatusCancelled);
    EXPECT_EQ(job.Steps[0].Status, StatusCancelled);
    EXPECT_EQ(job.Steps[1].Status, StatusSkipped);
    EXPECT_EQ(stage.FinishedAt, saved->FinishedAt);
    EXPECT_EQ(job.FinishedAt, saved->FinishedAt);
    EXPECT_EQ(job.Steps[0].FinishedAt, saved->FinishedAt);
    EXPECT_FALSE(job.Steps[1].FinishedAt.has_value()) << "a step that never began has no end";
  }

  // Once the live owners end, the next reader settles their runs too, through LoadBuild alone.
  for (int fd : held) ::close(fd);
  auto later = st.LoadBuild(cases[3].id);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Status, StatusCancelled);
  EXPECT_EQ(st.LoadBuildAsSaved(cases[3].id)->Status, StatusCancelled);
  auto count = SettleOrphanedRuns(st);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);  // the queued one; nothing else is left to settle
  EXPECT_EQ(*SettleOrphanedRuns(st), 0);
}

TEST(RunOwnerTest, AnOwnerThatFinishedIsNotOverwritten) {
  // The owner saves its final record and removes its lock file between a reader's first look and
  // its lock: the reader must keep the final record it finds under the lock.
  TempTree t;
  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  Build seen = liveRecord("20260101-000000.000000007", StatusRunning);
  Build final = seen;
  final.Status = StatusSuccess;
  final.FinishedAt = Now();
  ASSERT_TRUE(st.SaveBuild(final));
  EXPECT_FALSE(SettleIfOrphaned(st, seen));
  EXPECT_EQ(seen.Status, StatusSuccess);
  EXPECT_EQ(st.LoadBuildAsSaved(seen.BuildID)->Status, StatusSuccess);
  EXPECT_FALSE(fs::exists(RunLockPath(st, seen.BuildID)));
}

TEST(RunOwnerTest, LockIsExclusiveAndGoesWithItsOwner) {
  TempTree t;
  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  const std::string path = RunLockPath(st, "20260101-000000.000000008");
  {
    RunLock first;
    ASSERT_TRUE(first.Acquire(path));
    RunLock second;
    EXPECT_FALSE(second.Acquire(path)) << "two owners of one run";
    // A sweep finds it held and leaves it.
    ASSERT_TRUE(SweepTempFiles(st, Now()));
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

// A child process that holds a lock of its own and then waits to be ended. `take` runs in the
// child; the parent returns once the child has taken it.
template <typename Take>
pid_t childHolding(Take take) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const bool ok = take();
    (void)!::write(ready[1], ok ? "1" : "0", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1') << "the child could not take its lock";
  ::close(ready[0]);
  return pid;
}

// Whether the child is still running (not ended, not a zombie waiting).
bool stillRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Ends the child and returns the signal that ended it.
int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    // Given a moment to act on a signal sent just before.
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10 * 1000);
  }
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(RunOwnerTest, PipelineLockAdmitsOneRunNamesItAndGoesWithItsHolder) {
  TempTree t;
  const std::string data = t.path(".mirvek-ci");
  fs::create_directories(data);
  {
    PipelineLock first;
    ASSERT_TRUE(first.Acquire(data, "20260101-000000.000000001"));
    PipelineLock second;
    Status refused = second.Acquire(data, "20260101-000000.000000002");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              std::string(kPipelineBusyText) + " (build 20260101-000000.000000001)");
  }
  // Released: the next run takes it.
  PipelineLock next;
  ASSERT_TRUE(next.Acquire(data, "20260101-000000.000000003"));
  next.Release();

  // Another process holds it until it is killed outright.
  const pid_t holder = childHolding([&] {
    static PipelineLock held;
    return static_cast<bool>(held.Acquire(data, "20260101-000000.000000004"));
  });
  PipelineLock blocked;
  Status busy = blocked.Acquire(data, "20260101-000000.000000005");
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("20260101-000000.000000004"), std::string::npos);
  ::kill(holder, SIGKILL);
  reap(holder);
  EXPECT_TRUE(blocked.Acquire(data, "20260101-000000.000000005"));
}

TEST(RunOwnerTest, InterruptReachesOnlyTheLiveHolderOfTheRunsLock) {
  TempTree t;
  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  const std::string id = "20260101-000000.000000009";
  const std::string path = RunLockPath(st, id);

  // The lock file names a live process that does not hold the lock: it is left alone.
  const pid_t bystander = childHolding([] { return true; });
  ASSERT_TRUE(WriteFileAtomic(path, std::to_string(bystander) + "\n"));
  // And the same file naming this very process, or nothing usable.
  struct Case {
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{std::to_string(bystander)},
                                         {std::to_string(::getpid())},
                                         {"not a pid"},
                                         {""}}) {
    ASSERT_TRUE(WriteFileAtomic(path, c.text + "\n"));
    EXPECT_FALSE(InterruptRunOwner(st, id)) << "lock file " << c.text;
  }
  EXPECT_TRUE(stillRunning(bystander));
  ::kill(bystander, SIGKILL);
  reap(bystander);
  fs::remove(path);

  // The process that took the run's lock gets the interrupt a Ctrl-C would give it.
  const pid_t owner = childHolding([&] {
    static RunLock held;
    return static_cast<bool>(held.Acquire(path));
  });
  EXPECT_TRUE(InterruptRunOwner(st, id));
  EXPECT_EQ(reap(owner), SIGINT);
  // Gone: nothing is sent again.
  EXPECT_FALSE(InterruptRunOwner(st, id));
}

TEST(RunOwnerTest, SweepRemovesADeadRunsLeftoversAtOnceAndKeepsALiveRunsFiles) {
  TempTree t;
  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  const std::string dead = "20260101-000000.000000009", live = "20260101-000000.000000010";
  // The dead run was killed before its first save: a lock file and temporary files, all recent.
  t.write(".mirvek-ci/builds/" + dead + ".lock", "");
  t.write(".mirvek-ci/snapshots/." + dead + ".json.tmp-Ab12Cd", "{");
  t.write(".mirvek-ci/tmp/vrk-output-1", "");
  const int liveLock = holdLock(RunLockPath(st, live));
  t.write(".mirvek-ci/snapshots/." + live + ".json.tmp-Xy34Zw", "{");
  const std::string liveOutputs = t.write(".mirvek-ci/tmp/vrk-output-2", "");
  const int liveFile = ::open(liveOutputs.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveFile, 0);
  // A temporary file of no known run is only judged by its age.
  t.write(".mirvek-ci/builds/.20260101-000000.000000011.json.tmp-Qw56Er", "{");

  auto swept = SweepTempFiles(st, Now());
  ::close(liveFile);
  ::close(liveLock);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 3);
  EXPECT_FALSE(fs::exists(t.path(".mirvek-ci/builds/" + dead + ".lock")));
  EXPECT_FALSE(fs::exists(t.path(".mirvek-ci/snapshots/." + dead + ".json.tmp-Ab12Cd")));
  EXPECT_FALSE(fs::exists(t.path(".mirvek-ci/tmp/vrk-output-1")));
  EXPECT_TRUE(fs::exists(t.path(".mirvek-ci/snapshots/." + live + ".json.tmp-Xy34Zw")));
  EXPECT_TRUE(fs::exists(liveOutputs));
  EXPECT_TRUE(fs::exists(RunLockPath(st, live)));
  EXPECT_TRUE(fs::exists(t.path(".mirvek-ci/builds/.20260101-000000.000000011.json.tmp-Qw56Er")));
}

TEST(RunOwnerTest, WriterTempsOfOneFileAreSweptWhenOldAndUnheld) {
  TempTree t;
  const std::string before = t.write("p/.project.json.tmp-Ab12Cd", "{");
  const std::string other = t.write("p/.notes.txt.tmp-Ab12Cd", "x");  // not the writer's file
  const std::string held = t.write("p/.project.json.tmp-Xy34Zw", "{");
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto swept = SweepWriterTemps(t.path("p"), "project.json", Now() + std::chrono::seconds(1));
  ::close(fd);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_FALSE(fs::exists(before));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(held));
  const std::string fresh = t.write("p/.project.json.tmp-Zz99Zz", "{");
  EXPECT_EQ(*SweepWriterTemps(t.path("p"), "project.json", Now() - std::chrono::seconds(60)), 0);
  EXPECT_TRUE(fs::exists(fresh)) << "a file written after the cut-off went";
}

}  // namespace
}  // namespace vrk::store
