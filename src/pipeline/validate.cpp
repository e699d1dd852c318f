#include "pipeline/validate.h"

namespace vrk::pipeline {

// Interim: accepts every pipeline the reader accepts until the rule set lands.
std::optional<Error> validate(const Pipeline&, const std::string&) { return std::nullopt; }

}  // namespace vrk::pipeline
