// Cache steps: a save copies listed project paths into the entry of a key, a restore copies them
// back from that entry or from the newest entry matching a restore key.
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/cache.h"
#include "engine/job.h"
#include "pipeline/pathrules.h"
#include "pipeline/substitute.h"

namespace vrk::engine {

namespace {

const char* const kSecretMessage = "secret value cannot be used in cache key or cache path";

const char* boolText(bool b) { return b ? "true" : "false"; }

// What the save and restore halves need from the job.
struct CacheRun {
  const std::string& workDir;
  const std::string& stepDir;
  const std::vector<std::string>& envFiles;
  const vrk::Context* ctx;
  std::function<void(const std::string&)> line;

  std::string root() const { return JoinPath(workDir.empty() ? "." : workDir, ".mirvek-ci/cache"); }

  // Keeps the data folder and environment files out of whatever is copied or removed below a
  // project path, since a cached folder may hold them (the project root itself, config/.env).
  LeaveOut protectedBelow(const std::string& projectRel) const {
    return [&envFiles = envFiles, projectRel](std::string_view rel) {
      return isProtectedProjectPath(JoinPath(projectRel, rel), envFiles);
    };
  }
};

MaybeError saveCache(const CacheRun& run, const std::string& key,
                     const std::vector<std::string>& paths, bool overwrite) {
  const std::string root = run.root();
  const std::string name = safeCacheKey(key);
  const std::string entry = JoinPath(root, name);
  // Two jobs saving one key at once take turns; the second sees the first's entry.
  auto lock = CacheEntryLock::Acquire(root, name, true, run.ctx);
  if (!lock) return lock.error();
  recoverCacheEntry(entry);
  if (!overwrite && IsDir(entry)) return Error("cache key already exists: " + key);

  // Every path is checked before anything is copied, so a bad one costs no copying at all.
  std::vector<CacheTarget> sources;
  for (const std::string& path : paths) {
    auto target = safeCacheTarget(run.workDir, run.stepDir, path, run.envFiles);
    if (!target) return target.error();
    auto source = resolveSaveSource(run.workDir, *target, path, run.envFiles);
    if (!source) {
      if (source.error().kind() == ErrorKind::NotExist) {
        return Error("cache path " + Quote(path) + " does not exist");
      }
      return source.error();
    }
    sources.push_back(std::move(*source));
  }

  // The new entry is built aside and moved in whole at the end: a failed or interrupted save
  // leaves the old entry as it was.
  const std::string tmp = entry + ".tmp";
  if (auto removed = RemoveAll(tmp); !removed) return removed.error();
  if (auto made = MakeDirs(tmp); !made) return made.error();
  const std::string data = JoinPath(tmp, "data");
  for (size_t i = 0; i < paths.size(); ++i) {
    auto copied = copyPath(sources[i].path, JoinPath(data, paths[i]),
                           run.protectedBelow(sources[i].projectRel));
    if (!copied) return copied.error();
  }
  // Without metadata the entry is still found by its own key, only not through restore keys.
  (void)WriteFile(JoinPath(tmp, "metadata.json"), cacheMetadataText(key, Now(), paths));
  if (auto moved = replaceCacheEntry(tmp, entry); !moved) return moved.error();

  run.line("Cache saved:");
  run.line("  Key: " + key);
  run.line("  Paths:");
  for (const std::string& path : paths) run.line("    - " + path);
  return std::nullopt;
}

MaybeError restoreCache(const CacheRun& run, const pipeline::Cache& settings,
                        const std::string& key, const std::vector<std::string>& paths,
                        const std::vector<std::string>& restoreKeys, Details& d) {
  const std::string root = run.root();
  CacheMatch match;
  std::optional<CacheEntryLock> lock;
  if (IsDir(root)) {
    // Held shared from the lookup to the end of the copy, so a save of the same key cannot swap
    // the entry away underneath.
    auto exact = CacheEntryLock::Acquire(root, safeCacheKey(key), false, run.ctx);
    if (!exact) return exact.error();
    lock.emplace(std::move(*exact));
    recoverCacheEntry(JoinPath(root, safeCacheKey(key)));
    match = findCache(root, key, restoreKeys);
    if (!match.key.empty() && match.key != key) {
      lock.reset();
      auto matched = CacheEntryLock::Acquire(root, safeCacheKey(match.key), false, run.ctx);
      if (!matched) return matched.error();
      lock.emplace(std::move(*matched));
    }
  }

  if (match.key.empty()) {
    d["cacheHit"] = "false";
    run.line("Cache miss:");
    run.line("  Key: " + key);
    if (settings.FailOnMiss) return Error("cache miss for key " + Quote(key));
    return std::nullopt;
  }

  d["cacheHit"] = "true";
  d["cacheMatchedKey"] = match.key;
  if (!match.restoreKey.empty()) d["cacheMatchedRestoreKey"] = match.restoreKey;
  const std::string data = JoinPath(JoinPath(root, safeCacheKey(match.key)), "data");
  // Every path is checked before the project is touched: a refused path, a target in the way or
  // a copy the entry lacks must not leave the project half restored or without its own copy.
  std::vector<CacheTarget> targets;
  for (const std::string& path : paths) {
    auto target = safeCacheTarget(run.workDir, run.stepDir, path, run.envFiles);
    if (!target) return target.error();
    if (!settings.Overwrite && Exists(target->path)) {
      return Error("cache restore target already exists: " + path);
    }
    const std::string cached = JoinPath(data, path);
    struct stat st {};
    if (::stat(cached.c_str(), &st) != 0) {
      int err = errno;
      return Error("stat " + cached + ": " + ErrnoText(err),
                   err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
    }
    targets.push_back(std::move(*target));
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    LeaveOut keep = run.protectedBelow(targets[i].projectRel);
    if (settings.Overwrite) {
      if (auto removed = removePathExcept(targets[i].path, keep); !removed) return removed.error();
    }
    if (auto copied = copyPath(JoinPath(data, paths[i]), targets[i].path, keep); !copied) {
      return copied.error();
    }
  }

  run.line("Cache restored:");
  run.line("  Key: " + match.key);
  if (!match.restoreKey.empty()) run.line("  Matched restore key: " + match.restoreKey);
  for (const std::string& path : paths) run.line("  Path: " + path);
  return std::nullopt;
}

}  // namespace

AttemptResult JobRunner::runCacheStep(const pipeline::Step& step) {
  const pipeline::Cache& settings = *step.Cache;
  Details d{{"type", "cache"},
            {"cacheAction", settings.Action},
            {"cacheKey", settings.Key},
            {"cachePaths", Join(settings.Paths, "\n")},
            {"cacheOverwrite", boolText(settings.Overwrite)},
            {"cacheFailOnMiss", boolText(settings.FailOnMiss)},
            {"cacheRestoreKeys", Join(settings.RestoreKeys, "\n")}};

  // Resolves one text and keeps secrets out: a key or path names folders on disk and appears in
  // records and logs unmasked.
  auto resolve = [&](const std::string& text) -> Result<std::string> {
    auto r = pipeline::SubstituteAllForJob(*pipeline, text, env, outputs, *job);
    if (!r) return r;
    if (cacheContainsSensitiveValue(*r, env, pipeline) || secrets->Contains(*r)) {
      return Fail(kSecretMessage);
    }
    return r;
  };

  auto key = resolve(settings.Key);
  if (!key) return AttemptResult{d, key.error()};
  d["cacheKey"] = *key;

  std::vector<std::string> paths;
  for (const std::string& p : settings.Paths) {
    auto resolved = resolve(p);
    if (!resolved) return AttemptResult{d, resolved.error()};
    paths.push_back(pipeline::CleanPipelinePath(*resolved));
  }
  d["cachePaths"] = Join(paths, "\n");

  static const std::vector<std::string> kNoEnvFiles;
  CacheRun run{workDir, stepDir, pipeline != nullptr ? pipeline->EnvFiles : kNoEnvFiles, ctx,
               [this](const std::string& text) { line(text); }};
  if (settings.Action == "save") {
    return AttemptResult{d, saveCache(run, *key, paths, settings.Overwrite)};
  }

  std::vector<std::string> restoreKeys;
  for (const std::string& k : settings.RestoreKeys) {
    auto resolved = resolve(k);
    if (!resolved) return AttemptResult{d, resolved.error()};
    restoreKeys.push_back(std::move(*resolved));
  }
  d["cacheRestoreKeys"] = Join(restoreKeys, "\n");
  MaybeError err = restoreCache(run, settings, *key, paths, restoreKeys, d);
  return AttemptResult{d, err};
}

}  // namespace vrk::engine
