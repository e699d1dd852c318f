// The Groovy tokenizer behind the Jenkins reader, and the reader's rules for calls it cannot
// carry over: each case names the text and what must come out of it.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "importer/groovy.h"
#include "importer/import.h"
#include "importer/jenkins.h"

namespace vrk::importer {
namespace {

// The tokens of a text, each written as its kind letter and text: W word, N number, S string,
// P punctuation; a "^" before a token that starts a line.
std::string tokens(std::string_view text) {
  groovy::Lexed lx = groovy::lex(text);
  std::string out;
  for (const groovy::Token& t : lx.tokens) {
    if (!out.empty()) out += ' ';
    if (t.lineStart) out += '^';
    out += "WNSP"[static_cast<int>(t.kind)];
    out += groovy::textOf(text, t);
  }
  return out;
}

TEST(ImporterGroovy, TokensSkipCommentsAndKeepStringsWhole) {
  struct Case {
    std::string_view text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"sh 'a // b' // c", "Wsh S'a // b'"},
           {"a /* { ' */ b", "Wa Wb"},
           {"a /* x\n */ b", "Wa ^Wb"},  // a comment over a line feed still ends the line
           {"#!/usr/bin/env groovy\npipeline {", "^Wpipeline P{"},
           {"x = '''a\n'b'\n''' + y", "Wx P= S'''a\n'b'\n''' P+ Wy"},
           {"\"\"\"a \"quoted\" b\"\"\"", "S\"\"\"a \"quoted\" b\"\"\""},
           {"\"${x.collect { \"}\" }}\" }", "S\"${x.collect { \"}\" }}\" P}"},
           {"'it\\'s' \"\\\"\"", "S'it\\'s' S\"\\\"\""},
           {"a ==~ /(x|y)'/ && b", "Wa P= P= P~ S/(x|y)'/ P& P& Wb"},
           {"a / b / c", "Wa P/ Wb P/ Wc"},  // division, not a slashy string
           {"1.5.x $class", "N1.5 P. Wx W$class"},
       }) {
    EXPECT_EQ(tokens(c.text), c.want) << c.text;
  }
}

TEST(ImporterGroovy, UnbalancedTextIsAProblemAtItsFirstFault) {
  struct Case {
    std::string_view text, problem;
    size_t at;
  };
  for (const Case& c : std::vector<Case>{
           {"a { b", "Unclosed {", 2},
           {"a } b", "Unmatched }", 2},
           {"f( { ) }", "Unclosed {", 3},
           {"sh 'open\nx", "Unclosed string", 3},
           {"x /* open", "Unclosed comment", 2},
           {"ok { 'fine' }", "", groovy::kNone},
       }) {
    groovy::Lexed lx = groovy::lex(c.text);
    EXPECT_EQ(lx.problem, c.problem) << c.text;
    EXPECT_EQ(lx.problemAt, c.at) << c.text;
  }
}

TEST(ImporterGroovy, StringPiecesDecodeEscapesAndSplitInterpolations) {
  struct Case {
    std::string_view literal;
    std::vector<std::string> want;  // "=" before a literal piece, "$" before an expression
  };
  for (const Case& c : std::vector<Case>{
           {"'a\\tb \\'q\\' \\u00e9 ${x}'", {"=a\tb 'q' \xc3\xa9 ${x}"}},
           {"\"a ${env.X} $b.c-d \\$e\"", {"=a ", "$env.X", "= ", "$b.c", "=-d $e"}},
           {"\"${a ? \"}\" : b}!\"", {"$a ? \"}\" : b", "=!"}},
           {"'''one \\\ntwo'''", {"=one two"}},  // a backslash before a line feed joins lines
           {"\"\"\"$x\"\"\"", {"$x"}},
           {"'\\d\\w'", {"=\\d\\w"}},  // an escape Groovy does not know stays as written
           {"x = /a\\/b\\d/", {"=a/b\\d"}},  // slashy: only \\/ is an escape
       }) {
    groovy::Lexed lx = groovy::lex(c.literal);
    ASSERT_FALSE(lx.tokens.empty()) << c.literal;
    ASSERT_EQ(lx.tokens.back().kind, groovy::Kind::String) << c.literal;
    std::vector<std::string> got;
    for (const groovy::Piece& p : groovy::pieces(c.literal, lx.tokens.back())) {
      got.push_back((p.expression ? "$" : "=") + p.text);
    }
    EXPECT_EQ(got, c.want) << c.literal;
  }
}

TEST(ImporterGroovy, ShellTextHelpers) {
  EXPECT_EQ(escapeReferences("a ${X} ${Y}z $Z ${A.b} ${1} ${"), "a $X ${Y#}z $Z ${A.b} ${1} ${");
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"\n    make\n      all\n  ", "make\n  all\n"},
           {"one line", "one line"},
           {"\n\tx\n\n\ty\n", "x\n\ny\n"},
           {"  a\n b\n", " a\nb\n"},
       }) {
    EXPECT_EQ(tidyTripleQuoted(c.in), c.want) << c.in;
  }
}

