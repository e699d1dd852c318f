// Helpers shared by the pipeline reader tests: fixtures written line by line so their
// indentation is plain to see.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/reader.h"

namespace vrk::pipeline::reader_fixture {

using Lines = std::vector<std::string>;

// Joins lines with line feeds (and a final one) so fixtures show their indentation plainly.
inline std::string yaml(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline Pipeline parseOk(const std::string& text) {
  auto r = parseYAML(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Pipeline{};
}

inline std::string parseErr(const std::string& text) {
  auto r = parseYAML(text);
  EXPECT_FALSE(r.has_value()) << "expected a read error";
  return r ? "" : r.error().message();
}

// A stage "s" with a job "j" and a step "st"; callers append the step's lines.
inline Lines stepPrefix() {
  return {"name: p", "stages:", "  - name: s", "    jobs:", "      - name: j", "        steps:",
          "          - name: st"};
}
inline Lines withStep(Lines more) {
  Lines l = stepPrefix();
  l.insert(l.end(), more.begin(), more.end());
  return l;
}

}  // namespace vrk::pipeline::reader_fixture
