// Imported corpus files run: `vrk import` of a real Jenkinsfile, then `vrk run` of what it wrote.
// Echo, ls, pwd and python are the real programs. Build tools that would need the network (mvn,
// npm, py.test) are stand-ins in the sandbox, first on the PATH, that only record the command
// line they were given: the run then shows that every converted step reached the shell exactly
// as the Jenkinsfile wrote it, in the source's order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string corpusFile;                      // under tests/importer/corpus/jenkins
  std::vector<std::pair<std::string, std::string>> projectFiles;  // the project's own files
  std::string wantCalls;                       // the stand-ins' record, one call a line
  std::vector<std::string> wantOutput;         // lines the run must print
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in tool: appends its name and arguments to calls.log in the sandbox root.
void standIn(const Sandbox& box, const std::string& tool) {
  std::string script = "#!/bin/sh\n{ printf '%s' \"" + tool +
                       "\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '" +
                       box.root() + "/calls.log'\n";
  std::string path = box.root() + "/bin/" + tool;
  fs::create_directories(box.root() + "/bin");
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ImportRun, CorpusJenkinsfilesRunAsWritten) {
  const std::string script = "#!/bin/sh\necho \"project script $0\"\n";
  const std::vector<Case> cases = {
      {"jenkinsci__pipeline-examples__environmentNonLiteral.groovy",
       {},
       "",
       {"FOO is BAR", "BUILD_NUM_ENV is ", "INHERITED_ENV is "}},
      {"apache__commons-lang__Jenkinsfile",
       {},
       "mvn clean verify\n"
       "mvn apache-rat:check clirr:check checkstyle:check spotbugs:check javadoc:javadoc\n"
       "mvn deploy\n",
       {}},
      {"jenkins-docs__simple-java-maven-app__Jenkinsfile",
       {{"jenkins/scripts/deliver.sh", script}, {"pom.xml", "<project/>\n"}},
       "mvn -B -DskipTests clean package\nmvn test\n",
       {"pom.xml", "project script ./jenkins/scripts/deliver.sh"}},
      {"jenkins-docs__building-a-multibranch-pipeline-project__Jenkinsfile",
       {{"jenkins/scripts/test.sh", script}},
       "npm install\n",
       {"project script ./jenkins/scripts/test.sh"}},
      {"jenkins-docs__simple-python-pyinstaller-app__Jenkinsfile",
       {{"sources/add2vals.py", "import calc\n"},
        {"sources/calc.py", "def add2(a, b):\n    return a + b\n"},
        {"sources/test_calc.py", "import calc\n"}},
       "py.test --verbose --junit-xml test-reports/results.xml sources/test_calc.py\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corpusFile);
    Sandbox box;
    for (const char* tool : {"mvn", "npm", "py.test"}) standIn(box, tool);
    box.setEnv("PATH", box.root() + "/bin:" + std::string(std::getenv("PATH")));
    for (const auto& [rel, content] : c.projectFiles) {
      box.write(rel, content);
      if (rel.ends_with(".sh")) fs::permissions(box.path(rel), fs::perms::owner_all);
    }
    std::string source = readAll(SourceDir() + "/tests/importer/corpus/jenkins/" + c.corpusFile);
    ASSERT_FALSE(source.empty());
    box.write("Jenkinsfile", source);

    RunResult r = box.run({"import", "Jenkinsfile", "--from", "jenkins", "--output",
                           "mirvek-ci.yaml"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    r = box.run({"run"}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << Describe(r) << box.read("mirvek-ci.yaml");
    EXPECT_EQ(readAll(box.root() + "/calls.log"), c.wantCalls);
    for (const std::string& line : c.wantOutput) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace vrk::e2e
