// Cache steps through the engine (save, restore, restore keys, overwrite, failOnMiss, safety
// rules) and the entry helpers they are built from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sha256.h"
#include "base/time.h"
#include "engine/cache.h"
#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Overwrite and FailOnMiss keep their defaults, which the round trip test sees reported as true
// and false. A test that needs a refusal or a failing miss must change them on the returned step.
pipeline::Step cacheStep(std::string name, std::string action, std::string key,
                         std::vector<std::string> paths, std::vector<std::string> restoreKeys = {}) {
  pipeline::Step s;
  s.Name = std::move(name);
  pipeline::Cache c;
  c.Action = std::move(action);
  c.Key = std::move(key);
  c.Paths = std::move(paths);
  c.RestoreKeys = std::move(restoreKeys);
  s.Cache = c;
  return s;
}

// Works on its own copy, so it can wrap a cacheStep call directly. The step must already have its
// Cache set.
pipeline::Step withOverwrite(pipeline::Step s, bool overwrite) {
  s.Cache->Overwrite = overwrite;
  return s;
}

// A project folder with helpers to lay out files and look into its cache.
class Project : public TempTree {
 public:
  // Every file gets an explicit mode (0644 unless told), so the checks on the permission bits
  // a cache keeps do not depend on the umask.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    TempTree::write(rel, content);
    ::chmod(path(rel).c_str(), mode);
  }
  // The folder name is a hash of the key, so a key with quotes or slashes still gives one flat
  // name. Tests append "/data", ".tmp" or ".old" to reach the parts and neighbours of an entry.
  std::string entry(const std::string& key) const {
    return path(".mirvek-ci/cache/" + Sha256Hex(key));
  }
  // Every file below the cache root (relative), for "nothing was written" checks.
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> out;
    // The directory iterator throws on a missing folder, so a project that has no cache yet is
    // answered with an empty list.
    if (!fs::exists(path(".mirvek-ci/cache"))) return out;
    for (const auto& e : fs::recursive_directory_iterator(path(".mirvek-ci/cache"))) {
      // Lock files are left out, so a step that merely took a lock counts as having written
      // nothing.
      if (e.path().extension() != ".lock") out.push_back(e.path().lexically_relative(root()));
    }
    return out;
  }

  // Runs one job "j" with the steps in this project.
  Outcome run(std::vector<pipeline::Step> steps, Recorder& rec,
              const std::function<void(pipeline::Pipeline&)>& adjust = {}) const {
    // With one stage and one job, the first step is found at position (0, 0, 0), which is what the
    // tests pass to DetailsOf.
    auto p = MakePipeline({MakeStage("s", {MakeJob("j", std::move(steps))})});
    // The change is made after the pipeline is built and before it runs, so a test can add
    // environment files or parameters. The default function is empty and is skipped.
    if (adjust) adjust(p);
    return RunPipeline(p, &rec, root());
  }
};

// Cuts off what is printed before the job's own output. Without the header it returns the whole
// output, so a failed search still has text to show.
std::string jobText(const Outcome& o) {
  size_t at = o.output.find("-- Job: j --\n");
  // The header "-- Job: j --" has 12 characters and its newline makes 13. The offset fits a job
  // named "j", the name Project::run uses.
  return at == std::string::npos ? o.output : o.output.substr(at + 13);
}

// Success gives an empty string, so comparing with an expected message also fails when a run
// passes that should have been refused.
std::string errorOf(const Outcome& o) {
  return o.status.has_value() ? "" : o.status.error().message();
}

