// vrk diagnose: explains a failed build of the data folder of the current directory.
#include "cli/commands.h"
#include "inspect/diagnose.h"
#include "store/store.h"

namespace vrk::cli {

Status diagnoseCommand(const std::string& ref, std::ostream& out) {
  Status st = inspect::WriteDiagnosis(store::New(store::kDefaultRoot), ref, out);
  // The lines written before a failed comparison must still reach the user.
  Status written = checkWritten(out);
  if (!st) return st;
  return written;
}

}  // namespace vrk::cli
