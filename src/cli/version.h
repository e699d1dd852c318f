// The program's own version record, shown by `vrk version`.
#pragma once

#include <string>

namespace vrk::cli {

struct versionInfo {
  std::string Name;      // "name"
  std::string Version;   // "version"
  std::string Commit;    // "commit"
  std::string Built;     // "built"
  std::string Compiler;  // "compiler": the toolchain that built the program, e.g. "g++ 12.2.0"
  std::string OS;        // "os"
  std::string Arch;      // "arch"
};

// The record of this build: version, commit and build date come from the build settings.
versionInfo currentVersion();
// The record as one JSON object, two-space indentation, no final line feed.
std::string versionJson(const versionInfo& v);

}  // namespace vrk::cli