// Returns void because the ASSERT macros can only be used in functions that return nothing. A
// failure here leaves this function but does not stop the calling test.
void setModified(const std::string& path, int64_t secondsAgo) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  // utimensat takes the access time first and the modification time second, and both get the same
  // value.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(CacheStepTest, SaveThenRestoreRoundTrip) {
  Project pr;
  pr.write("deps/a.txt", "alpha");
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The six bytes are 0, 1, 2, 'b', 'i' and 'n'.
  pr.write("deps/sub/b.bin", std::string("\0\1\2bin", 6));
  pr.write("deps/tool.sh", "#!/bin/sh\necho tool\n", 0755);
  pr.write("deps/empty", "");
  // A copy that only walks over files would lose this folder, so it is made without content.
  fs::create_directories(pr.path("deps/emptydir"));
  // The target is relative and lies in the same folder. The restore must bring back a link, not a
  // second copy of a.txt.
  fs::create_symlink("a.txt", pr.path("deps/link"));
  pr.write("single.txt", "one");

  Recorder rec;
  // The leading "./" is dropped, so output and details show "single.txt", and the later restore
  // can name the path without it.
  Outcome saved = pr.run({cacheStep("save", "save", "abc", {"deps", "./single.txt"})}, rec);
  ASSERT_TRUE(saved.status.has_value()) << errorOf(saved);
  EXPECT_NE(jobText(saved).find("Cache saved:\n  Key: abc\n  Paths:\n    - deps\n    - single.txt\n"
                                "< Step completed in "),
            std::string::npos)
      << saved.output;
  // The entry is named by the SHA-256 of the key.
  const std::string entry =
      pr.path(".mirvek-ci/cache/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(fs::is_directory(entry));
  EXPECT_FALSE(fs::exists(entry + ".tmp"));
  // The data folder repeats the project's relative layout, so deps/a.txt lies at data/deps/a.txt.
  EXPECT_EQ(pr.read(".mirvek-ci/cache/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad/data/deps/a.txt"),
            "alpha");
  Details sd = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(sd["type"], "cache");
  EXPECT_EQ(sd["cacheAction"], "save");
  EXPECT_EQ(sd["cacheKey"], "abc");
  EXPECT_EQ(sd["cachePaths"], "deps\nsingle.txt");
  EXPECT_EQ(sd["cacheOverwrite"], "true");
  EXPECT_EQ(sd["cacheFailOnMiss"], "false");
  EXPECT_EQ(sd["cacheRestoreKeys"], "");
  // A save looks nothing up, so it must not report a hit or a miss.
  EXPECT_FALSE(sd.contains("cacheHit"));

  // Both originals are deleted so that the checks below can only pass on files that came out of
  // the cache.
  fs::remove_all(pr.path("deps"));
  fs::remove(pr.path("single.txt"));
  Recorder rec2;
  Outcome restored = pr.run({cacheStep("restore", "restore", "abc", {"deps", "single.txt"})}, rec2);
  ASSERT_TRUE(restored.status.has_value()) << errorOf(restored);
  EXPECT_NE(jobText(restored).find("Cache restored:\n  Key: abc\n  Path: deps\n  Path: single.txt\n"),
            std::string::npos)
      << restored.output;
  EXPECT_EQ(pr.read("deps/a.txt"), "alpha");
  EXPECT_EQ(pr.read("deps/sub/b.bin"), std::string("\0\1\2bin", 6));
  EXPECT_EQ(pr.read("deps/empty"), "");
  EXPECT_TRUE(fs::is_directory(pr.path("deps/emptydir")));
  EXPECT_EQ(pr.read("single.txt"), "one");
  EXPECT_TRUE(fs::is_symlink(pr.path("deps/link")));
  EXPECT_EQ(fs::read_symlink(pr.path("deps/link")), "a.txt");
  // The script was written with 0755 and a.txt with 0644, so the two checks together show that
  // modes are kept instead of one mode being given to all files.
  EXPECT_NE(fs::status(pr.path("deps/tool.sh")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(pr.path("deps/a.txt")).permissions() & fs::perms::owner_exec, fs::perms::none);
  Details rd = rec2.DetailsOf(0, 0, 0);
  EXPECT_EQ(rd["cacheHit"], "true");
  EXPECT_EQ(rd["cacheMatchedKey"], "abc");
  // The key itself matched, so no restore key may be named.
  EXPECT_FALSE(rd.contains("cacheMatchedRestoreKey"));
}

TEST(CacheStepTest, MetadataHasItsExactTextShape) {
  Project pr;
  pr.write("a/x", "1");
  pr.write("b", "2");
  Time before = Now();
  Recorder rec;
  // The quote in the key has to be escaped in the metadata, and cacheMetadataKey has to undo that
  // at the end of the test.
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k\"q", {"a", "b"})}, rec).status.has_value());
  std::string text = pr.read(".mirvek-ci/cache/" + Sha256Hex("k\"q") + "/metadata.json");
  const std::string head = "{\n  \"key\": \"k\\\"q\",\n  \"updated_at\": \"";
  const std::string tail = "\",\n  \"paths\": [\"a\", \"b\"]\n}\n";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with(tail)) << text;
  // With the fixed head and tail removed, only the time stamp is left, the one part that changes
  // between runs.
  std::string stamp = text.substr(head.size(), text.size() - head.size() - tail.size());
  ASSERT_TRUE(stamp.ends_with("Z")) << stamp;
  auto at = ParseRFC3339(stamp);
  ASSERT_TRUE(at.has_value()) << stamp;
  // The second of slack allows for a fraction that may be lost when the time is written as text.
  // The upper bound needs none, because cutting digits only makes the stamp earlier.
  EXPECT_GE(*at, before - std::chrono::seconds(1));
  EXPECT_LE(*at, Now());
  EXPECT_EQ(cacheMetadataKey(text), "k\"q");
}