// Every shell call that cannot be carried over is reported once, with its line and the reason,
// and never becomes a step.
TEST(ImporterGroovy, CallsThatCannotBeCarriedOverAreReported) {
  struct Case {
    std::string_view steps;  // inside stage('A') { steps { ... } }
    std::string_view reason;
  };
  for (const Case& c : std::vector<Case>{
           {"script {\n if (x) { sh 'a' } }", "it runs under Groovy if logic"},
           {"script {\n for (i in l) { sh 'a' } }", "it runs under Groovy for logic"},
           {"script {\n l.each { sh 'a' } }", "it runs inside a Groovy closure that may repeat or skip it"},
           {"script {\n def v = sh(script: 'a', returnStdout: true) }", "its result is used by Groovy code"},
           {"sh(script: 'a', returnStatus: true)", "its output or status is used by Groovy code"},
           {"sh \"a\" + b", "its command is built by Groovy code"},
           {"sh cmd", "its command is built by Groovy code"},
           {"sh \"make ${currentBuild.number}\"", "it uses the Groovy expression ${currentBuild.number}"},
           {"dir(folder) { sh 'a' }", "its folder is computed by Groovy code"},
       }) {
    std::string text = "pipeline {\n  stages {\n    stage('A') { steps {\n" + std::string(c.steps) +
                       "\n} }\n    stage('B') { steps { sh 'b' } }\n  }\n}\n";
    Result r = Analyze(kJenkins, text);
    std::vector<Diagnostic> omitted;
    for (const Diagnostic& d : r.Unsupported) {
      if (d.Code == "jenkins_step_omitted") omitted.push_back(d);
    }
    ASSERT_EQ(omitted.size(), 1u) << c.steps << "\n" << ResultJson(r);
    const Diagnostic& d = omitted[0];
    EXPECT_EQ(d.Message, "Jenkins sh step was omitted: " + std::string(c.reason) + ".");
    size_t sh = c.steps.find("sh");
    EXPECT_EQ(d.SourceLine, 4 + std::count(c.steps.begin(), c.steps.begin() + sh, '\n'));
    EXPECT_EQ(r.Summary.Steps, 1) << c.steps;  // only stage B's step
  }

  // Post conditions: always, success and cleanup run where the steps sit; the others only on an
  // outcome this pipeline cannot express. The pipeline's own post has no stage to hold it.
  Result r = Analyze(kJenkins,
                     "pipeline {\n stages {\n  stage('A') {\n   steps { sh 'a' }\n"
                     "   post {\n    always { sh 'b' }\n    failure { sh 'c' }\n   }\n  }\n }\n"
                     " post { cleanup { sh 'd' } }\n}\n");
  EXPECT_EQ(r.Summary.Steps, 2);
  std::vector<std::string> got;
  for (const Diagnostic& d : r.Unsupported) {
    if (d.Code == "jenkins_step_omitted") got.push_back(std::to_string(d.SourceLine) + " " + d.Message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "7 Jenkins sh step was omitted: it runs only under the post condition failure.",
                     "11 Jenkins sh step was omitted: it is in the pipeline's post section, which "
                     "has no counterpart here.",
                 }));
}

TEST(ImporterGroovy, WrappersAndParametersAreReportedOnce) {
  Result r = Analyze(kJenkins,
                     "pipeline {\n stages {\n  stage('A') { steps {\n"
                     "   retry(3) { sh 'a' }\n   retry(2) { sh \"b ${params.TARGET} ${params.TARGET}\" }\n"
                     "   withEnv(['X=1']) { sh 'c' }\n  } }\n }\n}\n");
  EXPECT_TRUE(r.Valid) << ResultJson(r);
  std::vector<std::string> got;
  for (const auto* list : {&r.Warnings, &r.Unsupported}) {
    for (const Diagnostic& d : *list) got.push_back(d.Code + " " + d.Feature + " " + std::to_string(d.SourceLine));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"jenkins_parameter parameter 0",
                                           "jenkins_wrapper retry 4", "jenkins_wrapper withEnv 6"}));
  EXPECT_NE(r.YAML.find("run: \"b $TARGET $TARGET\""), std::string::npos) << r.YAML;
}

TEST(ImporterGroovy, ScriptedPipelineIsOneErrorOfTheReader) {
  // Comments and strings mentioning a pipeline block do not make a file declarative.
  for (std::string_view text : {"// pipeline {\nnode { sh 'make' }\n",
                                "def s = '''\npipeline {\n'''\nnode { sh 'make' }\n"}) {
    Result r = Analyze(kJenkins, text);
    std::vector<std::string> reader;
    for (const Diagnostic& d : r.Errors) {
      if (d.Code != "native_parse") reader.push_back(d.Code);
    }
    EXPECT_EQ(reader, std::vector<std::string>{"jenkins_scripted"}) << text;
  }
}

}  // namespace
}  // namespace vrk::importer
