#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "engine/process.h"
#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace std::chrono_literals;
using testing::ProcessesWithArg;
using testing::SecondsSince;
using testing::TempTree;
using testing::UniqueSleep;

struct Ran {
  Status status;
  std::string output;
};

// Starts `sh -c script` (below `sup`, or a supervisor of its own), waits for it without a
// deadline and finishes it.
Ran runSh(const std::string& script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"},
          const std::string& dir = "", std::shared_ptr<Supervisor> sup = nullptr) {
  logs::StringWriter out;
  auto p = ChildProcess::Start({"/bin/sh", {"-c", script}, dir, std::move(env), &out, sup});
  if (!p) return Ran{Fail(p.error()), ""};
  auto st = (*p)->Wait(Context());
  (*p)->Finish();
  return Ran{st.value_or(Fail("no result")), out.str()};
}

std::shared_ptr<Supervisor> startSupervisor() {
  auto s = Supervisor::Start();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : nullptr;
}

// Every case once with no supervisor given, then every case again on `shared`.
std::vector<std::pair<std::string, std::shared_ptr<Supervisor>>> withAndWithoutShared(
    const std::vector<std::string>& cases, const std::shared_ptr<Supervisor>& shared) {
  std::vector<std::pair<std::string, std::shared_ptr<Supervisor>>> out;
  for (const std::string& c : cases) out.emplace_back(c, nullptr);
  for (const std::string& c : cases) out.emplace_back(c, shared);
  return out;
}

TEST(ChildProcessTest, GetsExactlyTheGivenEnvironment) {
  logs::StringWriter out;
  auto p = ChildProcess::Start({"/usr/bin/env", {}, "", {"A=1", "B=x y", "EMPTY="}, &out, nullptr});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto st = (*p)->Wait(Context());
  (*p)->Finish();
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ(out.str(), "A=1\nB=x y\nEMPTY=\n");
}

TEST(ChildProcessTest, OutputStdinAndDescriptors) {
  // Both streams share one pipe, so their order is kept.
  Ran r = runSh("echo out; echo err >&2; echo out2");
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
  // Standard input is empty, never the runner's own.
  r = runSh("cat; echo done");
  EXPECT_EQ(r.output, "done\n");
  // Nothing but 0, 1 and 2 reaches the command (3 is the listing's own folder handle).
  r = runSh("ls /proc/self/fd");
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
  // The command leads a process group and a session of its own, without a terminal.
  r = runSh("cat /proc/$$/stat; (: < /dev/tty) 2>/dev/null || echo no-tty");
  std::istringstream stat(r.output.substr(0, r.output.find(')')) + " " +
                          r.output.substr(r.output.rfind(')') + 1));
  std::string pid, comm, state, ppid, pgrp, session;
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_NE(r.output.find("\nno-tty\n"), std::string::npos) << r.output;
  // Binary output arrives unchanged at this level.
  r = runSh("printf '\\000\\001\\377x'");
  EXPECT_EQ(r.output, std::string("\0\1\xffx", 4));
}

TEST(ChildProcessTest, WorkingDirectory) {
  TempTree dir;
  Ran r = runSh("pwd", {}, dir.root());
  EXPECT_EQ(r.output, std::filesystem::canonical(dir.root()).string() + "\n");
}

TEST(ChildProcessTest, ExitResults) {
  struct Case {
    std::string script;
    std::string message;  // empty: success
  };
  std::vector<Case> cases = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Ran r = runSh(c.script);
    if (c.message.empty()) {
      EXPECT_TRUE(r.status.has_value());
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().message(), c.message);
    }
  }
}

TEST(ChildProcessTest, StartFailures) {
  TempTree dir;
  std::string plain = dir.path("plain");
  std::ofstream(plain) << "data";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    ProcessOptions opts;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"no-such-program-vrk", {}, "", {}, nullptr, nullptr},
       "exec: \"no-such-program-vrk\": executable file not found in $PATH"},
      {{"/bin/sh", {"-c", "true"}, dir.path("missing"), {}, nullptr, nullptr},
       "chdir " + dir.path("missing") + ": no such file or directory"},
      {{plain, {}, "", {}, nullptr, nullptr}, "fork/exec " + plain + ": permission denied"},
      {{dir.path("nope"), {}, "", {}, nullptr, nullptr},
       "fork/exec " + dir.path("nope") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = ChildProcess::Start(c.opts);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(ChildProcessTest, LargeOutputIsReadCompletely) {
  Ran r = runSh("head -c 3000000 /dev/zero | tr '\\0' a; echo; echo end");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output.size(), 3000000u + 5u);
  EXPECT_EQ(r.output.substr(r.output.size() - 5), "\nend\n");
}

