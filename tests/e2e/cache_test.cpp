// Cache steps through `vrk run`: a dependency folder saved by one run and restored by the next,
// restore keys after the lock file changed, secrets and unsafe paths refused, and two jobs saving
// one key at once.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The key printed under a heading such as "Cache saved:".
std::string keyUnder(const std::string& text, const std::string& heading) {
  // The key line must follow the heading directly, indented by two spaces. For "Cache miss:\n
  // Key: deps-ab\n" the result is "deps-ab". If a heading is printed several times, the first one
  // with a key wins.
  const std::string start = heading + "\n  Key: ";
  size_t at = text.find(start);
  // A missing heading gives an empty key instead of a failure, so callers must notice that
  // themselves.
  if (at == std::string::npos) return "";
  at += start.size();
  // Without a closing newline the count becomes very large and substr stops at the end of the
  // text, so a key on the last line is still returned.
  return text.substr(at, text.find('\n', at) - at);
}

// Looks only at stage 0, so it suits pipelines with a single stage. Job and step count from zero
// and must exist, because indexing a const json adds nothing. The result points into rec and is
// valid only as long as that record is.
const json& step(const json& rec, int job, int step) {
  return rec["stages"][0]["jobs"][job]["steps"][step];
}

// Restores the dependency folder, "installs" it when the restore missed, saves it again.
constexpr const char* kDepsPipeline =
    "schema: mirvek/v1\n"
    "name: deps\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: install\n"
    "        steps:\n"
    "          - name: restore deps\n"
    "            cache:\n"
    "              action: restore\n"
    "              key: deps-${hashFiles('deps.lock')}\n"
    "              restoreKeys:\n"
    "                - deps-\n"
    "              paths:\n"
    "                - .vrk-cache/deps\n"
    "          - name: install\n"
    "            run: test -d .vrk-cache/deps || { mkdir -p .vrk-cache/deps/bin && "
    "printf '#!/bin/sh\\necho tool ran\\n' > .vrk-cache/deps/bin/tool && "
    "chmod +x .vrk-cache/deps/bin/tool && echo installed; }\n"
    "          - name: use\n"
    "            run: .vrk-cache/deps/bin/tool\n"
    "          - name: save deps\n"
    "            cache:\n"
    "              action: save\n"
    "              key: deps-${hashFiles('deps.lock')}\n"
    "              paths:\n"
    "                - .vrk-cache/deps\n";

