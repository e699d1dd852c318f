// Parsing and loading entry points: schema, metadata, warnings, file handling and the text of a
// validation error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "pipeline/load.h"
#include "unit/temp_tree.h"

namespace vrk::pipeline {
namespace {

namespace fs = std::filesystem;

// A pipeline that names its schema, holds one step and validates without errors or warnings. Its
// layout matters to the tests that edit it: the schema must stay on the first line because one
// test cuts that line off by its length, and the text must end in a line feed because another test
// appends a top-level key.
const char* kValid =
    "schema: mirvek/v1\n"
    "name: demo\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: compile\n"
    "        steps:\n"
    "          - name: make\n"
    "            run: make\n";

using test_support::TempTree;

// Runs the body with the working directory changed, restoring it afterwards.
class ScopedChdir {
 public:
  // The initializer stores the old folder before the body changes it. The working directory
  // belongs to the whole process, so a test that left it changed would alter what relative paths
  // mean for tests run after it.
  explicit ScopedChdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A file with only a name line parses, so the absence of stages is no read error. The missing
// schema is filled in as mirvek/v1, and ImplicitSchema records that the file did not write it.
TEST(Parse, ImplicitSchemaWarns) {
  auto r = ParseWithOptions("name: x\n", ParseOptions{});
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The ASSERT form also leaves the test before a failed result is
  // dereferenced.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Spec.Schema, "mirvek/v1");
  EXPECT_EQ(r->Spec.Source.Dialect, "mirvek");
  EXPECT_EQ(r->Spec.Source.Schema, "mirvek/v1");
  EXPECT_EQ(r->Spec.Source.OriginalFile, "");
  EXPECT_FALSE(r->Spec.Source.Imported);
  EXPECT_TRUE(r->Spec.Source.ImplicitSchema);
  ASSERT_EQ(r->Warnings.size(), 1u);
  // The warning is about a line that is absent, so it has no position and both numbers stay 0.
  EXPECT_EQ(r->Warnings[0].Line, 0);
  EXPECT_EQ(r->Warnings[0].Column, 0);
  EXPECT_EQ(r->Warnings[0].Code, "implicit_schema");
  EXPECT_EQ(r->Warnings[0].Message, "Pipeline uses an implicit schema. Add \"schema: mirvek/v1\".");
}

// Reader warnings follow the schema warning; the load hands them out also when validation fails.
TEST(Load, ParseWarningsReachTheCaller) {
  const std::string text =
      "name: w\n"
      "stages:\n"
      "  - name: build\n"
      "    jobs:\n"
      "      - name: a\n"
      "        steps:\n"
      "          - name: s\n"
      "            run: 'make test'\n"
      "    - name: b\n";
  auto parsed = ParseWithOptions(text, ParseOptions{});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  std::vector<std::string> codes;
  for (const Diagnostic& w : parsed->Warnings) codes.push_back(w.Code);
  // Comparing the whole vector fixes the order as well as the set of codes.
  EXPECT_EQ(codes, (std::vector<std::string>{"implicit_schema", "single_quoted_value",
                                             "list_item_ignored"}));

  TempTree dir;
  std::vector<Diagnostic> warnings;
  auto loaded = LoadWithOptions(dir.write("ok.yaml", text), {}, &warnings);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[2].Message,
            "line 9: list item ignored; check its indentation: \"- name: b\"");

