// Collection of a finished step's artifacts into the build's artifact folder.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "pipeline/envfiles.h"
#include "pipeline/params.h"
#include "pipeline/pathrules.h"
#include "pipeline/substitute.h"
#include "recorder/artifacts.h"
#include "recorder/artifacts_internal.h"

namespace vrk::recorder {
namespace {

// The path with every symbolic link resolved; errno is kept for the caller on failure.
std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so std::free must release it.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// The part of `path` below `root` ("." for the root itself), or nothing when it is not inside.
std::optional<std::string> relativeInside(const std::string& root, const std::string& path) {
  if (path == root) return std::string(".");
  // The added slash keeps "/srv/app2" from passing as inside "/srv/app"; the root "/" already ends
  // in one. For "/srv/app", the path "/srv/app/out/x" gives "out/x". This compares text only, so
  // both paths must already be resolved.
  std::string prefix = root == "/" ? root : root + "/";
  if (!StartsWith(path, prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

std::string forwardSlashes(std::string_view s) { return ReplaceAll(s, "\\", "/"); }

// One step seen from both sides, definition and build record, found by the same indexes. The
// pointers lead into the pipeline and the build, which must outlive this struct and stay unchanged
// while it is used.
struct StepRefs {
  const pipeline::Stage* stage;
  const pipeline::Job* job;
  const pipeline::Step* step;
  const store::BuildStage* stageRec;
  const store::BuildJob* jobRec;
  const store::BuildStep* stepRec;
};

Result<StepRefs> stepRefs(const store::Build& build, const pipeline::Pipeline& p, int s, int j,
                          int k) {
  auto bad = [&] {
    return std::unexpected(Error("no step at stage " + std::to_string(s) + ", job " +
                                 std::to_string(j) + ", step " + std::to_string(k)));
  };
  // Each level is checked against both the definition and the record before it is indexed, since
  // the two lists may differ in length.
  if (s < 0 || j < 0 || k < 0) return bad();
  auto su = static_cast<size_t>(s), ju = static_cast<size_t>(j), ku = static_cast<size_t>(k);
  if (su >= p.Stages.size() || su >= build.Stages.size()) return bad();
  const auto& ps = p.Stages[su];
  const auto& bs = build.Stages[su];
  if (ju >= ps.Jobs.size() || ju >= bs.Jobs.size()) return bad();
  const auto& pj = ps.Jobs[ju];
  const auto& bj = bs.Jobs[ju];
  if (ku >= pj.Steps.size() || ku >= bj.Steps.size()) return bad();
  return StepRefs{&ps, &pj, &pj.Steps[ku], &bs, &bj, &bj.Steps[ku]};
}

}  // namespace

// Each entry is checked as written, substituted, checked again by its text, resolved through links
// and checked once more where it really lies. Only then is it copied and hashed. The order
// matters: nothing is written for an entry until all its path checks have passed.
Result<std::vector<store::Artifact>> collectStepArtifacts(const store::Store& store,
                                                          const store::Build& build,
                                                          const pipeline::Pipeline* p, int stage,
                                                          int job, int step,
                                                          const pipeline::JobOutputs* given,
                                                          bool skipMissing) {
  std::vector<store::Artifact> out;
  if (p == nullptr) return out;
  auto refs = stepRefs(build, *p, stage, job, step);
  if (!refs) return std::unexpected(refs.error());
  if (refs->step->Artifacts.empty()) return out;

  pipeline::StringMap env = pipeline::ResolveStepEnv(*p, stage, job, step);
  pipeline::JobOutputs outputs;
  // The record's outputs come first and the given ones replace them key by key, so a real value
  // takes the place of "***" while keys found only in the record remain.
  for (const auto& j : refs->stageRec->Jobs) outputs[j.Name] = j.Outputs;
  if (given != nullptr) {
    for (const auto& [name, values] : *given) {
      for (const auto& [key, value] : values) outputs[name][key] = value;
    }
  }
  std::string workingDir = pipeline::ResolveStepWorkingDir(*p, stage, job, step);
  std::string projectRoot = DirName(build.PipelineFilePath);
  // The names come from the build record, and each is made a single folder name, so a job called
  // "a/b" adds one level, "a_b", and not two.
  std::string stepFolder =
      JoinPath(JoinPath(JoinPath(JoinPath(store.ArtifactsDir(), build.BuildID),
                                 artifactFolderName(refs->stageRec->Name)),
                        artifactFolderName(refs->jobRec->Name)),
               artifactFolderName(refs->stepRec->Name));

  for (const auto& entry : refs->step->Artifacts) {
    // This has to look at the raw entry: once substituted, the path would hold the value and no
    // longer show which parameter it came from.
    if (auto secret = pipeline::SecretParameterReference(*p, entry); secret.found) {
      return std::unexpected(
          Error("artifact path cannot reference secret parameter " + Quote(secret.name)));
    }
    auto substituted = pipeline::SubstituteAllForJob(*p, entry, env, outputs, *refs->job);
    if (!substituted) return std::unexpected(substituted.error());
    std::string resolved = forwardSlashes(*substituted);
    std::string projectRel = pipeline::CleanPipelinePath(JoinPath(workingDir, resolved));
    auto envFileMessage = [&] {
      return Error("artifact path " + Quote(resolved) +
                   " is not allowed because env files may contain secrets");
    };
    // The entry is tested both on its own and joined to the working directory, because the
    // environment file rule may match either form.
    if (pipeline::IsEnvFilePath(resolved, p->EnvFiles) ||
        pipeline::IsEnvFilePath(projectRel, p->EnvFiles)) {
      return std::unexpected(envFileMessage());
    }
    // The path was checked as written; a substituted value may still point elsewhere.
    std::string unsafe = pipeline::isUnsafeArtifactPath(resolved) == "absolute"
                             ? "absolute"
                             : pipeline::isUnsafeArtifactPath(projectRel);
    // The data folder gets its own message; any other verdict is reported as leaving the project
    // root.
    if (unsafe == "storage") {
      return std::unexpected(Error("artifact path " + Quote(resolved) + " cannot collect .mirvek-ci"));
    }
    if (!unsafe.empty()) {
      return std::unexpected(
          Error("artifact path " + Quote(resolved) + " cannot escape the project root"));
    }

    std::string source = CleanPath(JoinPath(JoinPath(projectRoot, workingDir), resolved));
    auto real = realPath(source);
    // errno is saved at once, before building strings or other calls can change it. A link whose
    // target is gone also fails with ENOENT and so counts as missing. skipMissing forgives only a
    // missing path, not, say, a denied one.
    if (!real) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        if (skipMissing) continue;
        return std::unexpected(
            Error("artifact path " + Quote(entry) + " does not exist", ErrorKind::NotExist));
      }
      return std::unexpected(Error("stat " + source + ": " + ErrnoText(err)));
    }
    // The root is resolved as well, because relativeInside compares text: if the project is
    // reached through a link, its resolved files would otherwise all seem to lie outside.
    auto realRoot = realPath(projectRoot.empty() ? "." : projectRoot);
    if (!realRoot) return std::unexpected(Error("stat " + projectRoot + ": " + ErrnoText(errno)));
    // A link anywhere on the way may lead out of the project, into the data folder or onto an
    // environment file; judge where the path really ends up.
    auto realRel = relativeInside(*realRoot, *real);
    if (!realRel) {
      return std::unexpected(Error("artifact path " + Quote(resolved) +
                                   " leads outside the project through a symbolic link"));
    }
    // The name checks are repeated on the real location: a link "out/cfg" that points to an
    // environment file passes the earlier tests and is stopped here.
    if (pipeline::IsEnvFilePath(*realRel, p->EnvFiles)) return std::unexpected(envFileMessage());
    if (pipeline::isUnsafeArtifactPath(*realRel) == "storage") {
      return std::unexpected(Error("artifact path " + Quote(resolved) + " cannot collect .mirvek-ci"));
    }

    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) {
      return std::unexpected(Error("stat " + source + ": " + ErrnoText(errno)));
    }
    // The copy is filed under the path as the pipeline wrote it, not under the link's target.
    std::string stored = JoinPath(stepFolder, projectRel);
    if (S_ISDIR(st.st_mode)) {
      std::string base = *realRel;
      // Folders are pruned only for the data folder, while files also face the environment file
      // rule. artifactDigest applies the same rules with the same base, so a change here needs one
      // there, or the digest would cover other files than the copy holds.
      auto copied = copyTree(*real, stored, [&](const WalkEntry& e) {
        return e.isDir ? inDataFolder(e.rel, base) : leftOutOfArtifact(e.rel, base, p->EnvFiles);
      });
      if (!copied) return std::unexpected(copied.error());
    } else if (S_ISREG(st.st_mode)) {
      if (auto c = copyFile(*real, stored); !c) return std::unexpected(c.error());
    } else {
      // Pipes, sockets and devices are refused before anything opens them, as reading one could
      // block or never end.
      return std::unexpected(
          Error("artifact path " + Quote(resolved) + " is not a regular file or folder"));
    }
    // The digest reads the source, not the stored copy, and gets the real relative path so that it
    // leaves out the same files as the copy.
    auto digest = artifactDigest(*real, p->EnvFiles, *realRel);
    if (!digest) return std::unexpected(digest.error());

    store::Artifact a;
    // downloadArtifacts later matches on these fields: stage and job pick the candidates, then
    // OriginalPath or FileName picks the file. OriginalPath is therefore the substituted entry
    // with forward slashes, and FileName comes from the path as written, even when that is a link.
    a.OriginalPath = resolved;
    a.StoredPath = stored;
    a.FileName = BaseName(source);
    a.Size = digest->size;
    a.Sha256 = digest->sha256;
    a.SourcePath = source;
    a.Stage = refs->stageRec->Name;
    a.Job = refs->jobRec->Name;
    a.Step = refs->stepRec->Name;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace vrk::recorder
