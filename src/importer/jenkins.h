// The Jenkins reader's block scanners, reachable by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vrk::importer {

// A named brace block: body is the text between the opening brace and its matching closing
// brace (both excluded); start is where the block's match begins in the searched text.
struct groovyBlock {
  std::string_view name;
  std::string_view body;
  size_t start = 0;
};

// The offset of the brace that closes the one at `open`, skipping quoted stretches; the last
// offset of the text when it ends first.
size_t matchingBrace(std::string_view text, size_t open);
// Every `name {` block of the text, in order. A block whose match begins inside the body of the
// block taken before it is passed over: its lines already belong to that body, and walking each
// such block again would make nested or unclosed blocks cost quadratic time.
std::vector<groovyBlock> namedBlocks(std::string_view text, std::string_view name);
// The stage('...') blocks at brace depth 0 of the text (nested stages are not returned).
std::vector<groovyBlock> directStages(std::string_view text);
// 1-based line of an offset (capped at the text's length).
int64_t lineAt(std::string_view text, size_t offset);

}  // namespace vrk::importer
