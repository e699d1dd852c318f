// The starter pipelines `vrk init` writes. Each is a complete pipeline in the file dialect with its
// fixed indentation: stage items at 2, jobs at 4, job items at 6, steps at 8, step items at 10,
// step keys at 12, their entries at 14 and list items under those at 16. Steps that need a
// particular shell use sh, which every machine this program runs on has.
#include <map>
#include <string>
#include <vector>

#include "setup/scan.h"

namespace vrk::setup {

namespace {

// The fallback when a scan finds no Go, Node or Dockerfile, so its one step needs nothing beyond
// echo. The file named under artifacts must match the one the command redirects to.
constexpr const char* kBasic = R"(schema: mirvek/v1
name: local-basic

stages:
  - name: validate
    jobs:
      - name: basic
        steps:
          - name: Create result
            run: echo Hello from Mirvek CI/CD Studio > vrk-basic-result.txt
            artifacts:
              - vrk-basic-result.txt
)";

// Go makes its module cache read-only by default; -modcacherw keeps the folders writable, so a
// cache inside the project can be replaced or deleted. GOCACHE must be an absolute path, hence
// $PWD. Test and Build each export both variables, so neither relies on the other's shell. Both
// folders lie under .vrk-cache/go, the path that the restore and save steps name with the same
// key.
constexpr const char* kGo = R"(schema: mirvek/v1
name: local-go

stages:
  - name: validate
    jobs:
      - name: go-build-test
        env:
          GOFLAGS: -modcacherw
        steps:
          - name: Restore Go cache
            cache:
              action: restore
              key: go-${hashFiles("go.sum")}
              restoreKeys:
                - go-
              paths:
                - .vrk-cache/go

          - name: Test
            run: |
              export GOMODCACHE="$PWD/.vrk-cache/go/mod" GOCACHE="$PWD/.vrk-cache/go/build"
              go test ./...

          - name: Build
            run: |
              export GOMODCACHE="$PWD/.vrk-cache/go/mod" GOCACHE="$PWD/.vrk-cache/go/build"
              go build ./...

          - name: Create result artifact
            run: echo Go pipeline completed > vrk-go-result.txt
            artifacts:
              - vrk-go-result.txt

          - name: Save Go cache
            cache:
              action: save
              key: go-${hashFiles("go.sum")}
              paths:
                - .vrk-cache/go
)";

// npm ci needs a package-lock.json and deletes node_modules before installing, so the pipeline
// caches npm's download folder instead. The --cache argument and the paths of both cache steps
// must name the same folder. The test and build steps expect scripts of those names in
// package.json.
constexpr const char* kNode = R"(schema: mirvek/v1
name: local-node

stages:
  - name: validate
    jobs:
      - name: node-build-test
        steps:
          - name: Restore npm cache
            cache:
              action: restore
              key: node-${hashFiles("package-lock.json", "package.json")}
              restoreKeys:
                - node-
              paths:
                - .npm-cache

          - name: Install dependencies
            run: npm ci --cache .npm-cache

          - name: Test
            run: npm test

          - name: Build
            run: npm run build

          - name: Save npm cache
            cache:
              action: save
              key: node-${hashFiles("package-lock.json", "package.json")}
              paths:
                - .npm-cache
)";

// The tag is set once under env and referred to in the build step, so a rename touches one line.
// The "#" line is part of the text written to the user's file.
constexpr const char* kDocker = R"(schema: mirvek/v1
name: local-docker

# Docker is only needed when running this pipeline, not when validating it.
env:
  IMAGE_TAG: local-app:latest

stages:
  - name: docker
    jobs:
      - name: build-image
        steps:
          - name: Build Docker image
            dockerBuild:
              dockerfile: Dockerfile
              tag: ${IMAGE_TAG}
              context: .
)";

// The matrix value is part of the file name, so the two variants produce app-dev.txt and
// app-prod.txt instead of sharing one name. The summary job refers to "build" by its job name, so
// the two must be renamed together.
constexpr const char* kMatrix = R"(schema: mirvek/v1
name: local-matrix

