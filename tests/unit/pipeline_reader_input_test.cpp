// Input handling of the pipeline reader: comments and quotes, carriage returns, the line
// length limit, hostile bytes and very large files.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "unit/pipeline_reader_fixture.h"
#include "pipeline/reader.h"

namespace vrk::pipeline {
namespace {

using namespace vrk::pipeline::reader_fixture;

// ---------------------------------------------------------------------------------------------
// Comments, quoting and input handling

TEST(Reader, CommentsAndQuotes) {
  Pipeline p = parseOk(yaml(withStep({"            run: echo \"a#b\" # trailing",
                                      "          - name: two",
                                      "            run: echo it's done # note"})));
  const auto& steps = p.Stages.at(0).Jobs.at(0).Steps;
  EXPECT_EQ(steps.at(0).Run, "echo \"a#b\"");
  EXPECT_EQ(steps.at(1).Run, "echo it's done # note");

  EXPECT_EQ(parseOk("name: 'my pipe'\n").Name, "'my pipe'");
  EXPECT_EQ(parseOk("name: \"my pipe\"\n").Name, "my pipe");
  EXPECT_EQ(parseOk("name: 'x'\n").Name, "x");
  EXPECT_EQ(parseOk("name:\n").Name, "");
  EXPECT_EQ(parseOk("\tname: tabbed\n").Name, "tabbed");  // a tab counts as indentation 0
}

TEST(Reader, CommentLineClosesNothing) {
  Pipeline p = parseOk(yaml({"env:", "# between", "", "  A: 1", "parameters:", "  # note",
                             "  - name: x", "    default: d"}));
  EXPECT_EQ(p.Env.at("A"), "1");
  ASSERT_EQ(p.Parameters.size(), 1u);
  EXPECT_EQ(p.Parameters[0].Default, "d");
}

TEST(Reader, CarriageReturnsAreDropped) {
  Lines lines = withStep({"            run: |", "              echo one", "",
                          "              echo two", "            env:", "              A: \"x\""});
  std::string lf = yaml(lines);
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  Pipeline a = parseOk(lf);
  Pipeline b = parseOk(crlf);
  const Step& sa = a.Stages.at(0).Jobs.at(0).Steps.at(0);
  const Step& sb = b.Stages.at(0).Jobs.at(0).Steps.at(0);
  EXPECT_EQ(sa.Run, "echo one\n\necho two\n");
  EXPECT_EQ(sb.Run, sa.Run);
  EXPECT_EQ(sb.Env, sa.Env);

  // A final carriage return without a line feed is dropped too; one in the middle is kept.
  Pipeline c = parseOk(yaml(withStep({"            run: |"})) + "              tail\r");
  EXPECT_EQ(c.Stages.at(0).Jobs.at(0).Steps.at(0).Run, "tail\n");
  Pipeline d = parseOk(yaml(withStep({"            run: |"})) + "              a\rb\r\r\n");
  EXPECT_EQ(d.Stages.at(0).Jobs.at(0).Steps.at(0).Run, "a\rb\r\n");
}

TEST(Reader, LineLengthLimit) {
  // 65,535 bytes plus the line feed is the longest accepted line.
  std::string atLimit = "# " + std::string(65533, 'a') + "\n";
  ASSERT_EQ(atLimit.size(), 65536u);
  EXPECT_TRUE(parseYAML("name: x\n" + atLimit + "stages:\n").has_value());
  // A last line without a line feed may use all 65,536 bytes.
  EXPECT_TRUE(parseYAML("name: x\n# " + std::string(65534, 'a')).has_value());

  std::string over = "# " + std::string(65534, 'a') + "\n";
  std::string err = parseErr("name: x\n" + over);
  EXPECT_EQ(err.rfind("line 2: ", 0), 0u) << err;
  EXPECT_NE(err.find("too long"), std::string::npos) << err;

  std::string huge = "name: x\n\nenv:\n  A: " + std::string(70000, 'v') + "\n";
  err = parseErr(huge);
  EXPECT_EQ(err.rfind("line 4: line is too long", 0), 0u) << err;
  // Errors on earlier lines still win.
  EXPECT_EQ(parseErr("bogus\n" + huge), "line 1: unsupported or misplaced YAML: bogus");
}

TEST(Reader, BinaryAndInvalidUtf8) {
  std::string bin("\x00\x01\x02" "binary\xff\xfe", 11);
  EXPECT_EQ(parseErr(bin), "line 1: unsupported or misplaced YAML: " + bin);
  EXPECT_EQ(parseOk("name: \xff\xfe\x80\n").Name, "\xff\xfe\x80");
  EXPECT_EQ(parseOk("name: \"\xc3(\"\n").Name, "\xc3(");

  // Random bytes must never crash or hang; any failure is a line-numbered message.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string alphabet = " \n\r\t:-#'\"`|>abcnamesv012";
  for (int round = 0; round < 300; ++round) {
    std::string buf;
    for (int i = 0; i < 400; ++i) {
      buf += round % 2 ? static_cast<char>(byte(rng))
                       : alphabet[static_cast<size_t>(byte(rng)) % alphabet.size()];
    }
    auto r = parseYAML(buf);
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("line ", 0), 0u) << r.error().message();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Size and speed

// Every stage holds the same jobs, so the text is built once per stage from one block.
std::string bigPipeline(int stages, int jobsPerStage, int stepsPerJob) {
  std::string steps;
  for (int k = 0; k < stepsPerJob; ++k) {
    steps += "          - name: step" + std::to_string(k) + "\n";
    steps += "            run: |\n              echo one # not a comment\n              echo two\n";
    steps += "            env:\n              K: 'v'\n";
  }
  std::string jobs;
  for (int j = 0; j < jobsPerStage; ++j) {
    jobs += "      - name: job" + std::to_string(j) + "\n        env:\n          A: \"1\"\n";
    jobs += "        steps:\n" + steps;
  }
  std::string out = "schema: mirvek/v1\nname: big\nstages:\n";
  out.reserve(out.size() + static_cast<size_t>(stages) * (jobs.size() + 32));
  for (int s = 0; s < stages; ++s) {
    out += "  - name: stage" + std::to_string(s) + "\n    jobs:\n";
    out += jobs;
  }
  return out;
}

TEST(Reader, LargeFileIsReadInOnePass) {
  std::string text = bigPipeline(58, 40, 14);  // just over 200,000 lines
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_GT(lines, 200000u);
  // Thread CPU time, so a busy machine does not make the bound flaky.
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto start = cpuNow();
  auto r = parseYAML(text);
  auto elapsed = cpuNow() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Stages.size(), 58u);
  EXPECT_EQ(r->Stages[57].Jobs.size(), 40u);
  EXPECT_EQ(r->Stages[57].Jobs[39].Steps.size(), 14u);
  EXPECT_EQ(r->Stages[57].Jobs[39].Steps[13].Run, "echo one # not a comment\necho two\n");
  // Generous bound even for unoptimised builds; catches anything worse than linear.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  EXPECT_LT(ms, 3000);
  RecordProperty("parse_cpu_ms", static_cast<int>(ms));

  // An error on the very last line is still found and numbered.
  std::string bad = text + "oops\n";
  auto e = parseYAML(bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "line " + std::to_string(lines + 1) + ": unsupported or misplaced YAML: oops");
}

}  // namespace
}  // namespace vrk::pipeline