// The three runs share one sandbox and depend on their order: the first misses and saves, the
// second hits by the exact key, and the third hits by the restore key and saves under a new one.
TEST(CacheRun, DependenciesSavedByOneRunAreRestoredByTheNext) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kDepsPipeline);
  sb.write("deps.lock", "v1\n");

  const RunResult first = sb.run({"run"});
  ASSERT_EQ(first.status, 0) << Describe(first);
  // The key is read from the miss report because the test does not compute the hash. The same text
  // is then expected in the save report, the metadata and the build record.
  const std::string key = keyUnder(first.out, "Cache miss:");
  // Five characters of prefix plus 64 of hash make 69. An empty key from a missing heading stops
  // the test here, before paths are built from it.
  ASSERT_EQ(key.size(), std::string("deps-").size() + 64) << first.out;
  EXPECT_NE(first.out.find("Cache miss:\n  Key: " + key + "\n"), std::string::npos) << first.out;
  // The install step echoes this only when the folder was absent, so it shows that the miss left
  // nothing behind.
  EXPECT_NE(first.out.find("installed\n"), std::string::npos);
  EXPECT_NE(first.out.find("Cache saved:\n  Key: " + key + "\n  Paths:\n    - .vrk-cache/deps\n"),
            std::string::npos)
      << first.out;
  // An entry's folder is named by the SHA-256 of its key in hex, not by the key itself.
  const std::string entry = ".mirvek-ci/cache/" + Sha256Hex(key);
  // Only the text before and after the updated_at value is compared, since the test cannot know
  // that value.
  EXPECT_TRUE(sb.read(entry + "/metadata.json")
                  .starts_with("{\n  \"key\": \"" + key + "\",\n  \"updated_at\": \""));
  EXPECT_TRUE(sb.read(entry + "/metadata.json").ends_with("\",\n  \"paths\": [\".vrk-cache/deps\"]\n}\n"));
  json rec = BuildRecord(sb, first);
  EXPECT_EQ(step(rec, 0, 0)["type"], "cache");
  // The whole object is compared, so an extra member would fail: a restore that missed records no
  // "hit" and no "matchedKey".
  EXPECT_EQ(step(rec, 0, 0)["cache"],
            (json{{"action", "restore"}, {"key", key}, {"paths", json::array({".vrk-cache/deps"})}}));
  EXPECT_EQ(step(rec, 0, 3)["cache"],
            (json{{"action", "save"}, {"key", key}, {"paths", json::array({".vrk-cache/deps"})}}));

  // The next run finds the folder by its key; the restored tool still runs.
  fs::remove_all(sb.path(".vrk-cache"));
  // With the folder gone, only a restore can make the tool available without a new install. Had it
  // stayed, the install step would be skipped even if nothing had been restored.
  const RunResult second = sb.run({"run"});
  ASSERT_EQ(second.status, 0) << Describe(second);
  EXPECT_NE(second.out.find("Cache restored:\n  Key: " + key + "\n  Path: .vrk-cache/deps\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("installed\n"), std::string::npos) << second.out;
  // The step executes the file directly, so the restore must bring back its execute permission as
  // well as its content.
  EXPECT_NE(second.out.find("tool ran\n"), std::string::npos) << second.out;
  rec = BuildRecord(sb, second);
  EXPECT_EQ(step(rec, 0, 0)["cache"]["hit"], true);
  EXPECT_EQ(step(rec, 0, 0)["cache"]["matchedKey"], key);
  EXPECT_FALSE(step(rec, 0, 0)["cache"].contains("matchedRestoreKey"));

  // A changed lock file gives a new key; the restore key still finds the older entry.
  sb.write("deps.lock", "v2\n");
  fs::remove_all(sb.path(".vrk-cache"));
  const RunResult third = sb.run({"run"});
  ASSERT_EQ(third.status, 0) << Describe(third);
  // Taken from the save report, because the restore report shows the key of the entry that
  // matched, which is the old one.
  const std::string newKey = keyUnder(third.out, "Cache saved:");
  EXPECT_NE(newKey, key);
  EXPECT_NE(third.out.find("Cache restored:\n  Key: " + key + "\n  Matched restore key: deps-\n"
                           "  Path: .vrk-cache/deps\n"),
            std::string::npos)
      << third.out;
  rec = BuildRecord(sb, third);
  // "key" is what the step asked for and "matchedKey" is what was found. They were equal in the
  // second run and differ here.
  EXPECT_EQ(step(rec, 0, 0)["cache"]["key"], newKey);
  EXPECT_EQ(step(rec, 0, 0)["cache"]["matchedKey"], key);
  EXPECT_EQ(step(rec, 0, 0)["cache"]["matchedRestoreKey"], "deps-");
  EXPECT_TRUE(fs::is_directory(sb.path(".mirvek-ci/cache/" + Sha256Hex(newKey))));
}

// A secret passed on through an innocent-looking variable is caught when the key is resolved.
TEST(CacheRun, SecretInAResolvedKeyFailsTheStepAndIsNeverShown) {
  Sandbox sb;
  // The pipeline text does not contain this value, so finding it in an output means the parameter
  // leaked.
  const std::string secret = "pa55-w0rd-xyz";
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: secret-key\n"
           "parameters:\n"
           "  - name: deployToken\n"
           "    secret: true\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: j\n"
           "        env:\n"
           "          SUFFIX: ${params.deployToken}\n"
           "        steps:\n"
           "          - name: make\n"
           "            run: mkdir -p out && echo x > out/f\n"
           "          - name: save\n"
           "            cache:\n"
           "              action: save\n"
           "              key: build-${SUFFIX}\n"
           "              paths:\n"
           "                - out\n");
  const RunResult r = sb.run({"run", "--param", "deployToken=" + secret});
  ASSERT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("Attempt 1/1 failed: secret value cannot be used in cache key or cache path\n"),
            std::string::npos)
      << r.out;
  // The printed build ID names both the log and the record, which are searched along with the two
  // output streams.
  const std::string id = LineValue(r.out, "Build ID");
  for (const std::string& text :
       {r.out, r.err, sb.read(".mirvek-ci/logs/" + id + ".log"), sb.read(".mirvek-ci/builds/" + id + ".json")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  const std::string cacheDir = sb.path(".mirvek-ci/cache");
  // The iterator throws if the folder is absent, so it must exist and be empty.
  for (const auto& e : fs::directory_iterator(cacheDir)) {
    ADD_FAILURE() << "left in the cache: " << e.path();
  }
  // The record keeps the key as written in the pipeline, with the variable unexpanded.
  EXPECT_EQ(step(BuildRecord(sb, r), 0, 1)["cache"]["key"], "build-${SUFFIX}");
}

TEST(CacheRun, APathThroughALinkOutOfTheProjectIsRefused) {
  Sandbox sb;
  // Made beside the project folder, where "../elsewhere" leads from inside it. The link itself
  // appears only during the run, so the path has to be checked when the save step executes.
  fs::create_directories(sb.root() + "/elsewhere");
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: link-out\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: j\n"
           "        steps:\n"
           "          - name: link\n"
           "            run: ln -s ../elsewhere out && echo private > ../elsewhere/data\n"
           "          - name: save\n"
           "            cache:\n"
           "              action: save\n"
           "              key: k\n"
           "              paths:\n"
           "                - out\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("Attempt 1/1 failed: cache path \"out\" is unsafe\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/cache/" + Sha256Hex("k"))));
}

