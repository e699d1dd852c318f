// Copying a needed job's artifacts into a later step's directory.
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "recorder/artifacts.h"
#include "recorder/artifacts_internal.h"

namespace vrk::recorder {
namespace {

// A download lands inside the step directory or not at all.
bool staysInside(std::string_view shown) {
  // Looks only at the front of the text: "../x" fails and "..x" passes, but so does "a/../../b". A
  // caller must also test the cleaned form to catch that one.
  return !StartsWith(shown, "/") && shown != ".." && !StartsWith(shown, "../");
}

Error outsideError(std::string_view path) {
  return Error("artifact download target " + Quote(path) + " must stay inside the step directory");
}

Result<std::vector<const store::Artifact*>> selectArtifacts(
    const std::vector<const store::Artifact*>& candidates, const pipeline::DownloadArtifacts& s,
    const std::string& from) {
  // Without a file list everything is taken, and a job that stored nothing gives an empty
  // selection, not an error.
  if (s.Files.empty()) return candidates;
  std::vector<const store::Artifact*> selected;
  for (const auto& name : s.Files) {
    std::vector<const store::Artifact*> matches;
    for (const auto* a : candidates) {
      if (a->OriginalPath == name) matches.push_back(a);
    }
    // The bare file name is tried only when no full path matched and the name has no separator.
    // With "out/app" and "lib/app" recorded, "out/app" picks one, while "app" matches both and is
    // refused as ambiguous.
    if (matches.empty() && !Contains(name, "/") && !Contains(name, "\\")) {
      for (const auto* a : candidates) {
        if (a->FileName == name) matches.push_back(a);
      }
    }
    if (matches.empty()) {
      return std::unexpected(Error("artifact " + Quote(name) + " not found from dependency job " +
                                   Quote(from)));
    }
    if (matches.size() > 1) {
      return std::unexpected(Error("artifact " + Quote(name) + " from dependency job " +
                                   Quote(from) + " is ambiguous"));
    }
    selected.push_back(matches.front());
  }
  return selected;
}

}  // namespace

// Works in three steps: select for all jobs, check and create the target folder, then copy. A name
// missing from any job therefore fails before anything is written.
Result<std::vector<engine::ArtifactDownload>> downloadArtifacts(
    const std::vector<store::Artifact>& recorded, const std::string& stageName,
    const std::vector<std::string>& fromJobs, const pipeline::DownloadArtifacts& settings,
    const std::string& projectRoot, const std::string& targetDir) {
  // A matrix job is downloaded from every variant, in expansion order.
  std::vector<std::string> jobs = fromJobs;
  if (jobs.empty()) jobs.push_back(settings.From);
  // The pointers lead into `recorded`, which must stay unchanged until the copying is done.
  std::vector<std::pair<std::string, std::vector<const store::Artifact*>>> chosen;
  for (const std::string& from : jobs) {
    std::vector<const store::Artifact*> candidates;
    for (const auto& a : recorded) {
      if (a.Stage == stageName && a.Job == from) candidates.push_back(&a);
    }
    auto selected = selectArtifacts(candidates, settings, from);
    if (!selected) return std::unexpected(selected.error());
    chosen.emplace_back(from, std::move(*selected));
  }

  std::string to = ReplaceAll(settings.To, "\\", "/");
  // Both forms are tested: "a/../../b" looks harmless as written but cleans to "../b".
  if (!staysInside(to) || !staysInside(CleanPath(to))) return std::unexpected(outsideError(settings.To));
  // Lexically inside is not enough: a folder on the way may be a link that leads elsewhere. Every
  // place written is checked before it is written, since a folder made on the way may be reached
  // through a link as well.
  auto checkTarget = [&](const std::string& path, std::string_view shown) -> Status {
    auto rel = RealRelativePath(projectRoot, path);
    if (!rel) return std::unexpected(rel.error());
    // An empty result without an error means that the path really lies outside the project root.
    if (!*rel) {
      return std::unexpected(Error("artifact download target " + Quote(shown) +
                                   " leads outside the project through a symbolic link"));
    }
    return Ok();
  };
  const std::string toDir = JoinPath(targetDir, to);
  if (auto c = checkTarget(toDir, settings.To); !c) return std::unexpected(c.error());
  if (auto made = MakeDirs(toDir); !made) return std::unexpected(made.error());

  std::vector<engine::ArtifactDownload> out;
  for (const auto& [from, selected] : chosen) {
    for (const auto* a : selected) {
      // The recorded path is kept below the target folder, so "out/app" with To "in" lands at
      // "in/out/app". The joined path is tested again because the recorded part was not covered by
      // the check of To.
      std::string shown = JoinPath(to, ReplaceAll(a->OriginalPath, "\\", "/"));
      if (!staysInside(shown)) return std::unexpected(outsideError(shown));
      std::string target = JoinPath(targetDir, shown);
      if (auto c = checkTarget(target, shown); !c) return std::unexpected(c.error());
      // The job's name is not part of the target, so two matrix variants that both stored
      // "out/app" meet here: without Overwrite the second one fails, with it the later job's file
      // replaces the earlier one.
      if (Exists(target) && !settings.Overwrite) {
        return std::unexpected(Error("artifact download target already exists: " + shown));
      }
      auto checkPlace = [&](const std::string& place) { return checkTarget(place, shown); };
      // No filter is passed, since collection already left out what must not be stored. checkPlace
      // runs for each folder and file inside a tree; a single file's target was checked above.
      Status copied = IsDir(a->StoredPath) ? copyTree(a->StoredPath, target, nullptr, checkPlace)
                                           : copyFile(a->StoredPath, target);
      if (!copied) return std::unexpected(copied.error());
      out.push_back({a->OriginalPath, shown});
    }
  }
  return out;
}

}  // namespace vrk::recorder
