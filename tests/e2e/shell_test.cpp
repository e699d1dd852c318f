// How run steps treat a failing line: the default shell and sh stop at the first failing command,
// bash also at a failure inside a pipeline, and `set +e` lets a script carry on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// One step running `script` (each line indented into the literal block) under `shell`.
std::string pipelineWith(const std::string& shell, const std::string& script) {
  std::string text =
      "schema: mirvek/v1\n"
      "name: shells\n"
      "\n"
      "stages:\n"
      "  - name: build\n"
      "    jobs:\n"
      "      - name: compile\n"
      "        steps:\n"
      "          - name: script\n";
  if (!shell.empty()) text += "            shell: " + shell + "\n";
  text += "            run: |\n";
  size_t start = 0;
  while (start < script.size()) {
    size_t nl = script.find('\n', start);
    if (nl == std::string::npos) nl = script.size();
    text += "              " + script.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  return text;
}

TEST(RunShell, AFailingLineFailsTheStep) {
  struct Case {
    const char* name;
    std::string shell, script;
    bool succeeds;
  } cases[] = {
      {"default shell, false on line 2", "", "echo first\nfalse\necho went on > after.txt", false},
      {"sh, failing command mid-script", "sh", "echo first\nls /no/such/dir\necho x > after.txt",
       false},
      {"bash, failing line", "bash", "true\nfalse\necho x > after.txt", false},
      {"bash, failure inside a pipeline", "bash",
       "false | cat\necho went on > after.txt", false},
      {"default shell, set +e carries on", "", "set +e\nfalse\necho went on > after.txt", true},
      {"bash, set +e carries on", "bash", "set +e\nfalse | cat\necho went on > after.txt", true},
      {"a tested failure is not a failing line", "", "if false; then exit 9; fi\n"
                                                     "false || true\necho went on > after.txt",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.write("mirvek-ci.yaml", pipelineWith(c.shell, c.script));
    const RunResult r = sb.run({"run"});
    if (c.succeeds) {
      EXPECT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(sb.read("after.txt"), "went on\n");
    } else {
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_NE(r.err.find("step \"script\" failed: exit status "), std::string::npos)
          << Describe(r);
      EXPECT_FALSE(std::filesystem::exists(sb.path("after.txt")));
    }
  }
}

}  // namespace
}  // namespace vrk::e2e
