// Cost of starting one step command below a supervisor (one of its own, or one shared by all the
// commands as a job shares it), against starting the same command
// directly with posix_spawn and waiting for it, in the same run. Prints medians over many
// starts of `sh -c true`, and the difference, which is what the supervisor adds to every step.
//
//   process_bench [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median, p10, p90;
};

Stats measure(int rounds, const std::function<void()>& f) {
  std::vector<double> us;
  f();  // warm-up
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() / 10], us[us.size() * 9 / 10]};
}

void print(const char* name, const Stats& s) {
  fmt::print("{:<44} median {:9.1f} us   p10 {:9.1f} us   p90 {:9.1f} us\n", name, s.median, s.p10,
             s.p90);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 10) rounds = 10;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  Stats direct = measure(rounds, [] {
    const char* args[] = {"sh", "-c", "true", nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  });
  std::shared_ptr<vrk::engine::Supervisor> shared;
  auto run = [&](bool useShared) {
    vrk::engine::ProcessOptions opts;
    if (useShared) opts.supervisor = shared;
    opts.program = "/bin/sh";
    opts.args = {"-c", "true"};
    opts.env = env;
    auto p = vrk::engine::ChildProcess::Start(opts);
    if (!p) {
      fmt::print(stderr, "start: {}\n", p.error().message());
      std::exit(1);
    }
    (void)(*p)->WaitFor(std::chrono::seconds(10));
    (*p)->Finish();
  };
  Stats own = measure(rounds, [&] { run(false); });
  auto started = vrk::engine::Supervisor::Start();
  if (!started) {
    fmt::print(stderr, "start supervisor: {}\n", started.error().message());
    return 1;
  }
  shared = *started;
  Stats reused = measure(rounds, [&] { run(true); });
  print("posix_spawn sh -c true, waitpid (baseline)", direct);
  print("supervisor of its own per command", own);
  print("one supervisor for all commands (a job)", reused);
  fmt::print("added per command: own supervisor {:.1f} us ({:.2f}x), shared {:.1f} us ({:.2f}x)\n",
             own.median - direct.median, own.median / direct.median,
             reused.median - direct.median, reused.median / direct.median);
}
