// libFuzzer target: the azure-devops reader through the whole import analysis.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrk::fuzz::analyzeOnce("azure-devops", data, size);
  return 0;
}