TEST(CacheStepTest, SavingAnExistingKey) {
  Project pr;
  pr.write("deps/old.txt", "old");
  Recorder rec;
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k1", {"deps"})}, rec).status.has_value());
  std::string firstMeta = pr.read(".mirvek-ci/cache/" + Sha256Hex("k1") + "/metadata.json");
  fs::remove(pr.path("deps/old.txt"));
  // The old file is gone and a new one has taken its place, so an entry that was merged instead of
  // replaced would hold both.
  pr.write("deps/new.txt", "new");

  Recorder refused;
  Outcome o = pr.run({withOverwrite(cacheStep("save", "save", "k1", {"deps"}), false)}, refused);
  EXPECT_EQ(errorOf(o), "step \"save\" failed: cache key already exists: k1");
  // A refused save must leave the first entry's files where they were.
  EXPECT_TRUE(fs::exists(pr.entry("k1") + "/data/deps/old.txt"));
  EXPECT_EQ(refused.DetailsOf(0, 0, 0)["cacheOverwrite"], "false");

  // Key and paths are the same in both saves, so the metadata can differ only in its time. The
  // pause keeps the two stamps apart, which relies on a stamp finer than whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Recorder replaced;
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k1", {"deps"})}, replaced).status.has_value());
  // The whole entry is replaced, not merged, and it carries the new save time.
  EXPECT_FALSE(fs::exists(pr.entry("k1") + "/data/deps/old.txt"));
  EXPECT_EQ(pr.read(".mirvek-ci/cache/" + Sha256Hex("k1") + "/data/deps/new.txt"), "new");
  std::string secondMeta = pr.read(".mirvek-ci/cache/" + Sha256Hex("k1") + "/metadata.json");
  EXPECT_NE(secondMeta, firstMeta);
  EXPECT_FALSE(fs::exists(pr.entry("k1") + ".tmp"));
  EXPECT_FALSE(fs::exists(pr.entry("k1") + ".old"));
}

// Entries made by real saves, with their folder times set so that "newest" is unambiguous.
void saveEntries(const Project& pr, const std::vector<std::pair<std::string, int64_t>>& keysAge) {
  for (const auto& [key, age] : keysAge) {
    // Each entry stores its own key as file content, so reading deps/which after a restore tells
    // which entry was used.
    pr.write("deps/which", key);
    Recorder rec;
    Outcome o = pr.run({cacheStep("save", "save", key, {"deps"})}, rec);
    ASSERT_TRUE(o.status.has_value()) << errorOf(o);
    // The age is set after the save, because writing the entry gives its folder a fresh time. From
    // then on the given age decides which entry is newest, not the order of saving.
    setModified(pr.entry(key), age);
  }
  // Without this, a restore would find the last saved files still in place, and a miss could look
  // like a hit.
  fs::remove_all(pr.path("deps"));
}

TEST(CacheStepTest, RestoreKeysChooseTheNewestMatchingEntry) {
  // Every case asks for the key "k2". An empty matchedRestoreKey means that the key itself was
  // found.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> entries;  // key, age in seconds
    std::vector<std::string> restoreKeys;
    std::string matched;
    std::string matchedRestoreKey;
  };
  // Restore keys are prefixes tried in the given order, and age only decides among the matches of
  // one prefix. With "k1" before "k", k1-a at 100 seconds beats kz at 1 second, because "k1"
  // already has a match. An exact entry k2 at 100 seconds likewise beats k2-newer at 1 second.
  std::vector<Case> cases = {
      {"newest of two", {{"k1-a", 100}, {"k1-b", 10}}, {"k1", "k"}, "k1-b", "k1"},
      {"newest even when its key sorts first", {{"k1-b", 100}, {"k1-a", 10}}, {"k1"}, "k1-a", "k1"},
      {"equal times: the greater key", {{"k1-a", 50}, {"k1-b", 50}}, {"k1"}, "k1-b", "k1"},
      {"first restore key with candidates wins", {{"k1-a", 100}, {"kz", 1}}, {"k1", "k"}, "k1-a", "k1"},
      {"later restore key when the first has none", {{"other", 1}}, {"k1", "oth"}, "other", "oth"},
      {"the key itself before any restore key", {{"k2", 100}, {"k2-newer", 1}}, {"k2"}, "k2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project pr;
    saveEntries(pr, c.entries);
    Recorder rec;
    Outcome o = pr.run({cacheStep("restore", "restore", "k2", {"deps"}, c.restoreKeys)}, rec);
    ASSERT_TRUE(o.status.has_value()) << errorOf(o);
    EXPECT_EQ(pr.read("deps/which"), c.matched);
    Details d = rec.DetailsOf(0, 0, 0);
    EXPECT_EQ(d["cacheHit"], "true");
    EXPECT_EQ(d["cacheMatchedKey"], c.matched);
    // The output names the entry that was found, not the key that was asked for, so it shows
    // "k1-b" although the step asked for "k2".
    std::string lines = "Cache restored:\n  Key: " + c.matched + "\n";
    if (c.matchedRestoreKey.empty()) {
      EXPECT_FALSE(d.contains("cacheMatchedRestoreKey"));
    } else {
      EXPECT_EQ(d["cacheMatchedRestoreKey"], c.matchedRestoreKey);
      // This line stands between the key and the paths and appears only when a restore key made
      // the match.
      lines += "  Matched restore key: " + c.matchedRestoreKey + "\n";
    }
    EXPECT_NE(jobText(o).find(lines + "  Path: deps\n"), std::string::npos) << o.output;
  }
}

