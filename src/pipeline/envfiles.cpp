#include "pipeline/envfiles.h"

namespace vrk::pipeline {

// Interim: environment files land with their own module.
Status LoadEnvFiles(Pipeline&, const std::string&) { return Ok(); }

}  // namespace vrk::pipeline
