// Container image build steps: the settings are substituted, the tool is checked on every attempt,
// and the build's output passes the masking writer like any command's output.
#include <memory>
#include <string>
#include <vector>

#include "engine/docker_runner.h"
#include "engine/job.h"
#include "logs/stream_writer.h"
#include "pipeline/substitute.h"

namespace vrk::engine {

namespace {

constexpr const char* kDockerRequired =
    "Docker is required for this step but was not found. Install Docker Desktop or Docker Engine, "
    "then run vrk doctor.";

// True when `text` holds any of the non-empty `values`.
bool containsAny(const std::string& text, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (!v.empty() && text.find(v) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

AttemptResult JobRunner::runImageBuild(const pipeline::Step& step) {
  // The same settings validation checked and the plan shows: `dockerBuild` when present, else
  // `docker`.
  const pipeline::DockerBuild* settings = step.ContainerBuild();
  if (settings == nullptr) return AttemptResult{std::nullopt, std::nullopt};

  auto substitute = [&](const std::string& text) {
    return pipeline::SubstituteAllForJob(*pipeline, text, env, outputs, *job);
  };
  BuildOptions opts;
  for (auto [from, to] : {std::pair{&settings->Context, &opts.Context},
                          std::pair{&settings->Dockerfile, &opts.Dockerfile},
                          std::pair{&settings->Tag, &opts.Tag}}) {
    auto v = substitute(*from);
    if (!v) return AttemptResult{std::nullopt, v.error()};
    *to = std::move(*v);
  }
  for (const std::string& arg : settings->Args) {
    auto v = substitute(arg);
    if (!v) return AttemptResult{std::nullopt, v.error()};
    opts.Args.push_back(std::move(*v));
  }
  if (opts.Context.empty()) opts.Context = ".";
  opts.Timeout = step.Timeout;
  opts.Env.reserve(env.size());
  for (const auto& [name, value] : env) opts.Env.push_back(name + "=" + value);

  Runner& runner = defaultRunner();
  if (!runner.Available()) {
    line(kDockerRequired);
    return AttemptResult{std::nullopt, Error(kDockerRequired)};
  }

  const std::vector<std::string> secrets = sensitiveValues();
  std::unique_ptr<logs::StreamWriter> masking = logs::NewStreamWriter(*writer, secrets, /*keepColour=*/true);
  MaybeError err = runner.Build(opts, stepDir.empty() ? workDir : stepDir, *masking);
  (void)masking->Flush();
  if (err) return AttemptResult{std::nullopt, err};

  // A tag made from a secret would carry it into the build record in clear. Every value the
  // step's output is masked for counts: sensitive step variables, secret parameters and
  // sensitive outputs of earlier steps.
  if (containsAny(opts.Tag, secrets)) return AttemptResult{std::nullopt, std::nullopt};
  return AttemptResult{Details{{"docker_image_tag", opts.Tag}}, std::nullopt};
}

}  // namespace vrk::engine
