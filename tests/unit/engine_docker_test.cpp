// Image build steps: the argument list handed to the docker tool, what the engine does around a
// build (substitution, the tool check on every attempt, masking, details), and the docker tool
// runner itself against a stand-in script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/docker_runner.h"
#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace testing;

// Tests compare this text exactly: as the "error" detail, as the tail of the failure message and
// inside the step output. A change of wording or spacing in the engine's message has to be made
// here too.
constexpr const char* kRequired =
    "Docker is required for this step but was not found. Install Docker Desktop or Docker Engine, "
    "then run vrk doctor.";

TEST(DockerBuildArgsTest, ArgumentList) {
  struct Case {
    std::string name;
    BuildOptions opts;
    std::vector<std::string> want;
  };
  // Each BuildOptions is filled by position: context, dockerfile, tag, build arguments, timeout,
  // environment. The last two stay empty here, and no expected list has a place for them.
  std::vector<Case> cases = {
      {"everything set", {"app", "Dockerfile", "demo:1", {"VERSION=1"}, "", {}},
       {"build", "-f", "app/Dockerfile", "-t", "demo:1", "--build-arg", "VERSION=1", "app"}},
      {"no context: the dockerfile is joined to '.'", {"", "Dockerfile", "demo", {}, "", {}},
       {"build", "-f", "Dockerfile", "-t", "demo", "."}},
      {"absolute dockerfile stays as it is", {"app", "/src/x.Dockerfile", "", {}, "", {}},
       {"build", "-f", "/src/x.Dockerfile", "app"}},
      {"nested dockerfile inside a nested context", {"a/b", "docker/Dockerfile", "", {}, "", {}},
       {"build", "-f", "a/b/docker/Dockerfile", "a/b"}},
      {"only a context", {"ctx", "", "", {}, "", {}}, {"build", "ctx"}},
      {"several args keep their order and text",
       {".", "", "t", {"B=2", "A=has space", "C=$(id)"}, "", {}},
       {"build", "-t", "t", "--build-arg", "B=2", "--build-arg", "A=has space", "--build-arg",
        "C=$(id)", "."}},
      // A context that looks like an option must still reach the tool as a path.
      {"context starting with a dash", {"--output=type=local", "", "", {}, "", {}},
       {"build", "./--output=type=local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so the order counts as well: -f, then -t, then the --build-arg
    // pairs, with the context last.
    EXPECT_EQ(dockerBuildArgs(c.opts), c.want);
  }
}

// A runner that records what the engine asks of it.
class FakeRunner : public Runner {
 public:
  bool Available() override {
    std::lock_guard lock(mu);
    ++availableCalls;
    return available;
  }
  // Counts the call and keeps its options and folder, then plays back `output` and returns
  // `result`. The output is written even when `result` is an error, as a real tool prints before
  // it fails.
  MaybeError Build(const BuildOptions& o, const std::string& dir, logs::Writer& out) override {
    {
      // The inner block releases the lock before the output is written, so the engine's writer
      // never runs while `mu` is held.
      std::lock_guard lock(mu);
      ++buildCalls;
      opts = o;
      this->dir = dir;
    }
    // Each piece is a separate Write, which lets a test split a secret across two calls. The
    // status of the write is dropped; only `result` decides how the build ends.
    for (const std::string& chunk : output) (void)out.Write(chunk);
    return result;
  }

  std::mutex mu;
  bool available = true;
  std::vector<std::string> output;  // written in these pieces
  // Empty means the build succeeds, so a fake with nothing set is an available tool whose builds
  // all work.
  MaybeError result;
  int availableCalls = 0;
  int buildCalls = 0;
  // Holds the options of the latest build only; an earlier attempt's options are overwritten.
  BuildOptions opts;
  std::string dir;
};

// Puts a runner in place for one test.
class RunnerSwap {
 public:
  // setDefaultRunner hands back the runner it replaces, which the destructor reinstalls. Nothing
  // is owned here, so declare the swap after its runner: locals are destroyed in reverse, and the
  // old pointer is back before the runner goes away.
  explicit RunnerSwap(Runner& r) : previous_(setDefaultRunner(&r)) {}
  ~RunnerSwap() { setDefaultRunner(previous_); }

 private:
  Runner* previous_;
};

pipeline::Step imageStep(std::string name, pipeline::DockerBuild b) {
  pipeline::Step s;
  s.Name = std::move(name);
  s.DockerBuild = std::move(b);
  return s;
}

// With one stage and one job, the first step is always at position 0 0 0, which is what the tests
// pass to DetailsOf.
pipeline::Pipeline oneJob(std::vector<pipeline::Step> steps) {
  return MakePipeline({MakeStage("s", {MakeJob("j", std::move(steps))})});
}

// The declaration carries the secret flag while the value goes into ParameterValues, so both are
// filled in. ParameterValues must already hold a map, as it does after MakePipeline; a test that
// assigns a new map has to do so before calling this.
void addSecretParam(pipeline::Pipeline& p, const std::string& name, const std::string& value) {
  pipeline::Parameter param;
  param.Name = name;
  param.Secret = true;
  param.SecretDefined = true;
  p.Parameters.push_back(param);
  (*p.ParameterValues)[name] = value;
}

TEST(ImageBuildStepTest, SubstitutedSettingsReachTheRunner) {
  FakeRunner fake;
  RunnerSwap swap(fake);
  TempTree dir;
  auto step = imageStep("img", {"${params.ctx}", "Dockerfile", "demo:${params.version}",
                                {"VERSION=${params.version}", "PLAIN=x"}});
  step.Timeout = "5m";
  // A relative folder is taken from the run's work folder, so the runner is expected to get the
  // full path of "web" below `dir`. The fake only records the path and never enters it.
  step.WorkingDir = "web";
  step.Env["STEP_VAR"] = "from-step";
  auto p = oneJob({step});
  // Replaces the empty map from MakePipeline. With version 1.2, "demo:${params.version}" becomes
  // "demo:1.2", and the build argument "PLAIN=x", having no placeholder, passes through unchanged.
  p.ParameterValues = pipeline::StringMap{{"ctx", "app"}, {"version", "1.2"}};
  Recorder rec;
  Outcome o = RunPipeline(p, &rec, dir.root());
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();

  EXPECT_EQ(fake.opts.Context, "app");
  EXPECT_EQ(fake.opts.Dockerfile, "Dockerfile");
  EXPECT_EQ(fake.opts.Tag, "demo:1.2");
  EXPECT_EQ(fake.opts.Args, (std::vector<std::string>{"VERSION=1.2", "PLAIN=x"}));
  EXPECT_EQ(fake.opts.Timeout, "5m");
  EXPECT_EQ(fake.dir, dir.path("web"));
  // The build gets the step's own environment.
  EXPECT_NE(std::find(fake.opts.Env.begin(), fake.opts.Env.end(), "STEP_VAR=from-step"),
            fake.opts.Env.end());
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["docker_image_tag"], "demo:1.2");
  EXPECT_FALSE(d.contains("type"));
  EXPECT_EQ(d["attempts"], "1");
}

TEST(ImageBuildStepTest, WhichSettingsAreUsed) {
  struct Case {
    std::string name;
    std::optional<pipeline::DockerBuild> docker, dockerBuild;
    std::string wantContext, wantTag;
  };
  std::vector<Case> cases = {
      {"empty context becomes '.'", std::nullopt, pipeline::DockerBuild{"", "Dockerfile", "t", {}},
       ".", "t"},
      {"docker alone", pipeline::DockerBuild{"d", "Dockerfile", "from-docker", {}}, std::nullopt,
       "d", "from-docker"},
      // Validation and the plan look at dockerBuild when both are present; the build must be the
      // one that was checked.
      {"both: dockerBuild", pipeline::DockerBuild{"d", "Dockerfile", "from-docker", {}},
       pipeline::DockerBuild{"b", "Dockerfile", "from-dockerBuild", {}}, "b", "from-dockerBuild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    RunnerSwap swap(fake);
    // Built by hand because imageStep fills DockerBuild only, and these cases also need Docker, or
    // both.
    pipeline::Step s;
    s.Name = "img";
    s.Docker = c.docker;
    s.DockerBuild = c.dockerBuild;
    Recorder rec;
    Outcome o = RunPipeline(oneJob({s}), &rec);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
    EXPECT_EQ(fake.opts.Context, c.wantContext);
    EXPECT_EQ(fake.opts.Tag, c.wantTag);
  }
}

TEST(ImageBuildStepTest, SubstitutionErrorFailsBeforeTheToolCheck) {
  FakeRunner fake;
  RunnerSwap swap(fake);
  Recorder rec;
  // The parameter map is empty here, so params.missing cannot be resolved. Both counters staying
  // at 0 shows that substitution comes before the tool check and the build.
  Outcome o = RunPipeline(
      oneJob({imageStep("img", {".", "Dockerfile", "t", {"A=${params.missing}"}})}), &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(fake.availableCalls, 0);
  EXPECT_EQ(fake.buildCalls, 0);
  EXPECT_FALSE(rec.DetailsOf(0, 0, 0).contains("docker_image_tag"));
}

TEST(ImageBuildStepTest, MissingToolFailsEveryAttempt) {
  FakeRunner fake;
  fake.available = false;
  RunnerSwap swap(fake);
  auto step = imageStep("img", {".", "Dockerfile", "t", {}});
  // Retries counts the extra attempts: 2 retries make 3 attempts, hence the 3 in the message, in
  // the call count and in "Attempt n/3".
  step.Retries = 2;
  Recorder rec;
  Outcome o = RunPipeline(oneJob({step}), &rec);
  ASSERT_FALSE(o.status.has_value());
  // With several attempts the final message gives their number and not the cause; the cause is
  // checked below in the "error" detail.
  EXPECT_EQ(o.status.error().message(), "step \"img\" failed after 3 attempts");
  EXPECT_EQ(fake.availableCalls, 3);
  EXPECT_EQ(fake.buildCalls, 0);
  for (int n = 1; n <= 3; ++n) {
    // The text is expected twice per attempt: once on its own line, then again as the reason in
    // the "Attempt n/3 failed" line.
    std::string attempt = std::string(kRequired) + "\nAttempt " + std::to_string(n) + "/3 failed: " +
                          kRequired + "\n";
    EXPECT_NE(o.output.find(attempt), std::string::npos) << o.output;
  }
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["error"], kRequired);
  EXPECT_FALSE(d.contains("docker_image_tag"));
}

// Validation never lets a step have both; should one get through, the command runs first and the
// image build after it, and a missing tool still fails the attempt.
TEST(ImageBuildStepTest, CommandThenImageBuild) {
  FakeRunner fake;
  fake.available = false;
  RunnerSwap swap(fake);
  auto step = RunStep("s", "echo ran-first");
  // An empty DockerBuild is enough: the field being set makes this an image step, whatever its
  // settings are.
  step.DockerBuild = pipeline::DockerBuild{};
  Outcome o = RunPipeline(oneJob({step}), nullptr);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), std::string("step \"s\" failed: ") + kRequired);
  // One search string covers the order too: command output, then the missing tool message, then
  // the attempt line, with nothing between them.
  EXPECT_NE(o.output.find("ran-first\n" + std::string(kRequired) + "\nAttempt 1/1 failed: "),
            std::string::npos)
      << o.output;
}

