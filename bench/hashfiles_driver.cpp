// Driver for bench/hashfiles_bench.sh.
//   hashfiles_driver gen <dir> <files> <megabytes>   writes a deterministic tree
//   hashfiles_driver hash <dir> <runs>                times hashFiles('**') over it
// "hash" prints one line per run: "<seconds> <digest>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/hashfiles.h"

namespace fs = std::filesystem;

namespace {

uint64_t next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Sizes vary from a few hundred bytes to a few hundred kilobytes, like a source tree with some
// larger assets, scaled so that they add up to the requested total.
int generate(const std::string& dir, size_t files, size_t megabytes) {
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::vector<double> weights(files);
  double sum = 0;
  for (auto& w : weights) {
    uint64_t r = next(seed) % 1000;
    w = r < 900 ? 1.0 + static_cast<double>(r % 30) : 40.0 + static_cast<double>(r % 200);
    sum += w;
  }
  const double total = static_cast<double>(megabytes) * 1024 * 1024;
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < files; ++i) {
    size_t size = static_cast<size_t>(weights[i] / sum * total);
    char name[64];
    std::snprintf(name, sizeof name, "d%02zu/e%02zu/f%05zu.bin", i % 50, (i / 50) % 20, i);
    fs::path p = fs::path(dir) / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    while (size > 0) {
      size_t n = std::min(size, buf.size());
      for (size_t k = 0; k + 8 <= n; k += 8) {
        uint64_t v = next(seed);
        std::memcpy(&buf[k], &v, 8);
      }
      out.write(buf.data(), static_cast<std::streamsize>(n));
      size -= n;
    }
    if (!out) {
      std::fprintf(stderr, "write %s failed\n", p.c_str());
      return 1;
    }
  }
  return 0;
}

int hash(const std::string& dir, int runs) {
  vrk::pipeline::Pipeline p;
  p.BaseDir = dir;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto digest = vrk::pipeline::HashFiles(p, {"**"});
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!digest) {
      std::fprintf(stderr, "hashFiles: %s\n", digest.error().message().c_str());
      return 1;
    }
    std::printf("%.6f %s\n", took.count(), digest->c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5) {
    return generate(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "hash" && argc == 4) return hash(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: hashfiles_driver gen <dir> <files> <megabytes> | hash <dir> <runs>\n");
  return 2;
}
