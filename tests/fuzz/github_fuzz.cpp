// libFuzzer target: the github-actions reader through the whole import analysis.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrk::fuzz::analyzeOnce("github-actions", data, size);
  return 0;
}