TEST(ImageBuildStepTest, BuildErrors) {
  struct Case {
    std::string name;
    Error result;
    std::string timeout;
    std::string wantError;
    bool timedOut;
  };
  std::vector<Case> cases = {
      {"tool failure", Error::Wrap("docker build failed: exit status 1", Error("exit status 1")), "",
       "step \"img\" failed: docker build failed: exit status 1", false},
      {"deadline", Error::DeadlineExceeded(), "1s", "step \"img\" timed out after 1s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    // The fake returns the deadline error at once, so no test time is spent waiting. The "1s" in
    // the expected message comes from the step's Timeout text, not from measured time.
    fake.result = c.result;
    RunnerSwap swap(fake);
    auto step = imageStep("img", {".", "Dockerfile", "t", {}});
    step.Timeout = c.timeout;
    Recorder rec;
    Outcome o = RunPipeline(oneJob({step}), &rec);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().message(), c.wantError);
    Details d = rec.DetailsOf(0, 0, 0);
    EXPECT_EQ(d.contains("timedOut"), c.timedOut);
    EXPECT_FALSE(d.contains("docker_image_tag"));
    if (c.timedOut) {
      EXPECT_NE(o.output.find("Step timed out after 1s\n"), std::string::npos) << o.output;
    }
  }
}

