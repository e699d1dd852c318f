// Driver for bench/snapshot_bench.sh: generates a deterministic source-like tree and runs one
// snapshot capture (or scan) of it, so the script can time whole processes against sha256sum.
//
//   snapshot_bench generate <dir> [files] [bytes]
//   snapshot_bench capture <root> <data-dir> <id>
//   snapshot_bench scan <root>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "snapshot/snapshot.h"

namespace {

using vrk::snapshot::Snapshot;

// Text that looks like source: short lowercase words, spaces and line breaks, all distinct per
// file so that every file gets its own blob.
void fillText(std::string& out, size_t n, std::mt19937_64& rng) {
  out.resize(n);
  uint64_t bits = 0;
  int left = 0;
  size_t col = 0;
  for (size_t i = 0; i < n; ++i) {
    if (left == 0) {
      bits = rng();
      left = 12;
    }
    unsigned v = bits & 31;
    bits >>= 5;
    --left;
    char c;
    if (col >= 72 || v == 31) {
      c = '\n';
      col = 0;
    } else if (v >= 26) {
      c = ' ';
      ++col;
    } else {
      c = static_cast<char>('a' + v);
      ++col;
    }
    out[i] = c;
  }
}

void fillBinary(std::string& out, size_t n, std::mt19937_64& rng) {
  out.resize(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  if (n > 0) out[0] = '\0';
}

int generate(const std::string& dir, size_t files, uint64_t bytes) {
  std::mt19937_64 rng(20250314);
  // Mix: 97% small text files (68% of the bytes), 2% binary files (20%), 1% larger text files
  // (12%), scaled to `bytes`.
  size_t binaries = files / 50;
  size_t large = files / 100;
  size_t small = files - binaries - large;
  double smallAvg = static_cast<double>(bytes) * 0.68 / static_cast<double>(small);
  uint64_t binSize = binaries ? static_cast<uint64_t>(bytes * 0.20 / binaries) : 0;
  uint64_t largeSize = large ? static_cast<uint64_t>(bytes * 0.12 / large) : 0;
  std::uniform_real_distribution<double> spread(0.15, 1.85);
  std::string content;
  uint64_t total = 0;
  for (size_t i = 0; i < files; ++i) {
    std::string rel = fmt::format("pkg{:03d}/mod{:02d}/file{:05d}", i % 100, (i / 100) % 10, i);
    if (i % 50 == 7) {
      fillBinary(content, binSize, rng);
      rel += ".bin";
    } else if (i % 100 == 53) {
      fillText(content, largeSize, rng);
      rel += ".txt";
    } else {
      fillText(content, static_cast<size_t>(smallAvg * spread(rng)), rng);
      rel += ".cpp";
    }
    std::filesystem::path p = std::filesystem::path(dir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
      std::fprintf(stderr, "write %s failed\n", p.c_str());
      return 1;
    }
    total += content.size();
  }
  std::printf("generated %zu files, %llu bytes\n", files, static_cast<unsigned long long>(total));
  return 0;
}

int report(const vrk::Result<Snapshot>& s, double seconds) {
  if (!s) {
    std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("files=%lld tracked=%lld stored=%lld seconds=%.3f\n",
              static_cast<long long>(s->FileCount), static_cast<long long>(s->TotalSize),
              static_cast<long long>(s->StoredSize), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "generate" && args.size() >= 2) {
    size_t files = args.size() > 2 ? std::stoul(args[2]) : 10000;
    uint64_t bytes = args.size() > 3 ? std::stoull(args[3]) : 200ull * 1000 * 1000;
    return generate(args[1], files, bytes);
  }
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (args.size() == 4 && args[0] == "capture") {
    vrk::snapshot::Options o;
    o.RootDir = args[1];
    o.StoreDir = args[2];
    o.BuildID = args[3];
    auto s = vrk::snapshot::Create(o);
    return report(s, elapsed());
  }
  if (args.size() == 2 && args[0] == "scan") {
    vrk::snapshot::Options o;
    o.RootDir = args[1];
    auto s = vrk::snapshot::Scan(o);
    return report(s, elapsed());
  }
  std::fprintf(stderr,
               "usage: snapshot_bench generate <dir> [files] [bytes] | capture <root> <data-dir> "
               "<id> | scan <root>\n");
  return 2;
}
