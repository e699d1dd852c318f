// Helpers shared by artifact collection and download.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace vrk::recorder {

// True when `rel`, found inside an artifact folder whose project-relative path is
// `folderProjectRel`, lies in the project's data folder.
bool inDataFolder(std::string_view rel, std::string_view folderProjectRel);

// Copies the regular files below `source` to the same relative places below `destination`,
// creating every folder on the way (0755). Links are never followed and special files never read.
// `leaveOut`, when given, is asked about each folder (true skips its contents) and each file.
// `checkTarget`, when given, is asked about each place before it is created or written; its error
// ends the copy.
Status copyTree(const std::string& source, const std::string& destination,
                const std::function<bool(const WalkEntry&)>& leaveOut = nullptr,
                const std::function<Status(const std::string&)>& checkTarget = nullptr);

}  // namespace vrk::recorder
