// Project scan: detections, artifact folders, the recommendation, suggested commands and the JSON
// report; and the starter pipelines, each of which must load and validate as written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/load.h"
#include "pipeline/model.h"
#include "setup/scan.h"
#include "unit/temp_tree.h"

namespace vrk::setup {
namespace {

using test_support::TempTree;

// Each row builds a fresh tree, scans it and compares the template choice, the detections and the
// artifact folders.
TEST(SetupScan, DetectionsAndRecommendation) {
  struct Case {
    const char* name;
    std::vector<std::string> files, dirs;
    // The choice follows a fixed precedence: go, then node, then docker, then basic. Python and
    // Java projects are detected but still get basic.
    std::string recommended;
    // The keys come in the report's own order, so dockerfile stands before go even in the row that
    // lists go.mod first.
    std::vector<std::string> detected;  // keys of the report's detections that are true
    // The order is fixed as dist, build, target, bin, whatever order the row creates them in.
    std::vector<std::string> artifactDirs;
  };
  const Case cases[] = {
      {"empty", {}, {}, "basic", {}, {}},
      {"go with docker", {"go.mod", "Dockerfile"}, {}, "go", {"dockerfile", "go"}, {}},
      {"node beats docker", {"package.json", "Dockerfile"}, {}, "node", {"dockerfile", "node"}, {}},
      {"go beats node", {"go.mod", "package.json"}, {}, "go", {"go", "node"}, {}},
      {"docker only", {"Dockerfile"}, {}, "docker", {"dockerfile"}, {}},
      {"python only", {"pyproject.toml"}, {}, "basic", {"python"}, {}},
      {"python setup.py", {"setup.py"}, {}, "basic", {"python"}, {}},
      {"java", {"pom.xml", "build.gradle.kts"}, {}, "basic", {"javaGradle", "javaMaven"}, {}},
      // Any entry kind counts for a project file; an artifact folder must be a folder.
      {"folder named package.json", {"dist"}, {"package.json", "bin", "target"}, "node", {"node"},
       {"target", "bin"}},
      {"all artifact folders in order", {}, {"bin", "build", "dist", "target"}, "basic", {},
       {"dist", "build", "target", "bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The files are empty, so a detection can rest only on the name and never on the content.
    for (const auto& f : c.files) t.write(f, "");
    for (const auto& d : c.dirs) t.mkdir(d);
    auto r = Scan(t.root());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Root, t.root());
    EXPECT_EQ(r->RecommendedTemplate(), c.recommended);
    EXPECT_EQ(r->ArtifactDirs, c.artifactDirs);
    ScanReport rep = r->ToReport();
    std::vector<std::string> detected;
    for (const auto& [k, v] : rep.Detections) {
      if (v) detected.push_back(k);
    }
    EXPECT_EQ(detected, c.detected);
    // All six keys are present even when false; the loop above drops the false ones, so the count
    // is checked separately.
    EXPECT_EQ(rep.Detections.size(), 6u);
    EXPECT_FALSE(r->ExistingPipeline);
    // Without a pipeline file the one suggestion is to create it from the recommended template.
    EXPECT_EQ(r->SuggestedCommands(), std::vector<std::string>{"vrk init --template " + c.recommended});
  }
}

TEST(SetupScan, ExistingPipelineAndReport) {
  TempTree t;
  // The content is no valid pipeline: the scan only asks whether the file exists and leaves
  // judging it to "vrk validate".
  t.write("mirvek-ci.yaml", "x");
  t.mkdir("dist");
  // The extra "/./" must be cleaned away, or the root and the path in the report would differ from
  // the plain folder name.
  auto r = Scan(t.root() + "/./");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Root, t.root());
  EXPECT_TRUE(r->ExistingPipeline);
  EXPECT_EQ(r->SuggestedCommands(), (std::vector<std::string>{"vrk validate", "vrk run"}));
  // The whole text is compared, so key order, two-space indent and the missing final line end are
  // all fixed. A template is still recommended although a pipeline exists.
  EXPECT_EQ(MarshalReport(r->ToReport()),
            "{\n  \"path\": \"" + t.root() +
                "\",\n  \"existingPipeline\": true,\n  \"detections\": {\n"
                "    \"dockerfile\": false,\n    \"go\": false,\n    \"javaGradle\": false,\n"
                "    \"javaMaven\": false,\n    \"node\": false,\n    \"python\": false\n  },\n"
                "  \"artifactDirs\": [\n    \"dist\"\n  ],\n"
                "  \"recommendedTemplate\": \"basic\",\n"
                "  \"suggestedCommands\": [\n    \"vrk validate\",\n    \"vrk run\"\n  ]\n}");

  TempTree empty;
  auto e = Scan(empty.root());
  ASSERT_TRUE(e);
  // With no artifact folders the key is left out altogether instead of holding an empty list.
  EXPECT_EQ(MarshalReport(e->ToReport()).find("artifactDirs"), std::string::npos);
}

TEST(SetupTemplates, EveryStarterLoadsAndValidates) {
  ASSERT_EQ(templateNames().size(), 8u);
  for (const std::string& name : templateNames()) {
    SCOPED_TRACE(name);
    auto it = initTemplates().find(name);
    // The test must stop here if a listed name has no template, because the next line dereferences
    // the iterator.
    ASSERT_NE(it, initTemplates().end());
    const std::string& text = it->second;
    // The header is tied to the template's key: "go" must begin with the schema line followed by
    // "name: local-go" and a blank line.
    EXPECT_TRUE(text.starts_with("schema: mirvek/v1\nname: local-" + name + "\n\n")) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    TempTree t;
    t.write("mirvek-ci.yaml", text);
    // Only this starter gets a Dockerfile beside it; the others must validate in a folder that
    // holds nothing but the pipeline file.
    if (name == "docker") t.write("Dockerfile", "FROM scratch\n");
    pipeline::ParseOptions opts;
    opts.FileName = pipeline::kPipelineFileName;
    auto p = pipeline::LoadWithOptions(t.path("mirvek-ci.yaml"), opts);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Name, "local-" + name);
    EXPECT_FALSE(p->Stages.empty());
  }
}

TEST(SetupTemplates, ShapesThatMatter) {
  const auto& t = initTemplates();
  // The tree lives only for the duration of the call, so the checks below rely on the returned
  // pipeline and not on files on disk.
  auto load = [](const std::string& text, bool dockerfile) {
    TempTree d;
    d.write("mirvek-ci.yaml", text);
    if (dockerfile) d.write("Dockerfile", "FROM scratch\n");
    pipeline::ParseOptions opts;
    opts.FileName = pipeline::kPipelineFileName;
    return pipeline::LoadWithOptions(d.path("mirvek-ci.yaml"), opts);
  };
  auto matrix = load(t.at("matrix"), false);
  ASSERT_TRUE(matrix) << matrix.error().message();
  ASSERT_EQ(matrix->Stages.size(), 1u);
  EXPECT_EQ(matrix->Stages[0].MaxParallel, 2);
  auto params = load(t.at("parameters"), false);
  ASSERT_TRUE(params) << params.error().message();
  // The size is asserted first because the checks below pick parameters by position: one with
  // allowed values, one required, one secret.
  ASSERT_EQ(params->Parameters.size(), 3u);
  EXPECT_EQ(params->Parameters[0].Allowed, (std::vector<std::string>{"dev", "staging", "prod"}));
  EXPECT_TRUE(params->Parameters[1].Required);
  EXPECT_TRUE(params->Parameters[2].Secret);
  auto go = load(t.at("go"), false);
  ASSERT_TRUE(go) << go.error().message();
  // The cache must be saved by the last of the five steps, so both the count and the name at index
  // 4 matter.
  ASSERT_EQ(go->Stages[0].Jobs[0].Steps.size(), 5u);
  EXPECT_EQ(go->Stages[0].Jobs[0].Steps[4].Name, "Save Go cache");
}

}  // namespace
}  // namespace vrk::setup
