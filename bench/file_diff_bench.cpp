// Times the difference of one file between two snapshots: two 2,000-line source-like files with
// about one line in ten changed, stored in two snapshots of a temporary data folder. Two shapes:
//   - without a final line feed: 2,000 by 2,000 lines, the largest table the diff still builds;
//   - with a final line feed: 2,001 pieces per side, just past the table bound, so the file is
//     shown as replaced whole.
// Also times the line diff alone (no file reads) and, as a baseline measured in the same run,
// reading both files and comparing them byte for byte.
//
//   file_diff_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "snapshot/file_diff.h"
#include "snapshot/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string makeText(int lines, bool finalNewline, unsigned seed, const std::string& base) {
  if (!base.empty()) {
    // Change about one line in ten of the base text.
    std::mt19937 rng(seed);
    std::string out;
    size_t start = 0;
    int n = 0;
    while (start < base.size()) {
      size_t nl = base.find('\n', start);
      std::string line = base.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (rng() % 10 == 0) line = fmt::format("    changed_{} = compute({});", n, rng() % 1000);
      out += line;
      if (nl != std::string::npos) out += '\n';
      start = nl == std::string::npos ? base.size() : nl + 1;
      ++n;
    }
    return out;
  }
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += fmt::format("    value_{} = lookup(table[{}], {});", i, rng() % 5000, rng() % 100);
    if (i + 1 < lines || finalNewline) out += '\n';
  }
  return out;
}

void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

template <class F>
double medianMillis(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / fmt::format("vrk-file-diff-bench-{}", ::getpid());
  fs::remove_all(work);
  int failures = 0;
  for (bool finalNewline : {false, true}) {
    const fs::path tree = work / "tree";
    const fs::path data = work / "data";
    fs::remove_all(work);
    const std::string oldText = makeText(2000, finalNewline, 1, "");
    const std::string newText = makeText(2000, finalNewline, 2, oldText);
    writeFile(tree / "src/main.cpp", oldText);
    vrk::snapshot::Options o;
    o.RootDir = tree.string();
    o.StoreDir = data.string();
    o.BuildID = "old";
    if (!vrk::snapshot::Create(o)) return 1;
    writeFile(tree / "src/main.cpp", newText);
    o.BuildID = "new";
    if (!vrk::snapshot::Create(o)) return 1;

    vrk::snapshot::FileDiff last;
    double full = medianMillis(rounds, [&] {
      auto d = vrk::snapshot::ReadFileDiff(data.string(), tree.string(), "old", "new", "src/main.cpp");
      if (!d) {
        std::fprintf(stderr, "diff failed: %s\n", d.error().message().c_str());
        std::exit(1);
      }
      last = std::move(*d);
    });
    size_t lines = 0;
    double lineDiff = medianMillis(rounds, [&] {
      lines = vrk::snapshot::structuredDiff(oldText, newText).Hunks.size();
    });
    auto oldBlob = vrk::snapshot::snapshotFilePath(data.string(), tree.string(), "old", "src/main.cpp");
    auto newBlob = vrk::snapshot::snapshotFilePath(data.string(), tree.string(), "new", "src/main.cpp");
    if (!oldBlob || !newBlob) return 1;
    bool equal = false;
    double baseline = medianMillis(rounds, [&] { equal = readAll(*oldBlob) == readAll(*newBlob); });
    (void)equal;
    if (last.Kind != "text" || last.Additions == 0) ++failures;
    std::printf(
        "2,000-line files, %s final line feed: ReadFileDiff %.2f ms (median of %d), line diff "
        "alone %.2f ms, read+compare baseline %.3f ms; %zu hunks, +%lld -%lld\n",
        finalNewline ? "with" : "without", full, rounds, lineDiff, baseline, lines,
        static_cast<long long>(last.Additions), static_cast<long long>(last.Deletions));
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
