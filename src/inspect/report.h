// Readable build reports in plain text or Markdown, and the rules for where the report command may
// write one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::inspect {

// "markdown" selects Markdown; any other format the plain text. The store is searched for the
// previous successful build of a failed build.
std::string formatBuildReport(const store::Store& st, std::string_view format,
                              const store::Build& b);

// The cleaned relative path to write a report to, or the reason it is refused: absolute paths,
// paths that leave the project folder (lexically or through a symbolic link that already exists
// under it) and paths into the data folder. `projectDir` is the folder relative paths start from.
Result<std::string> safeReportOutputPath(std::string_view path, const std::string& projectDir);

}  // namespace vrk::inspect
