// `vrk validate` against good, broken and hostile pipeline files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// Other tests edit this text by position: one drops its first line to change the schema, another
// replaces "name: hello". The schema must stay on the first line and the name must keep its
// spelling, or those tests change meaning.
constexpr const char* kValid =
    "schema: mirvek/v1\n"
    "name: hello\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: greet\n"
    "        steps:\n"
    "          - name: say\n"
    "            run: echo hi\n";

// Text reports of a failed validation start with this on stdout, followed by one "  - " line for
// each problem.
constexpr const char* kFailedHeader = "Pipeline validation failed: mirvek-ci.yaml\n\nErrors:\n";

// Puts a carriage return before each newline. The input must use bare newlines, since "a\r\n"
// would become "a\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(CliValidate, ValidFileText) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kValid);
  // An extra positional argument changes nothing.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"validate"}, {"validate", "other.yaml"}}) {
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    // The report names mirvek-ci.yaml in both cases. The test creates no other.yaml, so an attempt
    // to open it would show up as a failure.
    EXPECT_EQ(r.out, "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"hello\".\n");
    EXPECT_EQ(r.err, "");
  }
  // Validation only reads: it must not create the folder in which runs keep their state.
  EXPECT_FALSE(std::filesystem::exists(box.path(".mirvek-ci")));
}

