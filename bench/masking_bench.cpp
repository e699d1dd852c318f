// Throughput of the masking stream writer on a step that prints a lot of text.
//
// A 500 MiB stream of build-log-like lines, with one of the secret values every 1 KiB, is fed
// in writes of 4-64 KiB that ignore line and secret boundaries, the way pipe reads arrive. It is
// measured three ways against the same output file:
//   copy     plain writes of the same chunks (the baseline, measured in the same run);
//   masking  through the masking writer straight into the file;
//   buffered through the masking writer into a job buffer (which spills to a temp file past
//            1 MiB) and then replayed into the file, as the engine does when a stage ends.
// Each is run three times and the best is kept, both for elapsed time and for the CPU time the
// process used (on a shared machine the latter shows what one core achieves). The output of the masking runs is checked: no
// secret survives and every inserted secret became "***". Peak RSS of the process is printed
// at the end. The writer looks for every secret in all its forms (encoded ones included), so the
// number of secrets is a parameter: 3 by default, or any other count (the first three are fixed
// values, further ones are generated tokens of 16-40 characters).
//
// Usage: masking_bench [output-file] [MiB] [secrets]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "logs/job_buffer.h"
#include "logs/stream_writer.h"
#include "logs/writer.h"

namespace {

using vrk::logs::FdWriter;
using vrk::logs::JobBuffer;
using vrk::logs::StreamWriter;

constexpr size_t kPattern = 8 * 1024 * 1024;  // the text repeats with this period
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kMinChunk = 4 * 1024;
constexpr size_t kSecretEvery = 1024;

std::vector<std::string> kSecrets = {
    "ghp_9fQ2xLmN4vR7tY1uW3zA5cB8dE0gH6jK2pS4",
    "hunter2-db-Pa55w0rd!",
    "AKIAIOSFODNN7EXAMPLE",
};

void chooseSecrets(size_t count) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_!@";
  std::mt19937 rng(91);
  kSecrets.resize(std::min(count, kSecrets.size()));
  while (kSecrets.size() < count) {
    std::string s = "sk_";
    const size_t len = std::uniform_int_distribution<size_t>(13, 37)(rng);
    for (size_t k = 0; k < len; ++k) {
      s += kChars[std::uniform_int_distribution<size_t>(0, sizeof kChars - 2)(rng)];
    }
    kSecrets.push_back(std::move(s));
  }
}

// Build-log-like lines with a secret value inserted every kSecretEvery bytes.
std::string makePattern(size_t* secretsPerPeriod) {
  static const char* words[] = {"Compiling", "src/engine/scheduler.cpp", "[INFO]", "Linking",
                                "warning:", "unused", "variable", "test", "PASSED", "ms",
                                "Downloading", "https://registry.example.org/pkg/1.2.3.tgz",
                                "npm", "ok", "=>", "42", "0.37s", "step", "cache", "hit"};
  std::mt19937 rng(2024);
  std::string out;
  out.reserve(kPattern + 256);
  size_t nextSecret = kSecretEvery / 2;
  size_t secretIndex = 0;
  size_t count = 0;
  while (out.size() < kPattern) {
    size_t lineWords = std::uniform_int_distribution<size_t>(4, 14)(rng);
    for (size_t k = 0; k < lineWords; ++k) {
      if (out.size() >= nextSecret) {
        out += "token=" + kSecrets[secretIndex++ % kSecrets.size()] + " ";
        ++count;
        nextSecret += kSecretEvery;
      }
      out += words[std::uniform_int_distribution<size_t>(0, std::size(words) - 1)(rng)];
      out += ' ';
    }
    out += '\n';
  }
  // Cut at a line end so the period does not join a line; count what fell off.
  size_t cut = out.rfind('\n', kPattern - 1) + 1;
  for (size_t pos = cut; (pos = out.find("token=", pos)) != std::string::npos; ++pos) --count;
  out.resize(cut);
  *secretsPerPeriod = count;
  return out;
}

struct Chunk {
  size_t offset;  // into the pattern
  size_t size;
};

struct Timing {
  double wall = 1e9;  // elapsed seconds
  double cpu = 1e9;   // seconds of CPU time (user and system) the process used meanwhile
};

double cpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `fn` and keeps the best wall and CPU times seen so far.
void measure(Timing& best, const std::function<void()>& fn) {
  double cpu0 = cpuNow();
  auto start = std::chrono::steady_clock::now();
  fn();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  best.wall = std::min(best.wall, wall);
  best.cpu = std::min(best.cpu, cpuNow() - cpu0);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "masking_bench: %s\n", what);
    std::exit(1);
  }
}

