// Project scan: which well-known project files sit directly in a folder.
#include "setup/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/paths.h"

namespace vrk::setup {

namespace {

// Whether an entry exists (any kind), and whether it is a folder. Symbolic links are followed,
// as a plain lookup of the name does.
struct Probe {
  bool exists = false;
  bool isDir = false;
};

// A missing name is an answer, not an error. ENOTDIR arises when the root itself is a file, and a
// link to nowhere gives ENOENT, so both read as "not there". Other failures, such as a refused
// permission, are returned.
Result<Probe> probe(const std::string& root, const std::string& name) {
  const std::string p = JoinPath(root, name);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Probe{};
    return Fail("stat " + p + ": " + ErrnoText(errno));
  }
  return Probe{true, S_ISDIR(st.st_mode)};
}

Result<std::string> absolutePath(const std::string& root) {
  if (!root.empty() && root[0] == '/') return CleanPath(root);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(std::string("getwd: ") + ErrnoText(errno));
  return CleanPath(JoinPath(buf, root));
}

}  // namespace

// The first match wins: a folder with both go.mod and a Dockerfile gets "go". Each name returned
// here must be a key of initTemplates.
std::string ScanResult::RecommendedTemplate() const {
  if (Go) return "go";
  if (Node) return "node";
  if (Dockerfile) return "docker";
  return "basic";
}

std::vector<std::string> ScanResult::SuggestedCommands() const {
  if (ExistingPipeline) return {"vrk validate", "vrk run"};
  return {"vrk init --template " + RecommendedTemplate()};
}

ScanReport ScanResult::ToReport() const {
  ScanReport r;
  r.Path = Root;
  r.ExistingPipeline = ExistingPipeline;
  // The existing pipeline is kept out of this map and has its own field, so the map holds project
  // kinds only.
  r.Detections = {{"go", Go},           {"node", Node},
                  {"python", Python},   {"javaMaven", JavaMaven},
                  {"javaGradle", JavaGradle}, {"dockerfile", Dockerfile}};
  r.ArtifactDirs = ArtifactDirs;
  r.RecommendedTemplate = RecommendedTemplate();
  r.SuggestedCommands = SuggestedCommands();
  return r;
}

std::string MarshalReport(const ScanReport& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("path").String(r.Path);
  w.Key("existingPipeline").Bool(r.ExistingPipeline);
  w.Key("detections").BeginObject();
  for (const auto& [k, v] : r.Detections) w.Key(k).Bool(v);
  w.EndObject();
  if (!r.ArtifactDirs.empty()) w.Key("artifactDirs").StringList(r.ArtifactDirs);
  w.Key("recommendedTemplate").String(r.RecommendedTemplate);
  w.Key("suggestedCommands").StringList(r.SuggestedCommands);
  w.EndObject();
  return w.Take();
}

// Makes the root absolute first, so that the probes and the reported path agree. It then looks up
// fixed names directly in that folder, without opening files or descending into subfolders. A
// failed probe discards what was found so far.
Result<ScanResult> Scan(const std::string& rootIn) {
  auto root = absolutePath(rootIn.empty() ? "." : rootIn);
  if (!root) return Fail(root.error());
  ScanResult r;
  r.Root = *root;
  // Pairs each file name with the flag it sets. Several names may share one flag, as the three
  // Python files do, so a new marker file needs only a row here.
  const std::pair<const char*, bool ScanResult::*> table[] = {
      {"go.mod", &ScanResult::Go},
      {"package.json", &ScanResult::Node},
      {"requirements.txt", &ScanResult::Python},
      {"pyproject.toml", &ScanResult::Python},
      {"setup.py", &ScanResult::Python},
      {"pom.xml", &ScanResult::JavaMaven},
      {"build.gradle", &ScanResult::JavaGradle},
      {"build.gradle.kts", &ScanResult::JavaGradle},
      {"Dockerfile", &ScanResult::Dockerfile},
      {"mirvek-ci.yaml", &ScanResult::ExistingPipeline},
  };
  for (const auto& [name, flag] : table) {
    auto p = probe(r.Root, name);
    if (!p) return Fail(p.error());
    // Flags are set and never cleared: with requirements.txt present, a missing setup.py later in
    // the table leaves Python true.
    if (p->exists) r.*flag = true;
  }
  // This order is also the order of ArtifactDirs in the report.
  for (const char* dir : {"dist", "build", "target", "bin"}) {
    auto p = probe(r.Root, dir);
    if (!p) return Fail(p.error());
    if (p->isDir) r.ArtifactDirs.push_back(dir);
  }
  return r;
}

}  // namespace vrk::setup
