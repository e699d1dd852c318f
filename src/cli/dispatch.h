// The command frame: picks a command by its first word, runs it and turns its result into the
// exit status.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vrk::cli {

using Args = std::vector<std::string>;

// 0 on success; 1 after printing "Error: <message>" on standard error (nothing for a quiet error).
int exitCode(const Args& args);
// The dispatcher.
Status run(const Args& args);

}  // namespace vrk::cli
