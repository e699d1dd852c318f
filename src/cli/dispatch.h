// The command frame: picks a command by its first word, runs it and turns its result into the
// exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"

namespace vrk::cli {

// The help text, without the final line feed.
extern const char* const kHelpText;

// The dispatcher: normal output goes to `out`.
Status run(const Args& args, std::ostream& out);
Status run(const Args& args);

// 0 on success; 1 after writing "Error: <message>" to `err` (nothing for a quiet error).
int exitCode(const Args& args, std::ostream& out, std::ostream& err);
int exitCode(const Args& args);

}  // namespace vrk::cli