TEST(CliValidate, ValidFileJson) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kValid);
  const RunResult r = box.run({"validate", "--json"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // Compared as text rather than parsed, which also fixes the member order, the indentation and
  // the final newline.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"valid\": true,\n"
            "  \"pipelineFile\": \"mirvek-ci.yaml\",\n"
            "  \"pipeline\": \"hello\",\n"
            "  \"errors\": [],\n"
            "  \"warnings\": []\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

// The text form reports a failure on both streams, as a list on stdout and an "Error:" line on
// stderr. The JSON form leaves stderr empty and signals the failure by its status.
TEST(CliValidate, MissingFile) {
  Sandbox box;
  const RunResult text = box.run({"validate"});
  EXPECT_EQ(text.status, 1) << Describe(text);
  EXPECT_EQ(text.out, std::string(kFailedHeader) + "  - mirvek-ci.yaml does not exist\n");
  EXPECT_EQ(text.err, "Error: validation failed: mirvek-ci.yaml does not exist\n");

  // One dash is accepted as well as two.
  const RunResult json = box.run({"validate", "-json"});
  EXPECT_EQ(json.status, 1) << Describe(json);
  // The code is derived from the message: the full stop is dropped, the hyphen stays and spaces
  // become underscores, so "mirvek-ci.yaml does not exist" turns into
  // "mirvek-ciyaml_does_not_exist". Changing a message therefore changes its code too.
  EXPECT_EQ(json.out,
            "{\n"
            "  \"valid\": false,\n"
            "  \"pipelineFile\": \"mirvek-ci.yaml\",\n"
            "  \"pipeline\": \"\",\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"path\": \"\",\n"
            "      \"message\": \"mirvek-ci.yaml does not exist\",\n"
            "      \"code\": \"mirvek-ciyaml_does_not_exist\"\n"
            "    }\n"
            "  ],\n"
            "  \"warnings\": []\n"
            "}\n");
  EXPECT_EQ(json.err, "") << "the JSON document is the whole report";
  EXPECT_FALSE(std::filesystem::exists(box.path(".mirvek-ci")));
}

TEST(CliValidate, FlagErrorIsTheParserMessage) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kValid);
  // The file is valid, so the failure can only come from the flag. The message shows the flag with
  // one dash although two were given.
  const RunResult r = box.run({"validate", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: flag provided but not defined: -bogus\n");
}

TEST(CliValidate, UnsupportedSchema) {
  Sandbox box;
  // The first newline is at index 17, so the pointer moves 18 characters on, to "name: hello". The
  // inner parentheses are needed to advance the pointer before the text is appended to the new
  // schema line.
  box.write("mirvek-ci.yaml", std::string("schema: v2\n") + (kValid + std::string_view(kValid).find('\n') + 1));
  const RunResult r = box.run({"validate"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.out, std::string(kFailedHeader) + "  - Unsupported pipeline schema \"v2\".\n");
  // A single problem of this kind follows "Error: " directly, without the "validation failed:"
  // that a missing file gets.
  EXPECT_EQ(r.err, "Error: Unsupported pipeline schema \"v2\".\n");

  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  // The pipeline is still named although its schema was refused.
  EXPECT_EQ(doc["pipeline"], "hello");
  ASSERT_EQ(doc["errors"].size(), 1u);
  EXPECT_EQ(doc["errors"][0]["code"], "unsupported_pipeline_schema_v2");
}

TEST(CliValidate, ReaderErrorCarriesItsLine) {
  Sandbox box;
  box.write("mirvek-ci.yaml", "schema: mirvek/v1\n# a comment\nworkers: 3\nname: x\n");
  const RunResult text = box.run({"validate"});
  EXPECT_EQ(text.status, 1) << Describe(text);
  EXPECT_EQ(text.out, std::string(kFailedHeader) +
                          "  - line 3: unsupported or misplaced YAML: workers: 3\n");
  EXPECT_EQ(text.err, "Error: line 3: unsupported or misplaced YAML: workers: 3\n");

  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out,
            "{\n"
            "  \"valid\": false,\n"
            "  \"pipelineFile\": \"mirvek-ci.yaml\",\n"
            "  \"pipeline\": \"x\",\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"line\": 3,\n"
            "      \"column\": 1,\n"
            "      \"path\": \"\",\n"
            "      \"message\": \"line 3: unsupported or misplaced YAML: workers: 3\",\n"
            "      \"code\": \"line_3_unsupported_or_misplaced\"\n"
            "    }\n"
            "  ],\n"
            "  \"warnings\": []\n"
            "}\n");
}

// Three problems: a parameter message (no path), a step message (its context is the path) and
// a second step message.
constexpr const char* kThreeProblems =
    "schema: mirvek/v1\n"
    "name: broken\n"
    "parameters:\n"
    "  - name: 1bad\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: compile\n"
    "        steps:\n"
    "          - name: go\n"
    "            timeout: soon\n"
    "            run: echo go\n"
    "          - name: empty\n"
    "            timeout: 1m\n";

TEST(CliValidate, SeveralValidationProblems) {
  Sandbox box;
  box.write("mirvek-ci.yaml", kThreeProblems);
  const std::string m1 = "parameter \"1bad\": name must match ^[A-Za-z_][A-Za-z0-9_]*$";
  // Path and message are kept apart because the text report joins them with ": " while JSON puts
  // them in separate fields. Indexes start at 0, so step[1] is the second step.
  const std::string p2 = "stage[0] \"build\" job[0] \"compile\" step[0] \"go\"";
  const std::string m2 = "invalid timeout \"soon\"";
  const std::string p3 = "stage[0] \"build\" job[0] \"compile\" step[1] \"empty\"";
  // The step named "empty" has only a timeout, which does not count as an action.
  const std::string m3 =
      "exactly one executable action is required (run, dockerBuild, downloadArtifacts, or cache)";

  const RunResult text = box.run({"validate"});
  EXPECT_EQ(text.status, 1) << Describe(text);
  // Problems come in file order, parameters before stages. One run reports all three instead of
  // stopping at the first.
  EXPECT_EQ(text.out, std::string(kFailedHeader) + "  - " + m1 + "\n  - " + p2 + ": " + m2 +
                          "\n  - " + p3 + ": " + m3 + "\n");
  // With several problems stderr turns into a list under "validation failed:" and repeats the same
  // entries as stdout.
  EXPECT_EQ(text.err, "Error: validation failed:\n  - " + m1 + "\n  - " + p2 + ": " + m2 +
                          "\n  - " + p3 + ": " + m3 + "\n");

  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["valid"], false);
  EXPECT_EQ(doc["pipeline"], "broken");
  ASSERT_EQ(doc["errors"].size(), 3u) << json.out;
  EXPECT_EQ(doc["errors"][0]["path"], "");
  EXPECT_EQ(doc["errors"][0]["message"], m1);
  EXPECT_EQ(doc["errors"][0]["code"], "parameter_1bad_name_must_match");
  EXPECT_EQ(doc["errors"][1]["path"], p2);
  EXPECT_EQ(doc["errors"][1]["message"], m2);
  // The code comes from the message alone. The path is left out, so the same mistake in another
  // step gets the same code.
  EXPECT_EQ(doc["errors"][1]["code"], "invalid_timeout_soon");
  EXPECT_EQ(doc["errors"][2]["path"], p3);
  // These problems are found by context and have no line number, unlike reader errors.
  EXPECT_FALSE(doc["errors"][2].contains("line"));
  EXPECT_TRUE(doc["warnings"].is_array());
  EXPECT_TRUE(doc["warnings"].empty());
}

TEST(CliValidate, JsonNamesTheInvalidPipelineFromItsFirstNameLine) {
  Sandbox box;
  // The first name line counts even when indented (here it is what makes the file invalid).
  box.write("mirvek-ci.yaml", "schema: mirvek/v1\n  name: \"indented\"\nname: top\n");
  const RunResult r = box.run({"validate", "--json"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  auto doc = nlohmann::json::parse(r.out);
  // The indented name wins over the later "top", and its quotes are removed.
  EXPECT_EQ(doc["pipeline"], "indented");
  ASSERT_EQ(doc["errors"].size(), 1u) << r.out;
  EXPECT_EQ(doc["errors"][0]["line"], 2);

  // List items named "- name:" are not name lines: without a top-level name there is none.
  box.write("mirvek-ci.yaml",
            "schema: mirvek/v1\n"
            "stages:\n"
            "  - name: build\n"
            "    jobs:\n"
            "      - name: greet\n"
            "        steps:\n"
            "          - name: say\n"
            "            run: echo hi\n");
  const RunResult unnamed = box.run({"validate", "--json"});
  EXPECT_EQ(unnamed.status, 1) << Describe(unnamed);
  doc = nlohmann::json::parse(unnamed.out);
  // None of "build", "greet" or "say" may be taken for the name of the pipeline.
  EXPECT_EQ(doc["pipeline"], "");
  ASSERT_EQ(doc["errors"].size(), 1u) << unnamed.out;
  EXPECT_EQ(doc["errors"][0]["message"], "pipeline.name is required");
  EXPECT_EQ(doc["errors"][0]["path"], "");
  EXPECT_EQ(doc["errors"][0]["code"], "pipelinename_is_required");
}

TEST(CliValidate, ExampleProjectIsValid) {
  std::ifstream f(SourceDir() + "/examples/hello/mirvek-ci.yaml", std::ios::binary);
  // Stops here if the example cannot be opened. Otherwise an empty file would be validated and the
  // failure would point at the wrong cause.
  ASSERT_TRUE(f) << "examples/hello/mirvek-ci.yaml is missing";
  std::stringstream content;
  content << f.rdbuf();
  Sandbox box;
  // The example is copied into a sandbox, so the command does not run in the source tree.
  box.write("mirvek-ci.yaml", content.str());
  const RunResult r = box.run({"validate"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"hello\".\n");
}

// Whatever the file holds, validate answers quickly with a report and a status, and never crashes.
void expectCleanFailure(const RunResult& r, const std::string& what) {
  // A hang and a crash are checked before the status, so each is reported as what it is.
  EXPECT_FALSE(r.timedOut) << what;
  EXPECT_EQ(r.signal, 0) << what << "\n" << Describe(r);
  EXPECT_EQ(r.status, 1) << what << "\n" << Describe(r);
  // Only the text form prints this header, so results of a --json run must not be passed in.
  EXPECT_TRUE(r.out.starts_with(kFailedHeader)) << what << "\n" << Describe(r);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << what << "\n" << Describe(r);
  EXPECT_TRUE(r.err.ends_with("\n")) << what;
}

TEST(CliValidate, BinaryFile) {
  Sandbox box;
  // The length is given because the data holds null bytes, and without it the string would end at
  // the first one. The literal is split after "\x7f" because the "E" would otherwise be read as
  // another hex digit.
  std::string data("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0", 24);
  // 7919 is odd, so each run of 256 steps produces every byte value once. The 4096 steps give each
  // value 16 times, null bytes and newlines included.
  for (int i = 0; i < 4096; ++i) data += static_cast<char>((i * 7919) % 256);
  box.write("mirvek-ci.yaml", data);
  const RunResult r = box.run({"validate"});
  expectCleanFailure(r, "binary");
  EXPECT_TRUE(r.err.starts_with("Error: line 1: unsupported or misplaced YAML: ")) << Describe(r);

  // The JSON form keeps the document valid JSON whatever bytes the message holds.
  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(json.status, 1);
  // The parser throws on malformed UTF-8, so a successful parse already shows that the output was
  // encoded properly.
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["errors"][0]["line"], 1);
}

TEST(CliValidate, InvalidUtf8) {
  Sandbox box;
  // In a name the bytes are kept and shown escaped.
  std::string named = kValid;
  // 11 is the length of "name: hello". A lone 0xE9 is invalid UTF-8 because it announces two more
  // bytes that do not follow.
  named.replace(named.find("name: hello"), 11, "name: caf\xe9");
  box.write("mirvek-ci.yaml", named);
  const RunResult ok = box.run({"validate"});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  // The report shows the byte as four characters: a backslash, "x", "e" and "9".
  EXPECT_EQ(ok.out, "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"caf\\xe9\".\n");
  const RunResult okJson = box.run({"validate", "--json"});
  EXPECT_EQ(okJson.status, 0);
  // JSON cannot carry the raw byte, so U+FFFD takes its place, encoded as EF BF BD.
  EXPECT_EQ(nlohmann::json::parse(okJson.out)["pipeline"], "caf\xef\xbf\xbd");

  // In a line that means nothing it is a reader error like any other.
  box.write("mirvek-ci.yaml", "schema: mirvek/v1\n\xff\xfe garbage\n");
  const RunResult bad = box.run({"validate"});
  expectCleanFailure(bad, "invalid utf-8");
  EXPECT_TRUE(bad.err.starts_with("Error: line 2: unsupported or misplaced YAML: ")) << Describe(bad);
}

TEST(CliValidate, OverlongLine) {
  Sandbox box;
  box.write("mirvek-ci.yaml", "schema: mirvek/v1\nname: " + std::string(70000, 'a') + "\n");
  const RunResult r = box.run({"validate"});
  expectCleanFailure(r, "70,000-byte line");
  // The message says what is wrong without echoing the line back.
  EXPECT_LT(r.err.size(), 1000u) << r.err.substr(0, 200);
}

TEST(CliValidate, VeryLongFile) {
  std::string text = "schema: mirvek/v1\nname: big\nstages:\n  - name: build\n    jobs:\n";
  // Counts the five heading lines above. It must grow with every line appended, since both loops
  // and the padding rely on it.
  int lines = 5;
  for (int job = 0; lines + 3 <= 200000; ++job) {
    text += "      - name: job" + std::to_string(job) + "\n        steps:\n";
    lines += 2;
    for (int step = 0; step < 50 && lines + 2 <= 200000; ++step) {
      text += "          - name: s" + std::to_string(step) + "\n            run: echo " +
              std::to_string(step) + "\n";
      lines += 2;
    }
  }
  while (lines < 200000) {
    text += "# padding\n";
    ++lines;
  }
  Sandbox box;
  box.write("mirvek-ci.yaml", text);
  // Passes its own limit of 60 seconds, so a reader that slows down badly on long input shows up
  // as a timeout.
  const RunResult r = box.run({"validate"}, std::chrono::seconds(60));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"big\".\n");
}

TEST(CliValidate, CrlfLineEndings) {
  Sandbox box;
  box.write("mirvek-ci.yaml", crlf(kValid));
  const RunResult r = box.run({"validate"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // A carriage return kept as part of the value would show up here inside the quoted name.
  EXPECT_EQ(r.out, "Pipeline validation succeeded: mirvek-ci.yaml is valid for pipeline \"hello\".\n");

  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["pipeline"], "hello");

  // A failing CRLF file still names the pipeline without a trailing carriage return.
  box.write("mirvek-ci.yaml", crlf("name: \"crlf\"\nworkers: 3\n"));
  const RunResult bad = box.run({"validate", "--json"});
  EXPECT_EQ(bad.status, 1);
  const auto doc = nlohmann::json::parse(bad.out);
  EXPECT_EQ(doc["pipeline"], "crlf");
  // The quoted source line must also end without the carriage return.
  EXPECT_EQ(doc["errors"][0]["message"], "line 2: unsupported or misplaced YAML: workers: 3");
}

TEST(CliValidate, DirectoryInPlaceOfTheFile) {
  Sandbox box;
  std::filesystem::create_directories(box.path("mirvek-ci.yaml"));
  const RunResult r = box.run({"validate"});
  expectCleanFailure(r, "directory");
  // The message has to name the file and say that it is a directory. Calling it missing would
  // mislead, since something with that name exists.
  EXPECT_NE(r.err.find("mirvek-ci.yaml"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("directory"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;

  const RunResult json = box.run({"validate", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  const auto doc = nlohmann::json::parse(json.out);
  // Nothing could be read from the file, so there is no name to report.
  EXPECT_EQ(doc["pipeline"], "");
  EXPECT_EQ(doc["errors"].size(), 1u);
}

// Tests run as root, for whom file permissions do not block reading; a symbolic link that points
// at itself is a file that cannot be opened by anyone.
TEST(CliValidate, UnreadableFile) {
  Sandbox box;
  // The relative target is looked up in the link's own folder, so it leads back to the link and
  // opening it fails. That is a different failure from a missing file, and the report must not
  // confuse the two.
  ASSERT_EQ(::symlink("mirvek-ci.yaml", box.path("mirvek-ci.yaml").c_str()), 0);
  const RunResult r = box.run({"validate"});
  expectCleanFailure(r, "symlink loop");
  EXPECT_NE(r.err.find("mirvek-ci.yaml"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;

  // A link to nothing is a missing file.
  std::filesystem::remove(box.path("mirvek-ci.yaml"));
  // The old link had to be removed first because symlink fails when the name is taken. The new
  // target is never created, so opening it fails as it would for an absent file.
  ASSERT_EQ(::symlink("gone.yaml", box.path("mirvek-ci.yaml").c_str()), 0);
  const RunResult dangling = box.run({"validate"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.err, "Error: validation failed: mirvek-ci.yaml does not exist\n");
}

}  // namespace
}  // namespace vrk::e2e
