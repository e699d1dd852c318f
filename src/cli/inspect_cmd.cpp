// The build inspection commands: history, status, logs, artifacts and build show. They read the
// data folder of the current directory and never write to it.
#include "cli/commands.h"
#include "inspect/commands.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

store::Store dataStore() { return store::New(store::kDefaultRoot); }

Status finish(const Status& st, std::ostream& out) {
  if (!st) return st;
  return checkWritten(out);
}

}  // namespace

Status historyCommand(std::ostream& out) { return finish(inspect::WriteHistory(dataStore(), out), out); }

Status statusCommand(std::ostream& out) {
  return finish(inspect::WriteStatus(dataStore(), ".", out), out);
}

Status logsCommand(const std::string& ref, std::ostream& out) {
  return finish(inspect::WriteLogs(dataStore(), ref, out), out);
}

Status artifactsCommand(const std::string& ref, std::ostream& out) {
  return finish(inspect::WriteArtifacts(dataStore(), ref, out), out);
}

Status buildShowCommand(const std::string& ref, std::ostream& out) {
  return finish(inspect::WriteBuildShow(dataStore(), ref, out), out);
}

}  // namespace vrk::cli