// A deadline ends the whole tree, including members that left the process group and session
// and members whose parent is already gone.
TEST(ChildProcessTest, KillingTheTreeLeavesNothingBehind) {
  std::vector<std::string> scripts = {
      "setsid sleep {M} & sleep {M}",
      "(setsid sleep {M} &); sleep {M}",
      "trap '' TERM INT HUP; sh -c 'trap \"\" TERM; sleep {M}' & sleep {M}",
      "setsid sh -c 'setsid sleep {M} & sleep {M}' & wait",
  };
  // Each case on a supervisor of its own, then all of them in turn on one shared supervisor.
  std::shared_ptr<Supervisor> shared = startSupervisor();
  for (auto [script, sup] : withAndWithoutShared(scripts, shared)) {
    std::string m = UniqueSleep();
    for (size_t at; (at = script.find("{M}")) != std::string::npos;) script.replace(at, 3, m);
    SCOPED_TRACE(script + (sup ? " (shared supervisor)" : ""));
    logs::StringWriter out;
    auto p = ChildProcess::Start({"/bin/sh", {"-c", script}, "", {"PATH=/usr/bin:/bin"}, &out, sup});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // Let the tree form. A member that is in the middle of an exec can be missing from one look
    // at /proc, so the count that ended the wait is the one checked.
    auto until = std::chrono::steady_clock::now() + 3s;
    int seen = 0;
    while ((seen = ProcessesWithArg(m)) < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(seen, 2);
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*p)->Wait(Context().WithTimeout(50ms));
    EXPECT_FALSE(st.has_value());
    killProcessTree(p->get());
    auto ended = (*p)->WaitFor(2s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error().message(), "signal: killed");
    (*p)->Finish();
    EXPECT_LT(SecondsSince(t0), 2.0);
    EXPECT_EQ(ProcessesWithArg(m), 0);
  }
}

// A command that exits normally but left a daemon holding its output pipe: the daemon is ended
// and the run does not hang on the open pipe.
TEST(ChildProcessTest, FinishEndsWhatTheCommandLeftBehind) {
  std::shared_ptr<Supervisor> shared = startSupervisor();
  std::vector<std::string> forms = {"setsid sleep {M} &", "(setsid sleep {M} &)",
                                    "nohup sleep {M} >/dev/null 2>&1 &"};
  for (auto [form, sup] : withAndWithoutShared(forms, shared)) {
    std::string m = UniqueSleep();
    form.replace(form.find("{M}"), 3, m);
    SCOPED_TRACE(form + (sup ? " (shared supervisor)" : ""));
    auto t0 = std::chrono::steady_clock::now();
    Ran r = runSh(form + "\necho started", {"PATH=/usr/bin:/bin"}, "", sup);
    EXPECT_TRUE(r.status.has_value());
    EXPECT_EQ(r.output, "started\n");
    EXPECT_LT(SecondsSince(t0), 2.0);
    EXPECT_EQ(ProcessesWithArg(m), 0);
  }
}

TEST(ChildProcessTest, DestroyingARunningProcessEndsIt) {
  std::string m = UniqueSleep();
  {
    auto p = ChildProcess::Start({"/bin/sh", {"-c", "sleep " + m}, "", {"PATH=/usr/bin:/bin"}, nullptr, nullptr});
    ASSERT_TRUE(p.has_value());
    auto until = std::chrono::steady_clock::now() + 3s;
    while (ProcessesWithArg(m) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(ProcessesWithArg(m), 0);
}

// A job runs all its commands below one supervisor, one after the other; a command that fails to
// start, fails or leaves a daemon behind leaves the supervisor ready for the next one.
TEST(ChildProcessTest, SharedSupervisorRunsCommandsInTurn) {
  std::shared_ptr<Supervisor> sup = startSupervisor();
  ASSERT_TRUE(sup);
  std::string m = UniqueSleep();
  struct Case {
    std::string script, dir, want;
  };
  std::vector<Case> cases = {
      {"echo $PPID", "", ""},
      {"exit 3", "", "exit status 3"},
      {"true", "/nonexistent/dir", "chdir /nonexistent/dir: no such file or directory"},
      {"setsid sleep " + m + " &", "", ""},
      {"echo $PPID", "", ""},
  };
  std::vector<std::string> parents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Ran r = runSh(c.script, {"PATH=/usr/bin:/bin"}, c.dir, sup);
    EXPECT_EQ(r.status.has_value() ? "" : r.status.error().message(), c.want);
    if (c.script == "echo $PPID") parents.push_back(r.output);
    EXPECT_FALSE(sup->Busy());
  }
  EXPECT_EQ(ProcessesWithArg(m), 0);
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[0], parents[1]);
  EXPECT_NE(parents[0], std::to_string(::getpid()) + "\n");
}

// A supervisor killed from outside: the command's wait ends with a clear error, the command does
// not live on, and the next command gets a supervisor of its own.
TEST(ChildProcessTest, LosingTheSupervisor) {
  std::shared_ptr<Supervisor> sup = startSupervisor();
  ASSERT_TRUE(sup);
  std::string m = UniqueSleep();
  logs::StringWriter out;
  auto p = ChildProcess::Start(
      {"/bin/sh", {"-c", "sleep " + m + " & kill -9 $PPID; wait"}, "", {"PATH=/usr/bin:/bin"}, &out, sup});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto st = (*p)->WaitFor(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error().message(), "process supervisor ended unexpectedly");
  (*p)->Finish();
  auto until = std::chrono::steady_clock::now() + 2s;
  while (ProcessesWithArg(m) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ProcessesWithArg(m), 0);
  EXPECT_TRUE(sup->Busy());
  Ran r = runSh("echo next", {"PATH=/usr/bin:/bin"}, "", sup);
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "next\n");
}

}  // namespace
}  // namespace vrk::engine
