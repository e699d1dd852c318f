// `vrk run` with image build steps: a stand-in "docker" first on PATH records how it was started,
// and the missing-tool path runs against whatever this machine really has.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRequired =
    "Docker is required for this step but was not found. Install Docker Desktop or Docker Engine, "
    "then run vrk doctor.";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first step of the first job of the run's record.
json firstStep(const Sandbox& sb, const std::string& out) {
  const std::string id = LineValue(out, "Build ID");
  json rec = json::parse(sb.read(".mirvek-ci/builds/" + id + ".json"));
  return rec["stages"][0]["jobs"][0]["steps"][0];
}

// Puts a stand-in docker (with `body` run for `docker build`) in its own folder first on PATH.
// `docker version` succeeds. The stand-in records its arguments, one a line, and its directory
// beside itself.
std::string installStub(Sandbox& sb, const std::string& body) {
  const std::string bin = sb.root() + "/fake-bin";
  fs::create_directories(bin);
  std::ofstream f(bin + "/docker");
  f << "#!/bin/sh\n"
    << "if [ \"$1\" = version ]; then exit 0; fi\n"
    << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << bin << "/args'\n"
    << "pwd > '" << bin << "/cwd'\n"
    << body << "\n";
  f.close();
  ::chmod((bin + "/docker").c_str(), 0755);
  const char* path = std::getenv("PATH");
  sb.setEnv("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  return bin;
}

constexpr const char* kImagePipeline =
    "schema: mirvek/v1\n"
    "name: images\n"
    "parameters:\n"
    "  - name: version\n"
    "    default: \"1.0\"\n"
    "  - name: registry_token\n"
    "    secret: true\n"
    "    default: tok-s3cr3t\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: image\n"
    "        workingDir: web\n"
    "        steps:\n"
    "          - name: img\n"
    "            dockerBuild:\n"
    "              context: app\n"
    "              dockerfile: Dockerfile\n"
    "              tag: demo:${params.version}\n"
    "              args:\n"
    "                - VERSION=${params.version}\n"
    "                - TOKEN=${params.registry_token}\n"
    "                - NOTE=$(touch pwned); touch pwned2\n";

TEST(DockerBuildStep, RunsTheToolWithItsArgumentsInTheStepDirectory) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kImagePipeline);
  sb.write("web/app/Dockerfile", "FROM scratch\n");
  // The tool echoes the secret back, the last piece without a line feed.
  const std::string bin = installStub(sb, "echo \"building with $5 $9\"; printf 'pushed tok-s3cr3t'");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);

  EXPECT_EQ(readFile(bin + "/args"),
            "build\n-f\napp/Dockerfile\n-t\ndemo:1.0\n--build-arg\nVERSION=1.0\n--build-arg\n"
            "TOKEN=tok-s3cr3t\n--build-arg\nNOTE=$(touch pwned); touch pwned2\napp\n");
  EXPECT_EQ(readFile(bin + "/cwd"), sb.path("web") + "\n");
  // Pipeline values are arguments, never shell text.
  for (const char* f : {"pwned", "pwned2", "web/pwned", "web/pwned2"}) {
    EXPECT_FALSE(fs::exists(sb.path(f))) << f;
  }

  const std::string id = LineValue(r.out, "Build ID");
  const std::string log = sb.read(".mirvek-ci/logs/" + id + ".log");
  for (const std::string& text : {r.out, log, sb.read(".mirvek-ci/builds/" + id + ".json")}) {
    EXPECT_EQ(text.find("tok-s3cr3t"), std::string::npos) << text;
  }
  EXPECT_NE(r.out.find("building with demo:1.0 TOKEN=***\npushed ***< Step completed in "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(log, r.out);

  json step = firstStep(sb, r.out);
  EXPECT_EQ(step["type"], "dockerBuild");
  EXPECT_EQ(step["status"], "success");
  EXPECT_EQ(step["details"]["docker_image_tag"], "demo:1.0");
}

TEST(DockerBuildStep, SecretTagIsLeftOutOfTheRecord) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: images\n"
           "env:\n"
           "  REGISTRY_PASSWORD: pw-9z\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: image\n"
           "        steps:\n"
           "          - name: img\n"
           "            dockerBuild:\n"
           "              dockerfile: Dockerfile\n"
           "              tag: demo:${REGISTRY_PASSWORD}\n");
  sb.write("Dockerfile", "FROM scratch\n");
  const std::string bin = installStub(sb, "echo tagged $5");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // No context: "." with the dockerfile joined to it.
  EXPECT_EQ(readFile(bin + "/args"), "build\n-f\nDockerfile\n-t\ndemo:pw-9z\n.\n");
  EXPECT_NE(r.out.find("tagged demo:***\n"), std::string::npos) << r.out;
  json step = firstStep(sb, r.out);
  EXPECT_EQ(step["status"], "success");
  EXPECT_FALSE(step["details"].contains("docker_image_tag")) << step.dump();
  const std::string id = LineValue(r.out, "Build ID");
  EXPECT_EQ(sb.read(".mirvek-ci/builds/" + id + ".json").find("pw-9z"), std::string::npos);
}

