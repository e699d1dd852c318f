// The docker command-line runner. Every value from the pipeline is one element of the argument
// vector; nothing goes through a shell.
#include "engine/docker_runner.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/process.h"
#include "engine/shell.h"

extern char** environ;

namespace vrk::engine {

namespace {

// `docker version` asks the engine for its version; a daemon that hangs must not hang the step
// for ever, so the check gives up (and reports the tool unavailable) after this long.
constexpr auto kVersionLimit = std::chrono::seconds(30);
// How long a killed build gets to be reported ended before its tree is killed once more.
constexpr auto kKilledWait = std::chrono::seconds(2);

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A context starting with '-' would be read by the tool as an option; "./" keeps the same folder
// and makes it a path again.
std::string contextArgument(std::string context) {
  if (StartsWith(context, "-")) return "./" + context;
  return context;
}

// Ends a started process whose deadline passed, and everything below it.
void killAndFinish(ChildProcess& proc) {
  killProcessTree(&proc);
  if (!proc.WaitFor(kKilledWait)) killProcessTree(&proc);
  proc.Finish();
}

Error buildFailed(const Error& cause) {
  return Error::Wrap("docker build failed: " + cause.message(), cause);
}

DockerCli& dockerTool() {
  static DockerCli tool;
  return tool;
}

std::atomic<Runner*> current{nullptr};

}  // namespace

std::vector<std::string> dockerBuildArgs(const BuildOptions& opts) {
  const std::string context = opts.Context.empty() ? "." : opts.Context;
  std::vector<std::string> args{"build"};
  if (!opts.Dockerfile.empty()) {
    args.push_back("-f");
    args.push_back(StartsWith(opts.Dockerfile, "/") ? opts.Dockerfile
                                                    : JoinPath(context, opts.Dockerfile));
  }
  if (!opts.Tag.empty()) {
    args.push_back("-t");
    args.push_back(opts.Tag);
  }
  for (const std::string& a : opts.Args) {
    args.push_back("--build-arg");
    args.push_back(a);
  }
  args.push_back(contextArgument(context));
  return args;
}

bool DockerCli::Available() {
  const char* pathEnv = std::getenv("PATH");
  std::optional<std::string> found = lookPath(program_, pathEnv != nullptr ? pathEnv : "");
  if (!found) return false;
  ProcessOptions p;
  p.program = *found;
  p.args = {"version"};
  p.env = processEnvironment();
  auto child = ChildProcess::Start(p);
  if (!child) return false;
  ChildProcess& proc = **child;
  std::optional<Status> ended = proc.WaitFor(kVersionLimit);
  if (!ended) {
    killAndFinish(proc);
    return false;
  }
  proc.Finish();
  return ended->has_value();
}

MaybeError DockerCli::Build(const BuildOptions& opts, const std::string& dir, logs::Writer& out) {
  vrk::Context ctx;  // no stop token: cancelling the run leaves a started build alone
  if (!opts.Timeout.empty()) {
    // Validation has checked the text.
    if (auto d = ParseDuration(opts.Timeout)) ctx = ctx.WithTimeout(*d);
  }
  ProcessOptions p;
  p.program = program_;
  p.args = dockerBuildArgs(opts);
  p.dir = dir;
  p.env = opts.Env.empty() ? processEnvironment() : opts.Env;
  p.output = &out;
  auto child = ChildProcess::Start(p);
  if (!child) return buildFailed(child.error());
  ChildProcess& proc = **child;

  std::optional<Status> ended = proc.Wait(ctx);
  if (!ended) {
    killAndFinish(proc);
    return Error::DeadlineExceeded();
  }
  proc.Finish();
  if (ended->has_value()) return std::nullopt;
  // A build that ended by itself just as its deadline passed still counts as timed out.
  if (auto err = ctx.Err()) return *err;
  return buildFailed(ended->error());
}

Runner& defaultRunner() {
  Runner* r = current.load();
  return r != nullptr ? *r : dockerTool();
}

Runner* setDefaultRunner(Runner* r) {
  Runner* previous = current.exchange(r);
  return previous != nullptr ? previous : &dockerTool();
}

}  // namespace vrk::engine
