/*
 * Tests the tool report against fake programs instead of what the machine has installed. The
 * fixture makes a temporary folder, points PATH at it alone, and each test writes small shell
 * scripts there that imitate a tool's output and exit status. The checks then run those scripts,
 * and the tests compare availability, version line and error text, from single commands up to the
 * formatted report. PATH has to be replaced before a check runs and is restored when the test
 * ends.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "setup/doctor.h"

namespace vrk::setup {
namespace {

namespace fs = std::filesystem;

// A PATH holding only the fake tools written by each test.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real folder name.
    std::string tmpl = (fs::path(::testing::TempDir()) / "vrk-doctor-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* n : {"PATH", "COMSPEC"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // With no other folder on PATH, the scripts must get by with what the shell itself provides;
    // their interpreter is found by its absolute path.
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = fs::path(dir_) / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so the script must be closed before a check starts it.
    // Writing a name again replaces the earlier script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DoctorTest, CommandCheckOutcomes) {
  // The version is the first line of standard output without its leading blanks and carriage
  // return; the noise on standard error must not show up in it.
  tool("out", R"(printf '  tool 1.2.3\r\nsecond line\n'; echo noise >&2)");
  // Nothing goes to standard output here, so the version has to come from the first line of
  // standard error.
  tool("err", R"(echo 'openjdk version "17"' >&2; echo more >&2)");
  tool("args", R"(echo "$1-$2")");
  // After a failing exit the printed "broken" must not be taken for a version.
  tool("fails", R"(echo broken; exit 3)");
  tool("quiet", "true");
  // mvn colours its banner even into a pipe; the report shows plain text.
  tool("colour", R"(printf '\033[1mApache Maven 3.8.7\033[m\n\033]0;title\007Maven home\n')");
  // This writes about 200 KB to standard error before the one line on standard output. That is
  // more than a Linux pipe holds by default, so a reader that drained standard output first would
  // wait forever.
  tool("big", R"(i=0; while [ $i -lt 20000 ]; do echo "line $i" >&2; i=$((i+1)); done; echo v9)");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    bool available;
    std::string version, error;
  } cases[] = {
      {"out", {}, true, "tool 1.2.3", ""},
      {"err", {}, true, "openjdk version \"17\"", ""},
      {"args", {"compose", "version"}, true, "compose-version", ""},
      {"fails", {}, false, "", "exit status 3"},
      {"quiet", {}, true, "", ""},
      {"big", {}, true, "v9", ""},
      {"colour", {}, true, "Apache Maven 3.8.7", ""},
      {"absent", {}, false, "", "\"absent\": executable file not found in PATH"},
  };
  for (const Case& c : cases) {
    const Check got = commandCheck("Tool", c.program, c.args);
    EXPECT_EQ(got.Name, "Tool");
    EXPECT_EQ(got.Available, c.available) << c.program << ": " << got.Error;
    EXPECT_EQ(got.Version, c.version) << c.program;
    EXPECT_EQ(got.Error, c.error) << c.program;
  }
}

TEST_F(DoctorTest, PythonFallsBackToPython3) {
  tool("python3", "echo Python 3.11.2");
  Check c = pythonCheck();
  EXPECT_TRUE(c.Available);
  EXPECT_EQ(c.Name, "Python");
  EXPECT_EQ(c.Version, "Python 3.11.2");

  // Once python exists it is preferred, even though it reports the older version.
  tool("python", "echo Python 2.7.18");
  EXPECT_EQ(pythonCheck().Version, "Python 2.7.18");

  tool("python", "exit 9");  // a broken python leaves the choice to python3
  EXPECT_EQ(pythonCheck().Version, "Python 3.11.2");
}

TEST_F(DoctorTest, ReportAndItsText) {
  // The fake answers "compose" normally but fails otherwise after printing its client part, as
  // Docker does when its engine is stopped.
  tool("docker", R"(if [ "$1" = compose ]; then echo "Docker Compose version v2"; else echo "Client: Docker Engine"; echo " Version: 24.0.7"; echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?" >&2; exit 1; fi)");
  unsetenv("COMSPEC");
  const Report r = setup::Run();
  EXPECT_EQ(r.DefaultShell, "sh");
  EXPECT_EQ(r.OS, "linux");
  // This must stop the test on a mismatch, because the lines below index up to element 7.
  ASSERT_EQ(r.Checks.size(), 8u);
  const char* names[] = {"Docker", "Docker Compose", "Go",   "Node.js",
                         "npm",    "Python",         "Java", "Maven"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.Checks[i].Name, names[i]);
  EXPECT_FALSE(r.Checks[0].Available);
  // The bracketed hint is added to the plain exit error because the output shows a client that
  // answered and an engine that did not.
  EXPECT_EQ(r.Checks[0].Error, "exit status 1 (engine not running)");
  EXPECT_TRUE(r.Checks[1].Available);

  const std::string text = FormatReport(r);
  // The architecture depends on the machine, so it is taken from the report rather than written
  // out.
  EXPECT_TRUE(text.starts_with("Environment:\n  OS:           linux\n  Architecture: " +
                               r.Architecture + "\n  Shell:        sh\n\nTools:\n"))
      << text;
  // Each label with its colon is padded to 17 columns, 7 plus 10 for "Docker:" and 15 plus 2 for
  // "Docker Compose:", and yes or no to 5.
  EXPECT_NE(text.find("\n  Docker:          no   exit status 1 (engine not running)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  Docker Compose:  yes  Docker Compose version v2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  Maven:           no   \"mvn\": executable file not found in PATH\n"),
            std::string::npos)
      << text;

  setenv("COMSPEC", "/bin/bash", 1);
  EXPECT_EQ(defaultShell(), "/bin/bash");
  // An empty COMSPEC counts as unset and falls back to sh.
  setenv("COMSPEC", "", 1);
  EXPECT_EQ(defaultShell(), "sh");
}

TEST_F(DoctorTest, DockerEngineDownOnlyWhenTheClientAnswered) {
  struct Case {
    const char* name;
    std::string out, err;
    bool down;
  } cases[] = {
      {"daemon message", "", "Cannot connect to the Docker daemon at unix:///x.sock.", true},
      {"daemon question", "", "error during connect: Is the docker daemon running?", true},
      {"client part printed", "Client:\n Version: 24.0.7\n", "some other failure", true},
      {"permission denied", "Client:\n Version: 24.0.7\n",
       "permission denied while trying to connect to the Docker daemon socket", false},
      {"unrelated failure", "", "docker: unknown command", false},
      {"nothing printed", "", "", false},
  };
  // The permission row prints a client part too, yet expects false: a refused socket does not mean
  // that the engine is down, so that message outweighs the client text.
  for (const Case& c : cases) EXPECT_EQ(dockerEngineDown(c.out, c.err), c.down) << c.name;

  // A docker that fails without having printed its client part keeps the plain exit error.
  tool("docker", "echo 'unknown flag' >&2; exit 125");
  EXPECT_EQ(dockerCheck().Error, "exit status 125");
  tool("docker", "echo 'Client:'; echo 'Server: Docker Engine'");
  const Check ok = dockerCheck();
  EXPECT_TRUE(ok.Available);
  EXPECT_EQ(ok.Version, "Client:");
}

TEST(DoctorTextTest, FirstLine) {
  // The carriage return of a CRLF line end is dropped along with the line feed.
  EXPECT_EQ(firstLine("a\r\nb"), "a");
  EXPECT_EQ(firstLine("a\nb"), "a");
  EXPECT_EQ(firstLine("abc"), "abc");
  EXPECT_EQ(firstLine(""), "");
}

}  // namespace
}  // namespace vrk::setup