// Two jobs of one stage save one key at the same moment, each from its own folder: both saves
// succeed one after the other and the entry holds one job's folder whole.
TEST(CacheRun, ParallelJobsSavingOneKeyLeaveAWholeEntry) {
  Sandbox sb;
  std::string pipeline =
      "schema: mirvek/v1\n"
      "name: parallel\n"
      "stages:\n"
      "  - name: build\n"
      "    maxParallel: 2\n"
      "    jobs:\n";
  // Each job has its own working directory, so the same relative path "deps" means two different
  // folders.
  for (const std::string side : {"a", "b"}) {
    pipeline +=
        "      - name: " + side + "\n"
        "        workingDir: " + side + "\n"
        "        steps:\n"
        "          - name: save " + side + "\n"
        "            cache:\n"
        "              action: save\n"
        "              key: shared\n"
        "              paths:\n"
        "                - deps\n";
    // Every file starts with its job's letter, so its content tells which job wrote it.
    for (int i = 0; i < 200; ++i) sb.write(side + "/deps/f" + std::to_string(i), side + std::string(4000, '.'));
  }
  sb.write("mirvek-ci.yaml", pipeline);
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string data = ".mirvek-ci/cache/" + Sha256Hex("shared") + "/data/deps/";
  // The first file decides which job's copy is expected. An empty file gives a null character,
  // which the next check rejects. If f0 held 'a' and f57 held 'b', the loop below would report the
  // mixture.
  const char winner = sb.read(data + "f0")[0];
  ASSERT_TRUE(winner == 'a' || winner == 'b');
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(sb.read(data + "f" + std::to_string(i)), winner + std::string(4000, '.')) << i;
  }
  // The entry's ".tmp" sibling must be gone once both saves have finished.
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/cache/" + Sha256Hex("shared") + ".tmp")));
}

}  // namespace
}  // namespace vrk::e2e