TEST(CacheStepTest, RestoreMiss) {
  for (bool failOnMiss : {false, true}) {
    SCOPED_TRACE(failOnMiss);
    Project pr;
    // The cache is not empty, so the lookup has an entry to reject: "other" is not "k" and does
    // not start with "nomatch".
    saveEntries(pr, {{"other", 1}});
    auto step = cacheStep("restore", "restore", "k", {"deps"}, {"nomatch"});
    step.Cache->FailOnMiss = failOnMiss;
    Recorder rec;
    Outcome o = pr.run({step}, rec);
    // The miss is printed whether or not it fails the step. FailOnMiss changes only the status of
    // the run.
    EXPECT_NE(jobText(o).find("Cache miss:\n  Key: k\n"), std::string::npos) << o.output;
    Details d = rec.DetailsOf(0, 0, 0);
    EXPECT_EQ(d["cacheHit"], "false");
    EXPECT_EQ(d["cacheFailOnMiss"], failOnMiss ? "true" : "false");
    EXPECT_FALSE(d.contains("cacheMatchedKey"));
    if (failOnMiss) {
      EXPECT_EQ(errorOf(o), "step \"restore\" failed: cache miss for key \"k\"");
    } else {
      EXPECT_TRUE(o.status.has_value()) << errorOf(o);
    }
    // saveEntries removed deps, so a folder found here would have been made by the missed restore.
    EXPECT_FALSE(pr.exists("deps"));
  }
}

TEST(CacheStepTest, RestoreOverAnExistingPath) {
  Project pr;
  pr.write("deps/cached.txt", "cached");
  pr.write("fresh/f", "f");
  Recorder saveRec;
  // "fresh" comes before "deps" on purpose. In the refused restore below only "deps" is in the
  // way, so a restore that checked each path just before copying it would already have put "fresh"
  // back.
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k", {"fresh", "deps"})}, saveRec).status.has_value());
  fs::remove_all(pr.path("fresh"));
  fs::remove(pr.path("deps/cached.txt"));
  pr.write("deps/stale.txt", "stale");
  pr.write("deps/.env", "TOKEN=keep-me");

  Recorder refused;
  Outcome o = pr.run({withOverwrite(cacheStep("restore", "restore", "k", {"fresh", "deps"}), false)},
                     refused);
  EXPECT_EQ(errorOf(o), "step \"restore\" failed: cache restore target already exists: deps");
  EXPECT_EQ(pr.read("deps/stale.txt"), "stale");
  EXPECT_FALSE(pr.exists("fresh")) << "restored half of the paths before refusing";

  Recorder rec;
  // Overwrite is on by default, so the same restore now replaces deps and the stale file
  // disappears.
  o = pr.run({cacheStep("restore", "restore", "k", {"fresh", "deps"})}, rec);
  ASSERT_TRUE(o.status.has_value()) << errorOf(o);
  EXPECT_EQ(pr.read("fresh/f"), "f");
  EXPECT_EQ(pr.read("deps/cached.txt"), "cached");
  EXPECT_FALSE(pr.exists("deps/stale.txt"));
  // An environment file is never part of a cache, so replacing the folder must not delete it.
  EXPECT_EQ(pr.read("deps/.env"), "TOKEN=keep-me");
}