TEST(ImageBuildStepTest, OutputIsMaskedAndFlushed) {
  FakeRunner fake;
  // The secret arrives in pieces and the output has no final line feed: only the flush after the
  // build brings the last piece out, and it must come out masked.
  fake.output = {"Step 1/2 : ARG TOKEN\n\x1b[32mgot hun", "ter2 and 7", " done"};
  RunnerSwap swap(fake);
  auto p = oneJob({imageStep("img", {".", "Dockerfile", "t", {}})});
  addSecretParam(p, "deploy", "hunter2");
  // Even a value of one character is masked, so the 7 in the second piece becomes ***. Keep other
  // sevens out of the fake output, or the expected text no longer matches.
  p.Stages[0].Jobs[0].Env["API_TOKEN"] = "7";
  Outcome o = RunPipeline(p, nullptr);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  EXPECT_EQ(o.output.find("hunter2"), std::string::npos) << o.output;
  // The colour before the secret stays (node logs keep colours; the run log removes them).
  EXPECT_NE(o.output.find("Step 1/2 : ARG TOKEN\n\x1b[32mgot *** and *** done< Step completed in "),
            std::string::npos)
      << o.output;
}

TEST(ImageBuildStepTest, SecretTagStaysOutOfTheDetails) {
  struct Case {
    std::string name;
    std::string tag;
    std::string built;  // the tag after substitution
    bool kept;
  };
  std::vector<Case> cases = {
      {"plain tag", "app:1", "app:1", true},
      {"sensitive step variable", "app:${REGISTRY_PASSWORD}", "app:pw9", false},
      {"secret parameter", "app:${params.deploy}", "app:s3cret", false},
      {"variable with an ordinary name", "app:${VERSION}", "app:v2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    RunnerSwap swap(fake);
    auto p = oneJob({imageStep("img", {".", "Dockerfile", c.tag, {}})});
    addSecretParam(p, "deploy", "s3cret");
    p.Stages[0].Jobs[0].Env["REGISTRY_PASSWORD"] = "pw9";
    p.Stages[0].Jobs[0].Env["VERSION"] = "v2";
    Recorder rec;
    Outcome o = RunPipeline(p, &rec);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
    Details d = rec.DetailsOf(0, 0, 0);
    // The runner must still get the real tag, secret included; only the recorded details leave it
    // out.
    EXPECT_EQ(fake.opts.Tag, c.built);
    // Ask contains before using d[...], since indexing a missing key would add it.
    EXPECT_EQ(d.contains("docker_image_tag"), c.kept);
    if (c.kept) {
      EXPECT_EQ(d["docker_image_tag"], c.built);
    }
    // Goes through all the details, so a secret that turns up under another key, such as an error
    // text, is caught as well.
    for (const auto& [k, v] : d) {
      EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
      EXPECT_EQ(v.find("pw9"), std::string::npos) << k;
    }
  }
}

// The docker tool runner against a stand-in script that records how it was started.
class DockerCliTest : public ::testing::Test {
 protected:
  // Writes the stand-in: `version` exits with `versionExit`; `build` records its arguments (one
  // a line), its directory and DOCKER_MARK, prints a line without a line feed and runs `tail`.
  std::string stub(int versionExit, const std::string& tail) {
    std::string path = dir.path("docker");
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "if [ \"$1\" = version ]; then exit " << versionExit << "; fi\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir.path("args") << "'\n"
      << "pwd > '" << dir.path("cwd") << "'\n"
      << "printf '%s' \"$DOCKER_MARK\" > '" << dir.path("mark") << "'\n"
      << "printf 'building'\n"
      << tail << "\n";
    // The script has to be closed before it is started: Linux refuses to execute a file that is
    // still open for writing.
    f.close();
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A file that does not exist reads as an empty string, so comparing with non-empty text also
  // proves that the script wrote the file.
  std::string read(const std::string& name) {
    std::ifstream f(dir.path(name));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  TempTree dir;
};

TEST_F(DockerCliTest, Available) {
  EXPECT_TRUE(DockerCli(stub(0, "")).Available());
  EXPECT_FALSE(DockerCli(stub(1, "")).Available());
  EXPECT_FALSE(DockerCli(dir.path("no-such-docker")).Available());
  // The script itself would exit with 0, so the missing execute permission is the only reason for
  // this tool to be unavailable.
  std::ofstream(dir.path("plain")) << "#!/bin/sh\nexit 0\n";  // not executable
  EXPECT_FALSE(DockerCli(dir.path("plain")).Available());
}

TEST_F(DockerCliTest, BuildRunsTheToolWithTheArgumentVector) {
  DockerCli cli(stub(0, "exit 0"));
  // A folder apart from the one holding the script, so the recorded directory can only match if
  // Build switched to the folder it was given.
  TempTree work;
  BuildOptions opts{"app", "Dockerfile", "demo:1", {"VERSION=1", "X=a b; touch pwned"}, "", {}};
  // DOCKER_MARK is set only here, so finding it in the script shows that the options' environment
  // reached the tool.
  opts.Env = {"PATH=/usr/bin:/bin", "DOCKER_MARK=step-env"};
  logs::StringWriter out;
  MaybeError err = cli.Build(opts, work.root(), out);
  ASSERT_FALSE(err) << err->message();
  // One line per argument: "X=a b; touch pwned" stays on a single line, so it was neither split at
  // the space nor run by a shell. The check for "pwned" below confirms the second part.
  EXPECT_EQ(read("args"),
            "build\n-f\napp/Dockerfile\n-t\ndemo:1\n--build-arg\nVERSION=1\n--build-arg\n"
            "X=a b; touch pwned\napp\n");
  EXPECT_EQ(read("cwd"), work.root() + "\n");
  EXPECT_EQ(read("mark"), "step-env");
  EXPECT_EQ(out.str(), "building");
  EXPECT_FALSE(std::filesystem::exists(work.path("pwned")));
}

TEST_F(DockerCliTest, BuildFailures) {
  struct Case {
    std::string name;
    std::string program;  // empty: the stand-in with `tail`
    std::string tail;
    std::string want;
  };
  // In the signal case $$ is the script's own process id, so the tool dies by SIGKILL instead of
  // exiting with a code. In the last case the program's folder does not exist, so the start itself
  // fails.
  std::vector<Case> cases = {
      {"exit code", "", "exit 3", "docker build failed: exit status 3"},
      {"killed by a signal", "", "kill -KILL $$", "docker build failed: signal: killed"},
      {"tool gone", dir.path("gone/docker"), "",
       "docker build failed: fork/exec " + dir.path("gone/docker") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DockerCli cli(c.program.empty() ? stub(0, c.tail) : c.program);
    logs::StringWriter out;
    MaybeError err = cli.Build(BuildOptions{".", "", "t", {}, "", {}}, dir.root(), out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.want);
    // An ordinary failure must not look like a deadline, because the engine reports a deadline as
    // a timeout with its own message and detail.
    EXPECT_FALSE(err->Is(ErrorKind::DeadlineExceeded));
  }
}

TEST_F(DockerCliTest, DeadlineKillsTheBuildAndEverythingBelowIt) {
  // For process id 4321 the first marker is "1000.4321100": a sleep of about 1000 seconds whose
  // argument can be found in /proc. A process that survived would still be running when the scan
  // looks for it.
  const std::string marker = UniqueSleep();
  // One sleep runs in the background and one in the foreground, both as children of the script.
  // Killing only the script would leave them behind.
  DockerCli cli(stub(0, "sleep " + marker + " & sleep " + marker + "; wait"));
  logs::StringWriter out;
  auto start = std::chrono::steady_clock::now();
  MaybeError err = cli.Build(BuildOptions{".", "", "t", {}, "500ms", {}}, dir.root(), out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrorKind::DeadlineExceeded)) << err->message();
  // Well above the 500ms limit to allow for a slow machine, yet far below the 1000 seconds the
  // sleeps would take if nothing stopped them.
  EXPECT_LT(SecondsSince(start), 5.0);
  // The scan runs right after Build returns, with no waiting, so the children must already be gone
  // by then.
  EXPECT_EQ(ProcessesWithArg(marker), 0);
  EXPECT_EQ(out.str(), "building");
}

TEST_F(DockerCliTest, CancellingTheRunLeavesAStartedBuildToFinish) {
  // "done" is written only after the one second sleep, while the stop request comes after 300
  // milliseconds. The file therefore proves that the build ran on past the cancellation.
  DockerCli cli(stub(0, "sleep 1; echo finished > '" + dir.path("done") + "'"));
  RunnerSwap swap(cli);
  std::stop_source stop;
  auto p = oneJob({imageStep("img", {".", "", "t", {}}), RunStep("after", "touch after")});
  // Declared after `stop`, so the thread is joined before the stop source it uses is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  Recorder rec;
  Outcome o = RunPipeline(p, &rec, dir.root(), Context(stop.get_token()));
  ASSERT_FALSE(o.status.has_value());
  // The run reports cancellation although its build succeeded: the finished step keeps its tag
  // detail, and the stop takes effect before step 1 starts.
  EXPECT_TRUE(o.status.error().Is(ErrorKind::Canceled)) << o.status.error().message();
  EXPECT_EQ(read("done"), "finished\n");
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["docker_image_tag"], "t");
  EXPECT_FALSE(rec.HasEvent("StepStarted 0 0 1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path("after")));
}

}  // namespace
}  // namespace vrk::engine
