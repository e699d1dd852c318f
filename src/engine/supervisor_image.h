// The process supervisor program (src/supervisor), linked into this program as bytes.
#pragma once

#include <string_view>

namespace vrk::engine {

// The whole executable image of the supervisor.
std::string_view SupervisorImage();

}  // namespace vrk::engine