TEST(CacheStepTest, UnsafePathsAreRefusedBeforeAnythingIsCopied) {
  Project pr;
  pr.write("inside/file", "x");
  pr.write(".env.production", "TOKEN=x");
  pr.write("config/app.vars", "API_KEY=x");
  TempTree outside;
  std::ofstream(outside.path("secret.txt")) << "outside";
  // The links cover two kinds of escape. The first two lead out of the project, and the next two
  // stay inside but point to the data folder or an environment file, so checking the written path
  // alone would miss them.
  fs::create_symlink(outside.root(), pr.path("escape"));
  fs::create_symlink(outside.path("secret.txt"), pr.path("escape-file"));
  fs::create_symlink(".mirvek-ci", pr.path("data-link"));
  fs::create_symlink(".env.production", pr.path("env-link"));

  const std::string unsafe = "is unsafe";
  const std::string secret = "secret value cannot be used in cache key or cache path";
  struct Case {
    std::string path;
    std::string message;
  };
  // The message shows which rule refused the path. "\etc" is reported as "/etc", so backslashes
  // are turned into slashes before the check. "a..b" is refused although it does not lead to a
  // parent folder.
  std::vector<Case> cases = {
      {"../outside", "cache path \"../outside\" is unsafe"},
      {"/etc", "cache path \"/etc\" is unsafe"},
      {"\\etc", "cache path \"/etc\" is unsafe"},
      {"a..b", "cache path \"a..b\" is unsafe"},
      {"  ", "cache path \"  \" is unsafe"},
      {".mirvek-ci/builds", secret},
      {"./.mirvek-ci", secret},
      {".env.production", secret},
      {"config/app.vars", secret},
      {"escape", "cache path \"escape\" is unsafe"},
      {"escape/secret.txt", "cache path \"escape/secret.txt\" is unsafe"},
      {"escape-file", "cache path \"escape-file\" is unsafe"},
      {"data-link", secret},
      {"env-link", secret},
      {"missing", "cache path \"missing\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec;
    // "inside" is valid and listed first, so a save that copied while it was still checking would
    // leave an entry behind.
    Outcome o = pr.run({cacheStep("save", "save", "k", {"inside", c.path})}, rec,
                       [](pipeline::Pipeline& p) { p.EnvFiles = {"config/app.vars"}; });
    std::string err = errorOf(o);
    EXPECT_TRUE(err.ends_with(c.message)) << err;
    EXPECT_FALSE(fs::exists(pr.entry("k"))) << "an entry was made";
  }
  // The same rules hold for a restore target.
  Recorder saved;
  // The loop leaves no entry, so one is saved first. The restore then has something to find, and
  // its refusal comes from the path and not from a miss.
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k", {"inside"})}, saved).status.has_value());
  Recorder rec;
  Outcome o = pr.run({cacheStep("restore", "restore", "k", {"escape/inside"})}, rec);
  EXPECT_EQ(errorOf(o), "step \"restore\" failed: cache path \"escape/inside\" is unsafe");
  // The outside folder started with this one file, and the next check makes sure that nothing was
  // restored beside it.
  EXPECT_EQ(fs::directory_iterator(outside.root())->path().filename(), "secret.txt");
  EXPECT_FALSE(fs::exists(outside.path("inside")));
}

TEST(CacheStepTest, SecretsNeverNameAnEntryOrPath) {
  struct Case {
    std::string name;
    pipeline::Step step;
  };
  auto envStep = cacheStep("s", "save", "k", {"${SOME_TOKEN}"});
  // The value is harmless and nothing in the pipeline marks it as secret, so the refusal rests on
  // the variable's name.
  envStep.Env["SOME_TOKEN"] = "deps";
  std::vector<Case> cases = {
      {"key from a secret parameter", cacheStep("s", "save", "key-${params.apiPassword}", {"deps"})},
      {"path from a sensitive variable", envStep},
      {"restore key from a secret parameter",
       cacheStep("s", "restore", "k", {"deps"}, {"pre-${params.apiPassword}"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project pr;
    pr.write("deps/f", "x");
    // This entry matches the restore key once the parameter is filled in, so a restore that went
    // ahead would find it and change deps.
    saveEntries(pr, {{"pre-hunter2", 1}});
    // saveEntries deletes deps when it is done, so the file is written again.
    pr.write("deps/f", "x");
    // Taken after the setup and before the run, so a difference can only come from the tested
    // step.
    auto before = pr.cacheFiles();
    Recorder rec;
    Outcome o = pr.run({c.step}, rec, [](pipeline::Pipeline& p) {
      pipeline::Parameter param;
      // The step refers to the parameter by this name, and the Secret flag is what bars its value
      // from keys and paths.
      param.Name = "apiPassword";
      param.Secret = true;
      p.Parameters = {param};
      p.ParameterValues = pipeline::StringMap{{"apiPassword", "hunter2"}};
    });
    EXPECT_EQ(errorOf(o),
              "step \"s\" failed: secret value cannot be used in cache key or cache path");
    EXPECT_EQ(pr.cacheFiles(), before) << "the cache changed";
    EXPECT_EQ(pr.read("deps/f"), "x");
    // The details keep the text as written, never the secret.
    for (const auto& [k, v] : rec.DetailsOf(0, 0, 0)) {
      EXPECT_EQ(v.find("hunter2"), std::string::npos) << k;
    }
  }
}

TEST(CacheStepTest, ResolvedValuesInTheDetails) {
  Project pr;
  pr.write("deps/x/f", "1");
  // There is no entry to restore and FailOnMiss is set, so the run ends in a failure that the test
  // ignores. The details must still be reported, with variables filled in and "./deps//x/"
  // shortened to "deps/x".
  auto step = cacheStep("s", "restore", "k-${MODE}", {"./deps//x/"}, {"k-${MODE}-", "k-"});
  step.Env["MODE"] = "fast";
  step.Cache->FailOnMiss = true;
  Recorder rec;
  (void)pr.run({step}, rec);
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["cacheKey"], "k-fast");
  EXPECT_EQ(d["cachePaths"], "deps/x");
  // Each restore key is resolved on its own and the list is joined with newlines, in the order
  // given.
  EXPECT_EQ(d["cacheRestoreKeys"], "k-fast-\nk-");
  EXPECT_EQ(d["cacheFailOnMiss"], "true");
}

TEST(CacheStepTest, TheProjectRootLeavesOutTheDataFolderAndEnvironmentFiles) {
  Project pr;
  pr.write("src/main.c", "int main;");
  pr.write(".env", "TOKEN=x");
  pr.write("sub/.env.local", "TOKEN=y");
  pr.write("config/app.vars", "API_KEY=z");
  Recorder rec;
  auto envFiles = [](pipeline::Pipeline& p) { p.EnvFiles = {"config/app.vars"}; };
  // The cache lies inside the folder being saved, so without the exclusion the copy would take in
  // the cache itself.
  Outcome o = pr.run({cacheStep("save", "save", "root", {"."})}, rec, envFiles);
  ASSERT_TRUE(o.status.has_value()) << errorOf(o);
  const std::string data = pr.entry("root") + "/data";
  EXPECT_TRUE(fs::exists(data + "/src/main.c"));
  // The folder is kept even though its only file is left out.
  EXPECT_TRUE(fs::exists(data + "/config"));
  for (const char* left : {"/.mirvek-ci", "/.env", "/sub/.env.local", "/config/app.vars"}) {
    EXPECT_FALSE(fs::exists(data + left)) << left;
  }

  // Restoring the root with overwrite replaces the project but keeps the same files untouched.
  pr.write("src/main.c", "changed");
  pr.write("extra.txt", "gone after restore");
  Recorder rrec;
  o = pr.run({cacheStep("restore", "restore", "root", {"."})}, rrec, envFiles);
  ASSERT_TRUE(o.status.has_value()) << errorOf(o);
  EXPECT_EQ(pr.read("src/main.c"), "int main;");
  EXPECT_FALSE(pr.exists("extra.txt"));
  EXPECT_EQ(pr.read(".env"), "TOKEN=x");
  EXPECT_EQ(pr.read("sub/.env.local"), "TOKEN=y");
  EXPECT_EQ(pr.read("config/app.vars"), "API_KEY=z");
  // The entry being restored lies below the root being replaced, so clearing the root without an
  // exception would delete the source of the copy.
  EXPECT_TRUE(fs::is_directory(pr.entry("root") + "/data/src"));
}

TEST(CacheStepTest, AFailedSaveLeavesTheOldEntryIntact) {
  Project pr;
  pr.write("deps/f", "v1");
  Recorder rec;
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k", {"deps"})}, rec).status.has_value());
  // A save that was killed half way leaves its temporary folder behind, metadata and all.
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k") + ".tmp/data/deps/f", "partial");
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k") + ".tmp/metadata.json",
           cacheMetadataText("k", Now(), {"deps"}));
  // The entry is made older than the abandoned temporary folder. If that folder counted as a
  // candidate, the restore key lookup below would pick it and read "partial".
  setModified(pr.entry("k"), 100);

  pr.write("deps/f", "v2");
  Recorder failing;
  // The first path is valid and the second is missing. The error must come before the old entry is
  // touched, so the data still reads "v1" and not "v2".
  Outcome o = pr.run({cacheStep("save", "save", "k", {"deps", "missing"})}, failing);
  EXPECT_EQ(errorOf(o), "step \"save\" failed: cache path \"missing\" does not exist");
  EXPECT_EQ(pr.read(".mirvek-ci/cache/" + Sha256Hex("k") + "/data/deps/f"), "v1");

  // Restores use the whole old entry, by key and by restore key alike.
  for (const auto& [key, restoreKeys] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"k", {}}, {"x", {"k"}}}) {
    // Both rounds must bring back the same content, first by the exact key "k" and then by the key
    // "x", which has no entry and falls back to the restore key "k".
    fs::remove_all(pr.path("deps"));
    Recorder r;
    o = pr.run({cacheStep("restore", "restore", key, {"deps"}, restoreKeys)}, r);
    ASSERT_TRUE(o.status.has_value()) << errorOf(o);
    EXPECT_EQ(pr.read("deps/f"), "v1");
  }

  pr.write("deps/f", "v3");
  Recorder ok;
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k", {"deps"})}, ok).status.has_value());
  EXPECT_EQ(pr.read(".mirvek-ci/cache/" + Sha256Hex("k") + "/data/deps/f"), "v3");
  // The next good save also clears the leftover temporary folder.
  EXPECT_FALSE(fs::exists(pr.entry("k") + ".tmp"));
}

