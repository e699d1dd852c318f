#include "pipeline/matrix.h"

namespace vrk::pipeline {

// Interim: expansion lands with the matrix module.
void ExpandMatrix(Pipeline&) {}

}  // namespace vrk::pipeline
