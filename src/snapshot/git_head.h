// The commit a run starts on, when its folder is part of a git work tree: shown in the run's title
// beside the build id. Reading it is best effort: no git, no repository, no commit yet, or a git
// that does not answer in time all give an empty result, never an error.
#pragma once

#include <chrono>
#include <string>

#include "store/build.h"
#include "store/store.h"

namespace vrk::snapshot {

struct GitHead {
  std::string Commit;   // full hash; empty when nothing could be read
  std::string Branch;   // the checked-out branch; empty on a detached head
  std::string Subject;  // the commit's subject line, control characters removed
};

// Asks git about the commit checked out for `dir`, waiting at most `limit`.
GitHead ReadGitHead(const std::string& dir,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// The parts of `git log -1 --format=%H%x00%D%x00%s` output; empty when it does not have that shape.
GitHead ParseGitHead(std::string_view text);

// Fixes the title of a run about to start in its record `b` (whose pipeline file is set): its
// number in that pipeline's history in `st`, and the commit checked out for `dir`.
void StampRunTitle(const store::Store& st, store::Build& b, const std::string& dir);

}  // namespace vrk::snapshot
