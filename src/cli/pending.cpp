// Commands that are declared in the command table but whose behaviour is not built yet. Each
// reports so plainly instead of pretending to succeed.
#include "cli/commands.h"

namespace vrk::cli {

namespace {

std::unexpected<Error> notImplemented(const std::string& what) {
  return Fail(what + " is not implemented yet");
}

}  // namespace

Status initCommand(const Args&, std::ostream&) { return notImplemented("init"); }
Status scanCommand(const Args&, std::ostream&) { return notImplemented("scan"); }
Status pathsCommand(const Args&, std::ostream&) { return notImplemented("paths"); }
Status serveCommand(const Args&, std::ostream&) { return notImplemented("serve"); }
Status doctorCommand(std::ostream&) { return notImplemented("doctor"); }
Status diagnoseCommand(const std::string&, std::ostream&) { return notImplemented("diagnose"); }
Status buildDiffCommand(const std::string&, const std::string&, std::ostream&) {
  return notImplemented("build diff");
}
Status snapshotCommand(std::ostream&) { return notImplemented("snapshot"); }
Status snapshotShowCommand(const std::string&, std::ostream&) {
  return notImplemented("snapshot show");
}
Status snapshotDiffCommand(const std::string&, const std::string&, std::ostream&) {
  return notImplemented("snapshot diff");
}

}  // namespace vrk::cli
