// Artifacts: copies of project files and folders kept with a build, and the copying of a needed
// job's artifacts into a later step's directory. Environment files and secret parameters never
// become artifacts, and nothing here is led outside the project or the build's artifact folder by
// a name, a path or a symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/observer.h"
#include "pipeline/model.h"
#include "pipeline/substitute.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::recorder {

struct ArtifactDigest {
  int64_t size = 0;    // bytes hashed (file contents only)
  std::string sha256;  // 64 lower-case hex digits
};

// Creates the destination's folder (0755, with parents), then creates or empties the destination
// (0666 before the umask, 0777 when the source has an executable bit, and an existing destination
// gets or loses its executable bits to match) and copies every byte of the source into it. A
// symbolic link at the destination is refused rather than written through. A copy error wins over
// the close error.
Status copyFile(const std::string& source, const std::string& destination);

// Size and SHA-256 of a file, or of a folder: one digest over every regular file below it in
// lexical walk order, each contributing its folder-relative path, a line feed, then its bytes.
// `projectRel` is the folder's own path relative to the project root; a file is left out when
// its folder-relative or its project-relative path is an environment file, or when it lies in
// the data folder (see leftOutOfArtifact). Symbolic links and other special entries are never
// followed or read.
Result<ArtifactDigest> artifactDigest(const std::string& path, const std::vector<std::string>& envFiles,
                                      std::string_view projectRel = ".");

// True when a file found at `rel` inside an artifact folder whose project-relative path is
// `folderProjectRel` must stay out of the copy, the size and the digest.
bool leftOutOfArtifact(std::string_view rel, std::string_view folderProjectRel,
                       const std::vector<std::string>& envFiles);

// A stage, job or step name as one folder name that stays where it is put: separators become
// "_", and "", "." and ".." get a leading "_". Every other name is used unchanged.
std::string artifactFolderName(std::string_view name);

// Copies and records the artifacts of a step. Paths are resolved against the folder of the
// build's pipeline file. On failure no entry is returned (copies already made stay on disk); for a
// step that succeeded the error's message becomes the step's error. Job outputs for ${needs...}
// come from `outputs` when given (the record shows sensitive ones as "***"), else from the record.
// With `skipMissing` a path that does not exist is passed over instead of failing the collection
// (a failed step may not have made every file it names).
Result<std::vector<store::Artifact>> collectStepArtifacts(const store::Store& store,
                                                          const store::Build& build,
                                                          const pipeline::Pipeline* p, int stage,
                                                          int job, int step,
                                                          const pipeline::JobOutputs* outputs = nullptr,
                                                          bool skipMissing = false);

// Copies artifacts that the jobs `fromJobs` of the stage `stageName` stored (taken from
// `recorded`, the build's artifact list), one job after another, below `targetDir`/`settings.To`;
// `fromJobs` empty means the job `settings.From`. Every place written must really lie inside
// `projectRoot`, also once symbolic links are followed. Stops at the first failure; what was
// copied before it stays.
Result<std::vector<engine::ArtifactDownload>> downloadArtifacts(
    const std::vector<store::Artifact>& recorded, const std::string& stageName,
    const std::vector<std::string>& fromJobs, const pipeline::DownloadArtifacts& settings,
    const std::string& projectRoot, const std::string& targetDir);

}  // namespace vrk::recorder
