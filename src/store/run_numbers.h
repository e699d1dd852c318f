// Run numbers: a run is "#N", its place in its pipeline's history. The number is fixed in the
// record when the run starts, so deleting an older run never renames a later one. Records written
// before numbers existed are numbered by their place among the records around them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/build.h"
#include "store/store.h"

namespace vrk::store {

// The pipeline a record belongs to when counting: the file name of its pipeline file. One data
// folder may hold runs of the same file made from the command line ("mirvek-ci.yaml") and from
// the server (the full path), and those are one history.
std::string RunHistoryKey(const Build& b);

// Gives every record without a number the one it would have had: counting oldest first within
// its pipeline, one more than the run before it. Numbered records keep theirs.
void AssignRunNumbers(std::vector<Build>& builds);

// The number of the next run of the pipeline whose file is `pipelineFile`: one more than the
// highest number among that pipeline's records (counted as AssignRunNumbers does). A data folder
// that cannot be listed gives 0 (no number): numbering never stops a run.
int64_t NextRunNumber(const Store& st, std::string_view pipelineFile);

}  // namespace vrk::store
