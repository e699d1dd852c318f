// vrk doctor: which build tools this machine has.
#include <ostream>

#include "cli/commands.h"
#include "setup/doctor.h"

namespace vrk::cli {

Status doctorCommand(std::ostream& out) {
  // Missing tools are part of the report, never a failure of the command.
  out << setup::FormatReport(setup::Run());
  return checkWritten(out);
}

}  // namespace vrk::cli