TEST(CacheStepTest, DamagedEntries) {
  Project pr;
  // The one sound entry is given an age of 100 seconds, so any damaged entry that was accepted
  // would win as the newer one.
  saveEntries(pr, {{"k1-good", 100}});
  // An entry folder replaced by a file, and an entry whose metadata lost its closing quote.
  fs::create_directories(pr.path(".mirvek-ci/cache"));
  // The name is right for the key, but a plain file can hold no data or metadata.
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k1-file"), "not a folder");
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k1-broken") + "/metadata.json",
           "{\n  \"key\": \"k1-broken,\n");
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k1-broken") + "/data/deps/which", "broken");
  // Metadata copied from another entry does not belong to this folder.
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k1-copy") + "/metadata.json",
           cacheMetadataText("k1-zzz", Now(), {"deps"}));
  pr.write(".mirvek-ci/cache/" + Sha256Hex("k1-copy") + "/data/deps/which", "copy");

  // All three are newer than the good entry, yet none of them is a candidate.
  Recorder rec;
  // "none" has no entry, so the choice is left to the prefix "k1". The copied metadata names
  // "k1-zzz", which fits that prefix, so it is ruled out only because the hash of that key does
  // not give this folder's name.
  Outcome restored = pr.run({cacheStep("restore", "restore", "none", {"deps"}, {"k1"})}, rec);
  ASSERT_TRUE(restored.status.has_value()) << errorOf(restored);
  EXPECT_EQ(pr.read("deps/which"), "k1-good");
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["cacheMatchedKey"], "k1-good");

  // A restore by the key itself misses the file; a save puts a real entry in its place.
  fs::remove_all(pr.path("deps"));
  Recorder miss;
  // The step passes because FailOnMiss is off by default, so the miss shows only in the details.
  ASSERT_TRUE(pr.run({cacheStep("restore", "restore", "k1-file", {"deps"})}, miss).status.has_value());
  EXPECT_EQ(miss.DetailsOf(0, 0, 0)["cacheHit"], "false");
  pr.write("deps/which", "repaired");
  Recorder save;
  // Overwrite is off and the save still succeeds, so a plain file at the entry's place does not
  // count as an existing key.
  Outcome o = pr.run({withOverwrite(cacheStep("save", "save", "k1-file", {"deps"}), false)}, save);
  ASSERT_TRUE(o.status.has_value()) << errorOf(o);
  EXPECT_TRUE(fs::is_directory(pr.entry("k1-file")));
  EXPECT_EQ(pr.read(".mirvek-ci/cache/" + Sha256Hex("k1-file") + "/data/deps/which"), "repaired");
}

