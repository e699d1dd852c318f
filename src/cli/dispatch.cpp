#include "cli/dispatch.h"

#include <cstdio>

namespace vrk::cli {

Status run(const Args& args) {
  (void)args;
  return Fail("not implemented yet");
}

int exitCode(const Args& args) {
  Status st = run(args);
  if (st) return 0;
  if (st.error().kind() == ErrorKind::Quiet) return 1;
  std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
  return 1;
}

}  // namespace vrk::cli
