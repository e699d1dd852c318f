// Commands that are declared in the command table but whose behaviour is not built yet. Each
// reports so plainly instead of pretending to succeed.
#include "cli/commands.h"

namespace vrk::cli {

namespace {

std::unexpected<Error> notImplemented(const std::string& what) {
  return Fail(what + " is not implemented yet");
}

}  // namespace

Status serveCommand(const Args&, std::ostream&) { return notImplemented("serve"); }

}  // namespace vrk::cli