  // Emptied so that the count below comes from the second load alone, even if loading appends to
  // the vector.
  warnings.clear();
  auto invalid = LoadWithOptions(dir.write("bad.yaml", text + "          - name: \n"), {}, &warnings);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(warnings.size(), 3u) << "warnings explain a file that does not validate";
}

TEST(Parse, ExplicitSchemaAndFileName) {
  ParseOptions opts;
  opts.FileName = "ci/mirvek-ci.yaml";
  auto r = ParseWithOptions(kValid, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_FALSE(r->Spec.Source.ImplicitSchema);
  EXPECT_EQ(r->Spec.Source.OriginalFile, "ci/mirvek-ci.yaml");
  EXPECT_EQ(r->Spec.Name, "demo");
  EXPECT_EQ(r->Spec.BaseDir, "");  // parsing alone knows no folder
  EXPECT_EQ(r->Spec.Stages.at(0).Jobs.at(0).Steps.at(0).Run, "make");
}

// With Managed set, PipelineName wins even when it is empty: the second case gives "" and does not
// fall back to the file's "demo". Without Managed, PipelineName is ignored.
TEST(Parse, ManagedNameReplacesFileName) {
  struct Case {
    bool managed;
    std::string pipelineName, want;
  };
  for (const Case& c : std::vector<Case>{{true, "Nightly", "Nightly"},
                                         {true, "", ""},
                                         {false, "Ignored", "demo"}}) {
    ParseOptions opts;
    opts.Managed = c.managed;
    opts.PipelineName = c.pipelineName;
    opts.ProjectID = "p1";
    opts.PipelineID = "x1";
    auto r = ParseWithOptions(kValid, opts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Spec.Name, c.want) << c.managed << " " << c.pipelineName;
  }
}

// Parsing accepts the emptied name and ValidateSpec rejects it, so a caller that only parses does
// not see this error. The message is searched for, not compared by index, which leaves room for
// other errors beside it.
TEST(Parse, ManagedEmptyNameFailsValidation) {
  ParseOptions opts;
  opts.Managed = true;
  auto r = ParseWithOptions(kValid, opts);
  ASSERT_TRUE(r.has_value());
  ValidationResult v = ValidateSpec(&r->Spec);
  EXPECT_FALSE(v.Valid);
  std::vector<std::string> msgs;
  for (const auto& d : v.Errors) msgs.push_back(d.Message);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "pipeline.name is required"), msgs.end());
}

TEST(Parse, Failures) {
  // The schema is checked before the reader sees any line.
  auto a = ParseWithOptions("schema: v2\nbogus\n", {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "Unsupported pipeline schema \"v2\".");
  auto b = ParseWithOptions("schema: mirvek/v1\nbogus\n", {});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "line 2: unsupported or misplaced YAML: bogus");
}

TEST(Load, ReadsParsesAndSetsFolders) {
  TempTree dir;
  std::string path = dir.write("sub/mirvek-ci.yaml", kValid);
  ParseOptions opts;
  // A decoy: loading must overwrite FileName with the path it was given, as the OriginalFile check
  // shows.
  opts.FileName = "something-else.yaml";
  auto r = LoadWithOptions(path, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Source.OriginalFile, path);
  EXPECT_EQ(r->BaseDir, dir.path("sub"));
  EXPECT_EQ(r->Name, "demo");
  // The text sets no maxParallel, so 1 is the default as seen after loading.
  EXPECT_EQ(r->Stages.at(0).MaxParallel, 1);
}

TEST(Load, BareFileNameUsesCurrentFolder) {
  TempTree dir;
  // Drops the first 18 characters, the schema line with its line feed, so the file starts at
  // "name: demo" and has an implicit schema.
  dir.write("mirvek-ci.yaml", std::string(kValid).substr(std::string("schema: mirvek/v1\n").size()));
  // Declared after the tree, so it is destroyed first and the process has left the folder before
  // the tree object goes away.
  ScopedChdir cd(dir.root());
  auto r = LoadWithOptions("mirvek-ci.yaml", {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->BaseDir, ".");
  EXPECT_EQ(r->Source.OriginalFile, "mirvek-ci.yaml");
  EXPECT_TRUE(r->Source.ImplicitSchema);  // loads fine; the warning is not reported
}

// Covers a bare name, a path through an absent folder with quotes and a space in it, and an
// absolute path. The message repeats the path exactly as given, without quoting or escaping, and
// the error keeps the kind NotExist although its text starts with "validation failed".
TEST(Load, MissingFile) {
  TempTree dir;
  ScopedChdir cd(dir.root());
  for (const std::string& path :
       std::vector<std::string>{"mirvek-ci.yaml", "no dir/\"odd\".yaml", dir.path("x.yaml")}) {
    auto r = LoadWithOptions(path, {});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), "validation failed: " + path + " does not exist");
    EXPECT_TRUE(r.error().Is(ErrorKind::NotExist));
  }
}

TEST(Load, OtherReadFailuresPassThrough) {
  TempTree dir;
  // Reading a folder as a file fails with a system-dependent text, so the expected message is
  // taken from ReadFile itself. The load must add nothing to it; the "validation failed" prefix is
  // for the missing file, not for this case.
  auto expected = ReadFile(dir.root());
  ASSERT_FALSE(expected.has_value());
  auto r = LoadWithOptions(dir.root(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), expected.error().message());
  EXPECT_EQ(r.error().message().find("validation failed"), std::string::npos);

  if (::geteuid() != 0) {  // root reads anything
    std::string path = dir.write("locked.yaml", kValid);
    ::chmod(path.c_str(), 0);
    auto locked = LoadWithOptions(path, {});
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message().find("validation failed"), std::string::npos)
        << locked.error().message();
  }
}

TEST(Load, ParseAndValidationFailures) {
  TempTree dir;
  // An unknown top-level key is a read error: it carries its line number and no "validation
  // failed" prefix.
  auto bad = LoadWithOptions(dir.write("a.yaml", "name: x\nworkers: 3\n"), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "line 2: unsupported or misplaced YAML: workers: 3");

  auto schema = LoadWithOptions(dir.write("b.yaml", "schema: v2\n"), {});
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().message(), "Unsupported pipeline schema \"v2\".");

  // Validation errors come back unchanged so callers can list the messages one by one.
  auto invalid = LoadWithOptions(dir.write("c.yaml", "schema: mirvek/v1\nstages:\n"), {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().Is(ErrorKind::Validation));
  // Takes the list out of the error and rebuilds the text from it. Equal texts show that the load
  // added no path or other context around the validation error.
  std::vector<std::string> msgs = validationMessages(&invalid.error());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(invalid.error().message(), MakeValidationErrors(msgs).message());
}

