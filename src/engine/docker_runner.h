// The image build runner: builds a container image with the "docker" command-line tool. The
// engine uses one process-wide runner; tests put a runner of their own in its place.
#pragma once

#include <string>
#include <vector>

#include "engine/observer.h"
#include "logs/writer.h"

namespace vrk::engine {

struct BuildOptions {
  std::string Context;     // "." when empty
  std::string Dockerfile;  // relative to the context unless absolute; none when empty
  std::string Tag;         // none when empty
  std::vector<std::string> Args;  // NAME=value, passed on unchanged
  std::string Timeout;     // the step's timeout text; no deadline when empty
  // The complete environment of the build process, "NAME=value" each. Empty: this process's.
  std::vector<std::string> Env;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Whether builds can run at all: the tool is installed and can reach its engine.
  virtual bool Available() = 0;
  // Builds in `dir`, writing the tool's standard output and error to `out`.
  virtual MaybeError Build(const BuildOptions& opts, const std::string& dir, logs::Writer& out) = 0;
};

// Drives the docker command-line tool, found on this process's PATH unless `program` holds a
// '/'.
class DockerCli : public Runner {
 public:
  explicit DockerCli(std::string program = "docker") : program_(std::move(program)) {}
  // True when the program is found and `<program> version` exits with code 0.
  bool Available() override;
  // Runs `<program> build ...` (see dockerBuildArgs) in `dir`. The timeout is a deadline of its
  // own, deliberately not tied to the run's cancellation: a started image build is left to finish
  // and the job stops at its next step. Returns the deadline error when the deadline passed (the
  // process is then killed), "docker build failed: <cause>" for any other failure.
  MaybeError Build(const BuildOptions& opts, const std::string& dir, logs::Writer& out) override;

 private:
  std::string program_;
};

// The arguments after the program name: build, [-f <dockerfile>], [-t <tag>],
// [--build-arg <arg>]..., <context>. A relative dockerfile is joined to the context.
std::vector<std::string> dockerBuildArgs(const BuildOptions& opts);

// The runner image build steps use: the docker tool unless replaced.
Runner& defaultRunner();
// Puts `r` in place of the default runner (null restores the docker tool) and returns the one it
// replaced. Meant for tests; must not be called while a run is in progress.
Runner* setDefaultRunner(Runner* r);

}  // namespace vrk::engine
