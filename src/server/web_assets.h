// The browser UI's files, compiled into the program from web/ at build time.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace vrk::web {
// (file name, contents) for every file of web/, sorted by name.
const std::vector<std::pair<std::string_view, std::string_view>>& Assets();
}  // namespace vrk::web