TEST(Load, EnvironmentFileFailureIsAValidationFailure) {
  TempTree dir;
  // The new key starts at column one, which closes the stages block above it. The file it names is
  // not created in the tree.
  std::string text = std::string(kValid) + "envFiles:\n  - missing.env\n";
  auto r = LoadWithOptions(dir.write("mirvek-ci.yaml", text), {});
  ASSERT_FALSE(r.has_value());
  // Finding the prefix at index 0 is a starts-with test; the rest of the text is checked only for
  // the file name.
  EXPECT_EQ(r.error().message().rfind("validation failed: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("missing.env"), std::string::npos) << r.error().message();
}

TEST(Load, ExpandsMatrices) {
  TempTree dir;
  std::string text =
      "schema: mirvek/v1\n"
      "name: m\n"
      "stages:\n"
      "  - name: s\n"
      "    jobs:\n"
      "      - name: j\n"
      "        strategy:\n"
      "          matrix:\n"
      "            a:\n"
      "              os: \"x\"\n"
      "            b:\n"
      "              os: \"y\"\n"
      "        steps:\n"
      "          - name: st\n"
      "            run: echo\n";
  auto r = LoadWithOptions(dir.write("mirvek-ci.yaml", text), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& jobs = r->Stages.at(0).Jobs;
  ASSERT_EQ(jobs.size(), 2u);
  // Loading already expands the matrix: the single job "j" becomes two, in file order, and the
  // expanded job no longer carries a strategy.
  EXPECT_EQ(jobs[0].Name, "j[a]");
  EXPECT_EQ(jobs[1].Name, "j[b]");
  EXPECT_FALSE(jobs[0].Strategy.has_value());
}

// The text has three shapes: no messages give the bare phrase, one message follows it on the same
// line, and three go on indented lines of their own. The messages field keeps the separate strings
// whatever the shape.
TEST(ValidationErrorsText, Forms) {
  Error none = MakeValidationErrors({});
  EXPECT_EQ(none.message(), "validation failed");
  EXPECT_EQ(none.kind(), ErrorKind::Validation);
  EXPECT_EQ(MakeValidationErrors({"a is bad"}).message(), "validation failed: a is bad");
  Error three = MakeValidationErrors({"one", "two", "three"});
  EXPECT_EQ(three.message(), "validation failed:\n  - one\n  - two\n  - three");
  EXPECT_EQ(three.messages, (std::vector<std::string>{"one", "two", "three"}));
}

// Context wrapped around a validation error does not hide its list. A plain error yields its own
// text as the one entry, while a validation error without messages yields an empty list, not the
// phrase "validation failed".
TEST(ValidationErrorsText, Messages) {
  EXPECT_TRUE(validationMessages(nullptr).empty());
  Error v = MakeValidationErrors({"x", "y"});
  EXPECT_EQ(validationMessages(&v), (std::vector<std::string>{"x", "y"}));
  Error wrapped = Error::WithContext("load", v);
  EXPECT_EQ(validationMessages(&wrapped), (std::vector<std::string>{"x", "y"}));
  Error plain("disk on fire");
  EXPECT_EQ(validationMessages(&plain), (std::vector<std::string>{"disk on fire"}));
  Error empty = MakeValidationErrors({});
  EXPECT_TRUE(validationMessages(&empty).empty());
}

TEST(ValidateSpecResult, Forms) {
  // A null spec gives an ordinary invalid result with its own code, so callers can tell it from
  // the "validation_error" entries checked below.
  ValidationResult none = ValidateSpec(nullptr);
  EXPECT_FALSE(none.Valid);
  ASSERT_EQ(none.Errors.size(), 1u);
  EXPECT_EQ(none.Errors[0].Code, "invalid_pipeline");
  EXPECT_EQ(none.Errors[0].Message, "pipeline is required");
  EXPECT_TRUE(none.Warnings.empty());

  auto ok = ParseWithOptions(kValid, {});
  ASSERT_TRUE(ok.has_value());
  ValidationResult good = ValidateSpec(&ok->Spec);
  EXPECT_TRUE(good.Valid);
  EXPECT_TRUE(good.Errors.empty());
  EXPECT_TRUE(good.Warnings.empty());

  // Both the zero limit and the stage without jobs pass the parser. The test does not say how many
  // errors validation reports, only that there is at least one and what form they take.
  auto bad = ParseWithOptions("name: x\nstages:\n  - name: s\n    maxParallel: 0\n", {});
  ASSERT_TRUE(bad.has_value());
  ValidationResult v = ValidateSpec(&bad->Spec);
  EXPECT_FALSE(v.Valid);
  ASSERT_FALSE(v.Errors.empty());
  for (const auto& d : v.Errors) {
    EXPECT_EQ(d.Code, "validation_error");
    EXPECT_EQ(d.Line, 0);
    EXPECT_EQ(d.Column, 0);
    EXPECT_FALSE(d.Message.empty());
  }
}

}  // namespace
}  // namespace vrk::pipeline
