// The read-only inspection commands, written against a build store and an output stream so that
// the command line and the tests share them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace vrk::inspect {

// One row per build, newest first, or "No builds found.".
Status WriteHistory(const store::Store& st, std::ostream& out);
// The project's state: `projectDir` holds "mirvek-ci.yaml" (the store is its data folder).
Status WriteStatus(const store::Store& st, const std::string& projectDir, std::ostream& out);
// The raw run log of one build, byte for byte.
Status WriteLogs(const store::Store& st, std::string_view ref, std::ostream& out);
// The artifacts of one build.
Status WriteArtifacts(const store::Store& st, std::string_view ref, std::ostream& out);
// Every recorded detail of one build.
Status WriteBuildShow(const store::Store& st, std::string_view ref, std::ostream& out);
// The detail text of an already loaded build.
void writeBuildDetails(const store::Build& b, std::ostream& out);

}  // namespace vrk::inspect
