// Copying a needed job's artifacts into a later step's directory.
#include <string>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "recorder/artifacts.h"
#include "recorder/artifacts_internal.h"

namespace vrk::recorder {
namespace {

// A download lands inside the step directory or not at all.
bool staysInside(std::string_view shown) {
  return !StartsWith(shown, "/") && shown != ".." && !StartsWith(shown, "../");
}

Error outsideError(std::string_view path) {
  return Error("artifact download target " + Quote(path) + " must stay inside the step directory");
}

Result<std::vector<const store::Artifact*>> selectArtifacts(
    const std::vector<const store::Artifact*>& candidates, const pipeline::DownloadArtifacts& s) {
  if (s.Files.empty()) return candidates;
  std::vector<const store::Artifact*> selected;
  for (const auto& name : s.Files) {
    std::vector<const store::Artifact*> matches;
    for (const auto* a : candidates) {
      if (a->OriginalPath == name) matches.push_back(a);
    }
    if (matches.empty() && !Contains(name, "/") && !Contains(name, "\\")) {
      for (const auto* a : candidates) {
        if (a->FileName == name) matches.push_back(a);
      }
    }
    if (matches.empty()) {
      return std::unexpected(Error("artifact " + Quote(name) + " not found from dependency job " +
                                   Quote(s.From)));
    }
    if (matches.size() > 1) {
      return std::unexpected(Error("artifact " + Quote(name) + " from dependency job " +
                                   Quote(s.From) + " is ambiguous"));
    }
    selected.push_back(matches.front());
  }
  return selected;
}

}  // namespace

Result<std::vector<engine::ArtifactDownload>> downloadArtifacts(
    const std::vector<store::Artifact>& recorded, const std::string& stageName,
    const pipeline::DownloadArtifacts& settings, const std::string& targetDir) {
  std::vector<const store::Artifact*> candidates;
  for (const auto& a : recorded) {
    if (a.Stage == stageName && a.Job == settings.From) candidates.push_back(&a);
  }
  auto selected = selectArtifacts(candidates, settings);
  if (!selected) return std::unexpected(selected.error());

  std::string to = ReplaceAll(settings.To, "\\", "/");
  if (!staysInside(to) || !staysInside(CleanPath(to))) return std::unexpected(outsideError(settings.To));
  if (auto made = MakeDirs(JoinPath(targetDir, to)); !made) return std::unexpected(made.error());

  std::vector<engine::ArtifactDownload> out;
  for (const auto* a : *selected) {
    std::string shown = JoinPath(to, ReplaceAll(a->OriginalPath, "\\", "/"));
    if (!staysInside(shown)) return std::unexpected(outsideError(shown));
    std::string target = JoinPath(targetDir, shown);
    if (Exists(target) && !settings.Overwrite) {
      return std::unexpected(Error("artifact download target already exists: " + shown));
    }
    Status copied = IsDir(a->StoredPath) ? copyTree(a->StoredPath, target)
                                         : copyFile(a->StoredPath, target);
    if (!copied) return std::unexpected(copied.error());
    out.push_back({a->OriginalPath, shown});
  }
  return out;
}

}  // namespace vrk::recorder
