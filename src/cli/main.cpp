#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/dispatch.h"

namespace {

// Loading a large pipeline builds a model of several megabytes in many small allocations. Taking
// each of those pages with its own fault dominates the load time on virtual machines, so the main
// heap grows in large steps and asks the kernel for huge pages where it grants them.
void preferLargeHeapPages() {
  constexpr size_t kHuge = size_t{2} << 20;
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TOP_PAD, 32 << 20);
  void* probe = std::malloc(256 << 10);  // grows the main heap by the pad
  if (probe == nullptr) return;
  auto start = (reinterpret_cast<uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
  auto end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  std::free(probe);
}

}  // namespace

int main(int argc, char** argv) {
  preferLargeHeapPages();
  // A reader that goes away (`vrk run | head -1`) must not kill a run half way: writes to it fail
  // instead, and each command decides what that means. Steps get the default action back when
  // they start.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vrk::cli::exitCode(args);
}
