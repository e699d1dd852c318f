// Reading the files a pipeline is made of (the pipeline file, its environment files): only regular
// files, and only up to a size limit, so a link to a device or a named pipe cannot stall a command.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vrk::pipeline {

// Largest pipeline or environment file that is read.
inline constexpr size_t kMaxDefinitionFileBytes = 16 * 1024 * 1024;

// Reads the whole file at `path`, following links. A missing file gives the platform's open error
// of kind NotExist. Anything but a regular file fails with "<label> is not a regular file"; a file
// larger than `limit` bytes with "<label> is larger than <limit as text>". A named pipe is never
// waited on.
Result<std::string> ReadDefinitionFile(const std::string& path, const std::string& label,
                                       size_t limit = kMaxDefinitionFileBytes);

}  // namespace vrk::pipeline
