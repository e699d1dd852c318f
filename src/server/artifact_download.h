// Downloads of a managed run's artifacts: a stored file as itself, a stored folder as a .tar.gz,
// and every artifact of the run as one .tar.gz. Bodies are streamed from the files as the client
// reads them, so an artifact of any size never sits in memory. Where a copy lies is taken from
// the record, and nothing is served from outside the run's own artifact folder: not through
// "..", an absolute path, another run's folder or a symbolic link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/frame.h"
#include "server/pipeline_registry.h"
#include "store/build.h"

namespace vrk::server {

// The stored copy of `a`, a run artifact of `b`, as a path inside the run's artifact folder
// (paths.ArtifactsDir/<build id>): its place below that folder is what follows
// "artifacts/<build id>/" in the recorded stored path. Refused (status 404) when the record names
// no such place, when the place leaves the folder lexically or through a link, or when it is
// neither a regular file nor a folder.
struct StoredArtifact {
  std::string path;   // absolute, inside the run's artifact folder
  std::string below;  // relative to that folder: <stage>/<job>/<step>/<project path>
  bool folder = false;
};
Result<StoredArtifact> LocateStoredArtifact(const PipelineRuntimePaths& paths, const store::Build& b,
                                            const store::Artifact& a);

// GET .../runs/{build}/artifacts/download?stage=&job=&step=&path= (path: the artifact's
// "original_path"): the first artifact of the record with exactly these names, as itself or, for
// a folder, as "<file name>.tar.gz" holding the folder under its own name.
Status ReplyArtifactDownload(Reply& r, const PipelineRuntimePaths& paths, const store::Build& b,
                             const Request& req);
// GET .../runs/{build}/artifacts/archive: every artifact of the run in one .tar.gz, each below
// "<build id>-artifacts/<stage>/<job>/<step>/", at its project path.
Status ReplyArtifactArchive(Reply& r, const PipelineRuntimePaths& paths, const store::Build& b);

// A Content-Disposition value that offers `name` for saving: a plain ASCII fallback (anything
// else, quotes and backslashes become "_") and the exact UTF-8 name percent-encoded.
std::string AttachmentDisposition(std::string_view name);

}  // namespace vrk::server