// Verifies the masked output file: no secret left, and the expected number of masks.
void verify(const std::string& path, size_t wantMasks) {
  int fd = ::open(path.c_str(), O_RDONLY);
  check(fd >= 0, "cannot reopen the output");
  std::string block(1 << 20, '\0');
  std::string carry;
  size_t masks = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    check(n >= 0, "read failed");
    if (n == 0) break;
    std::string text = carry + block.substr(0, static_cast<size_t>(n));
    for (const std::string& s : kSecrets) {
      check(text.find(s) == std::string::npos, "a secret reached the output");
    }
    // Count "token=***" up to the last complete line.
    size_t end = text.rfind('\n');
    if (end == std::string::npos) end = 0;
    for (size_t pos = 0; (pos = text.find("token=***", pos)) != std::string::npos && pos < end;
         pos += 9) {
      ++masks;
    }
    carry = text.substr(end);
  }
  for (size_t pos = 0; (pos = carry.find("token=***", pos)) != std::string::npos; pos += 9) {
    ++masks;
  }
  ::close(fd);
  check(masks == wantMasks, "mask count differs from the secrets written");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/vrk-masking-bench.out";
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  const size_t total = mib * 1024 * 1024;
  chooseSecrets(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3);
  if (kSecrets.empty()) chooseSecrets(1);

  size_t secretsPerPeriod = 0;
  std::string pattern = makePattern(&secretsPerPeriod);
  const size_t period = pattern.size();
  pattern += pattern.substr(0, kMaxChunk);  // any chunk is contiguous

  std::vector<Chunk> chunks;
  std::mt19937 rng(7);
  size_t secretsTotal = 0;
  for (size_t done = 0; done < total;) {
    size_t n = std::uniform_int_distribution<size_t>(kMinChunk, kMaxChunk)(rng);
    n = std::min(n, total - done);
    chunks.push_back({done % period, n});
    done += n;
  }
  // Secrets written: whole periods plus the ones in the final partial period.
  secretsTotal = (total / period) * secretsPerPeriod;
  {
    std::string_view rest(pattern.data(), total % period);
    for (size_t pos = 0; (pos = rest.find("token=", pos)) != std::string_view::npos; ++pos) {
      // Only secrets that are complete inside the stream count.
      for (const std::string& s : kSecrets) {
        if (rest.substr(pos + 6, s.size()) == s) ++secretsTotal;
      }
    }
  }

  auto openOut = [&]() {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "cannot open the output file");
    // Not syncable: the figures are about the writer, not the disk.
    return std::make_unique<FdWriter>(fd, path, true, false);
  };
  auto feed = [&](vrk::logs::Writer& w) {
    for (const Chunk& c : chunks) {
      check(bool(w.Write(std::string_view(pattern.data() + c.offset, c.size))), "write failed");
    }
  };

  Timing copy, masking, buffered;
  for (int round = 0; round < 3; ++round) {
    measure(copy, [&] {
      auto out = openOut();
      feed(*out);
      check(bool(out->Close()), "close failed");
    });
    measure(masking, [&] {
      auto out = openOut();
      StreamWriter w(*out, kSecrets);
      feed(w);
      check(bool(w.Flush()), "flush failed");
      check(bool(out->Close()), "close failed");
    });
    verify(path, secretsTotal);
    measure(buffered, [&] {
      auto out = openOut();
      JobBuffer job;
      StreamWriter w(job, kSecrets);
      feed(w);
      check(bool(w.Flush()), "flush failed");
      check(bool(job.CopyTo(*out)), "replay failed");
      check(bool(out->Close()), "close failed");
    });
    verify(path, secretsTotal);
  }

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("stream: %zu MiB in %zu writes of 4-64 KiB, %zu secrets (one per KiB), %zu values\n",
              mib, chunks.size(), secretsTotal, kSecrets.size());
  std::printf("%-9s %12s %9s %14s %9s\n", "", "wall MB/s", "ratio", "CPU-time MB/s", "ratio");
  for (const auto& [name, t] : {std::pair{"copy", copy}, std::pair{"masking", masking},
                                std::pair{"buffered", buffered}}) {
    std::printf("%-9s %12.1f %9.2f %14.1f %9.2f\n", name, mb / t.wall, copy.wall / t.wall,
                mb / t.cpu, copy.cpu / t.cpu);
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS  %.1f MiB (includes the %.1f MiB input pattern)\n", ru.ru_maxrss / 1024.0,
              static_cast<double>(pattern.size()) / (1024.0 * 1024.0));
  ::unlink(path.c_str());
  return 0;
}
