// Text from the pipeline file never reaches the console with its terminal escape sequences: a
// name or a broken line holding them is shown cleaned by validate, plan and run.
#include <gtest/gtest.h>

#include <filesystem>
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

// A tool's colours reach a terminal (and only a terminal without NO_COLOR); other sequences
// never do, and the run log stays plain.
TEST(TerminalInjection, ToolColoursReachATerminalOnly) {
  Sandbox box;
  box.write("mirvek-ci.yaml",
            "schema: mirvek/v1\nname: colours\nstages:\n  - name: s\n    jobs:\n      - name: j\n        steps:\n"
            "          - name: paint\n"
            "            run: printf 'x\\033[1;32mgreen\\033[0m\\033]0;pwned\\007y\\n'\n");
  RunResult piped = box.run({"run"});
  ASSERT_EQ(piped.status, 0) << Describe(piped);
  expectNoEscape(piped, "vrk run into a pipe");
  EXPECT_NE(piped.out.find("xgreeny\n"), std::string::npos) << Describe(piped);

  box.setEnv("TERM", "xterm");
  for (bool noColor : {false, true}) {
    if (noColor) box.setEnv("NO_COLOR", "1");
    // `script` gives the run a terminal of its own and copies what it shows.
    RunResult tty = box.exec({"/usr/bin/script", "-qec", VrkBinary() + " run", "/dev/null"});
    ASSERT_EQ(tty.status, 0) << Describe(tty);
    EXPECT_EQ(tty.out.find("pwned"), std::string::npos) << Describe(tty);
    EXPECT_EQ(tty.out.find("x\x1b[1;32mgreen\x1b[0my") != std::string::npos, !noColor)
        << Describe(tty);
  }
  const std::string logs = box.path(".mirvek-ci/logs");
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = box.read(".mirvek-ci/logs/" + entry.path().filename().string());
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << entry.path();
    EXPECT_NE(text.find("xgreeny\n"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace vrk::e2e
