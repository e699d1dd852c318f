// The Jenkins reader's block scanners, reachable by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// The offset of the brace that closes the one at `open`, skipping strings and comments; the last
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

// Shell text in which "${name}", which our runner would replace, is written so that the shell
// still sees the same expansion: "$name", or "${name#}" where a name character follows.
std::string escapeReferences(std::string_view shell);
// A triple-quoted command as the shell needs it: the blank first and last lines (the rest of the
// opening line and the indentation before the closing quotes) dropped, and the indentation all
// lines share removed, so that the text keeps its shape inside a block of our pipeline file.
std::string tidyTripleQuoted(std::string_view s);

}  // namespace vrk::importer
