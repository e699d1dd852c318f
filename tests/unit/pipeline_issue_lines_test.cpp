// Issues that the model's rules name by place are found again in the text they came from.
#include <gtest/gtest.h>

#include "pipeline/issue_lines.h"

namespace vrk::pipeline {
namespace {

TEST(IssueLines, EveryPlaceFormFindsItsLine) {
  // The numbers at the right are the expected results below, so adding or removing a line here
  // shifts them. Comment and blank lines count as lines but not as list items.
  const char* text =
      "schema: mirvek/v1\n"                    // 1
      "envFiles:\n"                            // 2
      "  - .env\n"                             // 3
      "  - missing.env\n"                      // 4
      "parameters:\n"                          // 5
      "  - name: \"target\"\n"                 // 6
      "stages:\n"                              // 7
      "  - name: build\n"                      // 8
      "    jobs:\n"                            // 9
      "      - name: a\n"                      // 10
      "        steps:\n"                       // 11
      "          # a comment between items\n"  // 12
      "          - run: echo\n"                // 13
      "          - name: two\n"                // 14
      "\n"                                     // 15
      "  - name: test\n"                       // 16
      "    jobs:\n"                            // 17
      "    - name: x\n"                        // 18  (items at the key's own indentation)
      "      strategy:\n"                      // 19
      "    - name: y\n";                       // 20
  const struct {
    const char* path;
    const char* message;
    int64_t line;
  } cases[] = {
      {"stage[1] \"test\"", "at least one job is required", 16},
      {"stage[0] \"build\" job[0] \"a\" step[1] \"two\"", "exactly one action", 14},
      {"stage[0] \"build\" job[0] \"a\" step[0]", "name is required", 13},
      {"stage[1] \"test\" job[1] \"y\"", "at least one step is required", 20},
      {"stage[1] \"test\", job \"y\"", "needs references unknown job \"q\"", 20},
      {"stage[0] \"build\" job[7]", "job out of range falls back to its stage", 8},
      {"", "job \"x\": matrix must contain at least one variant", 18},
      {"", "parameter \"target\": unsupported type \"int\"", 6},
      {"", "env file \"missing.env\" does not exist", 4},
      {"", "env file \"elsewhere\" does not exist", 2},
      {"", "parameter \"nobody\": unsupported type", 0},
      {"", "specific matrix variant needs are not supported yet: x", 0},
  };
  for (const auto& c : cases) {
    validationOutputIssue issue;
    issue.Path = c.path;
    issue.Message = c.message;
    EXPECT_EQ(IssueLine(text, issue), c.line) << c.path << ": " << c.message;
  }
}

}  // namespace
}  // namespace vrk::pipeline