constexpr const char* kRetriedPipeline =
    "schema: mirvek/v1\n"
    "name: images\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: image\n"
    "        steps:\n"
    "          - name: img\n"
    "            retries: 1\n"
    "            dockerBuild:\n"
    "              dockerfile: Dockerfile\n"
    "              tag: demo:1\n";

TEST(DockerBuildStep, FailuresAndTimeout) {
  struct Case {
    std::string name;
    std::string body;
    std::string timeout;
    std::string wantLine;   // in the console
    std::string wantError;  // after "Build failed: "
    bool timedOut;
  };
  std::vector<Case> cases = {
      {"tool fails", "echo broken; exit 7", "",
       "Attempt 2/2 failed: docker build failed: exit status 7\n",
       "step \"img\" failed after 2 attempts", false},
      {"build outlives the timeout", "sleep 30", "1s", "Step timed out after 1s\n",
       "step \"img\" timed out after 1s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    std::string yaml = kRetriedPipeline;
    if (!c.timeout.empty()) yaml += "            timeout: " + c.timeout + "\n";
    sb.write("mirvek-ci.yaml", yaml);
    sb.write("Dockerfile", "FROM scratch\n");
    installStub(sb, c.body);
    const RunResult r = sb.run({"run"});
    ASSERT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find(c.wantLine), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Build failed: " + c.wantError + "\n"), std::string::npos) << r.out;
    json step = firstStep(sb, r.out);
    EXPECT_EQ(step["status"], "failed");
    EXPECT_EQ(step.value("timedOut", false), c.timedOut) << step.dump();
    EXPECT_EQ(step["attempts"], 2);
    EXPECT_FALSE(step["details"].contains("docker_image_tag"));
    // Two attempts of at most a second each, not the stand-in's thirty.
    EXPECT_LT(r.elapsed, std::chrono::seconds(15));
  }
}

// The docker tool and its engine as this machine has them: no tool on PATH at all, and the real
// PATH when its docker cannot reach an engine.
TEST(DockerBuildStep, MissingToolFailsEveryAttempt) {
  const char* realPath = std::getenv("PATH");
  struct Case {
    std::string name;
    std::string path;
  };
  std::vector<Case> cases = {{"nothing on PATH", "/nonexistent-vrk-bin"}};
  // Only when the real tool is absent or cannot reach its engine; a machine with a working engine
  // would build for real.
  if (std::system("docker version >/dev/null 2>&1") != 0) {
    cases.push_back({"real PATH", realPath != nullptr ? realPath : "/usr/bin:/bin"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.write("mirvek-ci.yaml", kRetriedPipeline);
    sb.write("Dockerfile", "FROM scratch\n");
    sb.setEnv("PATH", c.path);
    const RunResult r = sb.run({"run"});
    ASSERT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(count(r.out, std::string(kRequired) + "\nAttempt "), 2u) << r.out;
    EXPECT_NE(r.out.find("Attempt 2/2 failed: " + std::string(kRequired) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Build failed: step \"img\" failed after 2 attempts\n"),
              std::string::npos)
        << r.out;
    json step = firstStep(sb, r.out);
    EXPECT_EQ(step["status"], "failed");
    EXPECT_EQ(step["details"]["error"], kRequired);
  }
}

}  // namespace
}  // namespace vrk::e2e