// A save stopped between setting the old entry aside and moving the new one in leaves the old
// entry under another name; the next step on that key puts it back.
TEST(CacheStepTest, AnEntryLeftAsideIsPutBack) {
  Project pr;
  saveEntries(pr, {{"k", 1}});
  // Renaming by hand produces the state of a save stopped between its two moves: an entry under
  // ".old" and none under its real name.
  fs::rename(pr.entry("k"), pr.entry("k") + ".old");
  Recorder rec;
  Outcome o = pr.run({cacheStep("restore", "restore", "k", {"deps"})}, rec);
  ASSERT_TRUE(o.status.has_value()) << errorOf(o);
  EXPECT_EQ(pr.read("deps/which"), "k");
  EXPECT_FALSE(fs::exists(pr.entry("k") + ".old"));

  fs::rename(pr.entry("k"), pr.entry("k") + ".old");
  Recorder save;
  // With Overwrite off, the save has to put the old entry back before it looks for an existing
  // key. Otherwise it would see a free name and store a new entry.
  o = pr.run({withOverwrite(cacheStep("save", "save", "k", {"deps"}), false)}, save);
  EXPECT_EQ(errorOf(o), "step \"save\" failed: cache key already exists: k");
  EXPECT_TRUE(fs::is_directory(pr.entry("k")));
}

TEST(CacheStepTest, AnEntryWithoutThePathLeavesTheProjectAlone) {
  Project pr;
  pr.write("a/f", "cached");
  Recorder rec;
  ASSERT_TRUE(pr.run({cacheStep("save", "save", "k", {"a"})}, rec).status.has_value());
  pr.write("b/f", "mine");
  Recorder r;
  // The key is found, but its entry holds only "a". Overwrite is on by default, so the cached
  // source has to be checked before the project's "b" is removed.
  Outcome o = pr.run({cacheStep("restore", "restore", "k", {"b"})}, r);
  std::string err = errorOf(o);
  // Only the end is compared because the message starts with the full path of a temporary project
  // folder.
  EXPECT_TRUE(err.ends_with("/data/b: no such file or directory")) << err;
  EXPECT_EQ(pr.read("b/f"), "mine");
}

// Two jobs of one stage save the same key at the same time, each from its own folder. The lock
// makes them take turns: the entry is always one job's whole copy, never a mixture.
TEST(CacheStepTest, ConcurrentSavesOfOneKey) {
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite);
    Project pr;
    for (const std::string side : {"a", "b"}) {
      for (int i = 0; i < 300; ++i) {
        // The first character of every file names the side it came from. The 300 files of 2001
        // bytes make a save long enough for the two jobs to overlap.
        pr.write(side + "/deps/f" + std::to_string(i), side + std::string(2000, 'x'));
      }
    }
    // The project is kept between rounds, so the first round starts with no entry and the later
    // ones with an existing entry.
    for (int round = 0; round < 3; ++round) {
      auto job = [&](const std::string& side) {
        auto step = withOverwrite(cacheStep("save-" + side, "save", "shared", {"deps"}), overwrite);
        auto j = MakeJob(side, {step});
        // Both steps name the path "deps", but it is looked up below the job's own folder. The
        // cache belongs to the project root, so the two jobs still meet at one entry.
        j.WorkingDir = side;
        return j;
      };
      auto p = MakePipeline({MakeStage("s", {job("a"), job("b")}, 2)});
      Recorder rec;
      Outcome o = RunPipeline(p, &rec, pr.root());
      std::string entryData = pr.entry("shared") + "/data/deps";
      // The first character of f0 tells which job's copy is in place, and every other file must
      // agree with it.
      std::string first = pr.read(".mirvek-ci/cache/" + Sha256Hex("shared") + "/data/deps/f0").substr(0, 1);
      ASSERT_TRUE(first == "a" || first == "b") << first;
      int files = 0;
      for (const auto& e : fs::directory_iterator(entryData)) {
        ++files;
        std::ifstream in(e.path());
        EXPECT_EQ(in.get(), first[0]) << e.path();
      }
      // The exact count catches an entry that comes from one side but is incomplete.
      EXPECT_EQ(files, 300);
      if (overwrite) {
        EXPECT_TRUE(o.status.has_value()) << errorOf(o);
      } else {
        int failed = static_cast<int>(rec.errors.size());
        // In round 0 one job creates the entry and the other is refused, which gives 1 error. In
        // rounds 1 and 2 the entry is already there, so both are refused.
        EXPECT_EQ(failed, round == 0 ? 1 : 2);
        for (const auto& [pos, err] : rec.errors) {
          // The second part of the position is the job's index in the stage, so 0 stands for job
          // "a".
          EXPECT_EQ(err.message(), "step \"save-" + std::string(std::get<1>(pos) == 0 ? "a" : "b") +
                                       "\" failed: cache key already exists: shared");
        }
      }
    }
  }
}

