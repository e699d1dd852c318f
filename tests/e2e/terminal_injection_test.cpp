// Text from the pipeline file never reaches the console with its terminal escape sequences: a
// name or a broken line holding them is shown cleaned by validate, plan and run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

const std::string kTitle = "\x1b]0;pwned\x07";
const std::string kClear = "\x1b[2J";

std::string pipelineWithJobName(const std::string& extraLine) {
  return "schema: mirvek/v1\n"
         "name: hostile\n"
         "stages:\n"
         "  - name: build" + kClear + "\n"
         "    jobs:\n"
         "      - name: greet" + kTitle + kClear + "\n"
         "        steps:\n"
         "          - name: say" + kTitle + "\n"
         "            run: echo hi\n" +
         extraLine;
}

void expectNoEscape(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << what << " stdout\n" << Describe(r);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << what << " stderr\n" << Describe(r);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << what << " stdout\n" << Describe(r);
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << what << " stderr\n" << Describe(r);
}

TEST(TerminalInjection, NamesAndBadLinesAreShownWithoutEscapes) {
  struct Case {
    const char* name;
    std::string file;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"escapes in stage, job and step names", pipelineWithJobName(""), true},
      {"escapes in a bad line", pipelineWithJobName("oops" + kTitle + " here" + kClear + "\n"),
       false},
      {"escapes in an unknown key", pipelineWithJobName("bad" + kClear + kTitle + ": 1\n"), false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.write("mirvek-ci.yaml", c.file);
    // After the run, the inspection commands show the recorded names.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"validate"}, {"plan"}, {"run"}, {"build", "show", "latest"},
          {"history"}, {"report", "latest"}, {"diagnose", "latest"}}) {
      if (!c.valid && args[0] != "validate" && args[0] != "plan" && args[0] != "run") continue;
      RunResult r = box.run(args);
      const std::string what = std::string(c.name) + ": vrk " + args[0];
      EXPECT_FALSE(r.timedOut) << what;
      if (c.valid && args[0] == "diagnose") {
        EXPECT_LE(r.status, 1) << what << "\n" << Describe(r);  // a successful build has nothing to diagnose
      } else if (c.valid) {
        EXPECT_EQ(r.status, 0) << what << "\n" << Describe(r);
      } else {
        EXPECT_EQ(r.status, 1) << what << "\n" << Describe(r);
        EXPECT_FALSE(r.out.empty() && r.err.empty()) << what;
      }
      expectNoEscape(r, what);
    }
  }
}

}  // namespace
}  // namespace vrk::e2e
