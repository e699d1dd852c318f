// A throw-away folder tree for the snapshot tests.
#pragma once

#include "unit/temp_tree.h"

namespace vrk::snapshot::testing {

using vrk::test_support::TempTree;

}  // namespace vrk::snapshot::testing
