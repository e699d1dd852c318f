// Schema detection. It runs on the raw bytes before the reader, so an unsupported schema is
// reported even when the rest of the file would not read.
#include "base/text.h"
#include "pipeline/reader.h"

namespace vrk::pipeline {

Result<SchemaInfo> detectSchema(std::string_view data) {
  constexpr std::string_view kKey = "schema:";
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;

    std::string_view text = TrimSpace(cutComment(line));
    if (text.empty()) continue;
    if (leadingSpaces(line) != 0 || !StartsWith(text, kKey)) continue;

    // The first top-level schema line decides; later ones are never looked at.
    std::string_view rest = Trim(TrimSpace(text.substr(kKey.size())), " \"'");
    if (rest.empty()) break;  // a schema line without a value is the same as none
    if (rest == kSchemaV1) return SchemaInfo{kSchemaV1, false};
    return Fail("Unsupported pipeline schema " + Quote(rest) + ".");
  }
  return SchemaInfo{kSchemaV1, true};
}

}  // namespace vrk::pipeline