stages:
  - name: package
    maxParallel: 2
    jobs:
      - name: build
        strategy:
          matrix:
            dev:
              target: dev
            prod:
              target: prod
        steps:
          - name: Create matrix artifact
            run: echo Built ${matrix.target} > app-${matrix.target}.txt
            artifacts:
              - app-${matrix.target}.txt

      - name: summary
        needs:
          - build
        steps:
          - name: Summarize
            run: echo Matrix build completed > matrix-summary.txt
            artifacts:
              - matrix-summary.txt
)";

// mkdir -p succeeds when a restored cache has already created the folder. The restore key "deps-"
// is the fixed start of the full key, and restore, script and save must all use the same folder.
constexpr const char* kCache = R"(schema: mirvek/v1
name: local-cache

stages:
  - name: cache-demo
    jobs:
      - name: cache-files
        steps:
          - name: Restore dependency cache
            cache:
              action: restore
              key: deps-${hashFiles("deps.lock")}
              restoreKeys:
                - deps-
              paths:
                - .vrk-cache/deps

          - name: Create cache file
            shell: sh
            run: |
              mkdir -p .vrk-cache/deps
              echo "cached dependency data" > .vrk-cache/deps/value.txt

          - name: Save dependency cache
            cache:
              action: save
              key: deps-${hashFiles("deps.lock")}
              paths:
                - .vrk-cache/deps
)";

// Shows three kinds of parameter: one with a default and a list of allowed values that must
// include it, one that is required, and one that is secret. With packageName "shop" and the
// default target, the summary reads "Packaging shop for dev". The command does not refer to
// apiToken, so its value does not end up in the artifact.
constexpr const char* kParameters = R"(schema: mirvek/v1
name: local-parameters

parameters:
  - name: target
    type: string
    default: dev
    allowed:
      - dev
      - staging
      - prod
  - name: packageName
    type: string
    required: true
  - name: apiToken
    type: string
    secret: true

stages:
  - name: package
    jobs:
      - name: parameter-demo
        steps:
          - name: Use parameters safely
            run: echo Packaging ${params.packageName} for ${params.target} > parameter-summary.txt
            artifacts:
              - parameter-summary.txt
)";

// Shows two ways of handing data between jobs: files and a named output. The producer appends
// package=backend.txt to the file named by VRK_OUTPUT, and the consumer's summary then reads
// "Consumed backend.txt". Two files are published but only backend.txt is downloaded. The name
// "producer" also appears in needs, from and the output reference, so all must change together.
constexpr const char* kArtifacts = R"(schema: mirvek/v1
name: local-artifacts

stages:
  - name: build
    jobs:
      - name: producer
        steps:
          - name: Create artifacts and output
            shell: sh
            run: |
              echo "backend artifact" > backend.txt
              echo "frontend artifact" > frontend.txt
              echo "package=backend.txt" >> "$VRK_OUTPUT"
            artifacts:
              - backend.txt
              - frontend.txt

      - name: consumer
        needs:
          - producer
        steps:
          - name: Download producer artifacts
            downloadArtifacts:
              from: producer
              to: downloaded
              files:
                - backend.txt
              overwrite: true

          - name: Create summary
            run: echo Consumed ${needs.producer.outputs.package} > artifact-summary.txt
            artifacts:
              - artifact-summary.txt
)";

}  // namespace

// The map is built on the first call, which C++ makes safe across threads, and lives until the
// program exits, so callers may keep the reference.
const std::map<std::string, std::string>& initTemplates() {
  static const std::map<std::string, std::string> templates = {
      {"basic", kBasic},   {"go", kGo},       {"node", kNode},
      {"docker", kDocker}, {"matrix", kMatrix}, {"cache", kCache},
      {"parameters", kParameters}, {"artifacts", kArtifacts},
  };
  return templates;
}

// A separate list because the map iterates alphabetically and would put "artifacts" before
// "basic". A new template needs an entry in both.
const std::vector<std::string>& templateNames() {
  static const std::vector<std::string> names = {"basic",  "go",    "node",       "docker",
                                                 "matrix", "cache", "parameters", "artifacts"};
  return names;
}

}  // namespace vrk::setup