// A save waits while another holder has the entry locked, and a cancelled run stops waiting.
TEST(CacheStepTest, ASaveWaitsForTheEntryLock) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    Project pr;
    pr.write("deps/f", "x");
    // The lock is kept in an optional so that the other thread can release it early by resetting
    // it. In the cancelled round it stays held until the round ends, so the save can finish only
    // through the stop request.
    auto held = std::make_optional(
        CacheEntryLock::Acquire(pr.path(".mirvek-ci/cache"), Sha256Hex("k"), true, nullptr));
    ASSERT_TRUE(held->has_value());
    std::stop_source stop;
    // Declared after the lock and the stop source, so it is destroyed first. A jthread joins when
    // destroyed, so the thread cannot outlive what it uses.
    std::jthread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (cancel) {
        stop.request_stop();
      } else {
        held.reset();
      }
    });
    auto p = MakePipeline({MakeStage("s", {MakeJob("j", {cacheStep("save", "save", "k", {"deps"})})})});
    Recorder rec;
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = RunPipeline(p, &rec, pr.root(), Context(stop.get_token()));
    // The clock starts after the thread with its 300 ms pause, so the measured wait can be a
    // little shorter. The bound of 0.25 seconds leaves room for that.
    EXPECT_GE(SecondsSince(t0), 0.25);
    if (cancel) {
      ASSERT_FALSE(o.status.has_value());
      // Stopping while waiting for the lock must count as a cancelled run, not as an ordinary step
      // failure.
      EXPECT_TRUE(o.status.error().Is(ErrorKind::Canceled)) << o.status.error().message();
      EXPECT_NE(jobText(o).find("Step cancelled by user.\n"), std::string::npos) << o.output;
      EXPECT_FALSE(fs::exists(pr.entry("k")));
    } else {
      ASSERT_TRUE(o.status.has_value()) << errorOf(o);
      EXPECT_EQ(pr.read(".mirvek-ci/cache/" + Sha256Hex("k") + "/data/deps/f"), "x");
    }
  }
}

TEST(CacheHelpersTest, EntryNamesAndMetadataKeys) {
  // The names are written out in full because changing how they are derived would leave existing
  // entries unreachable.
  EXPECT_EQ(safeCacheKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(safeCacheKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  std::vector<Case> cases = {
      {"{\n  \"key\": \"node-abc\",\n", "node-abc"},
      {"{\"key\": \"a\\\"b\\\\c\\n\\t\\x01\\u00e9\"}", std::string("a\"b\\c\n\t\x01\xc3\xa9")},
      {cacheMetadataText("k\x7f\xff\n", Now(), {"p"}), std::string("k\x7f\xff\n")},
      {"{\n  \"key\": \"no closing quote", std::nullopt},
      {"{\n  \"key\": \"bad escape \\q\"", std::nullopt},
      {"{\n  \"key\": \"cut \\u00\"", std::nullopt},
      {"{\n  \"paths\": []\n}", std::nullopt},
      {"{\n  \"key\":\"no space\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cacheMetadataKey(c.text), c.key);
  }
}

TEST(CacheHelpersTest, CopyPathOfAFileCreatesItsFolders) {
  TempTree dir;
  std::ofstream(dir.path("src")) << "content";
  // Neither a nor a/b exists yet, so the copy has to create both.
  ASSERT_TRUE(copyPath(dir.path("src"), dir.path("a/b/dst")).has_value());
  std::ifstream in(dir.path("a/b/dst"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "content");
  auto missing = copyPath(dir.path("nope"), dir.path("x"));
  ASSERT_FALSE(missing.has_value());
  // The kind is checked, not just the failure, so that callers can tell a missing source from
  // other errors.
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(dir.path("x")));
}

}  // namespace
}  // namespace vrk::engine
