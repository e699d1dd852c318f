/*
 * Turns a load error or parse warnings into flat issue records and writes them out as JSON. An
 * error passes through validationIssuesFromError, which gets one text per problem, has
 * splitValidationLine cut off a leading location and has validationIssueFromParts derive the code
 * and line from the rest. Warnings arrive with their own code and skip that route. The name
 * lookups scan raw text, so they work on a definition that does not parse. The functions share no
 * state.
 */
#include "pipeline/validation_issues.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "pipeline/load.h"
#include "pipeline/readfile.h"

namespace vrk::pipeline {

std::vector<validationOutputIssue> validationIssuesFromError(const Error* err) {
  std::vector<validationOutputIssue> issues;
  if (err == nullptr) return issues;

  std::vector<std::string> messages;
  // Only a validation error has its messages listed by validationMessages; the text of other
  // errors is taken apart here. "validation failed:\n- a.b: bad" gives an empty first piece, which
  // is dropped, and then "a.b: bad".
  if (err->Is(ErrorKind::Validation)) {
    messages = pipeline::validationMessages(err);
  } else {
    std::string_view text = err->message();
    if (StartsWith(text, "validation failed:")) text.remove_prefix(std::string_view("validation failed:").size());
    for (const std::string& raw : Split(text, "\n")) {
      std::string_view piece = TrimSpace(raw);
      if (StartsWith(piece, "- ")) piece = TrimSpace(piece.substr(2));
      if (!piece.empty()) messages.emplace_back(piece);
    }
  }
  issues.reserve(messages.size());
  for (const std::string& m : messages) {
    auto [path, message] = splitValidationLine(m);
    issues.push_back(validationIssueFromParts(std::move(path), std::move(message)));
  }
  return issues;
}

std::pair<std::string, std::string> splitValidationLine(std::string_view line) {
  const size_t pos = line.find(": ");
  if (pos != std::string_view::npos && pos > 0) {
    const std::string_view before = line.substr(0, pos);
    if (Contains(before, ".") || Contains(before, "[") || StartsWith(before, "parameters") ||
        StartsWith(before, "stages") || StartsWith(before, "pipeline")) {
      return {std::string(before), std::string(line.substr(pos + 2))};
    }
  }
  return {"", std::string(line)};
}

std::string validationCode(std::string_view message) {
  std::string cleaned;
  cleaned.reserve(message.size());
  for (char c : ToLower(message)) {
    switch (c) {
      case '"': case '\'': case '.': case ',': case ':': case '(': case ')': case '[': case ']':
        continue;
      default:
        cleaned.push_back(c);
    }
  }
  std::vector<std::string> words = Fields(cleaned);
  if (words.size() > 5) words.resize(5);
  return Join(words, "_");
}

namespace {

// The N of a message that starts with "line N:" (any letter case), or 0.
int64_t leadingLineNumber(std::string_view message) {
  // 32 bytes hold "line ", the 19 digits of the largest int64_t and the colon, so a long message
  // need not be lowered whole.
  const std::string lower = ToLower(message.substr(0, std::min<size_t>(message.size(), 32)));
  if (!StartsWith(lower, "line ")) return 0;
  std::string_view rest = std::string_view(lower).substr(5);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits >= rest.size() || rest[digits] != ':') return 0;
  return ParseInt64(rest.substr(0, digits)).value_or(0);
}

void writeIssues(JsonWriter& w, const std::vector<validationOutputIssue>& issues) {
  w.BeginArray();
  for (const validationOutputIssue& i : issues) {
    w.BeginObject();
    if (i.Line != 0) w.Key("line").Int(i.Line);
    if (i.Column != 0) w.Key("column").Int(i.Column);
    w.Key("path").String(i.Path);
    w.Key("message").String(i.Message);
    w.Key("code").String(i.Code);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

validationOutputIssue validationIssueFromParts(std::string path, std::string message) {
  validationOutputIssue issue;
  // Code and line are read before the message is moved into the issue below.
  issue.Code = validationCode(message);
  issue.Line = leadingLineNumber(message);
  if (issue.Line != 0) issue.Column = 1;
  issue.Path = std::move(path);
  issue.Message = std::move(message);
  return issue;
}

std::string pipelineNameFromFile(const std::string& path) {
  // The same guarded read as the load itself: a link to a device must not stall the report.
  Result<std::string> data = pipeline::ReadDefinitionFile(path, path);
  // An unreadable file gives the same empty name as a file without a "name:" line.
  if (!data) return "";
  return pipelineNameFromText(*data);
}

std::string pipelineNameFromText(std::string_view data) {
  for (const std::string& line : Split(data, "\n")) {
    const std::string_view text = TrimSpace(line);
    if (!StartsWith(text, "name:")) continue;
    return std::string(Trim(TrimSpace(text.substr(5)), " \"'"));
  }
  return "";
}

validationOutputIssue validationIssueFromWarning(const Diagnostic& warning) {
  validationOutputIssue issue;
  issue.Message = warning.Message;
  issue.Code = warning.Code;
  return issue;
}

void printParseWarnings(std::ostream& err, const std::vector<Diagnostic>& warnings) {
  for (const Diagnostic& w : warnings) err << "Warning: " << w.Message << '\n';
  if (!warnings.empty()) err.flush();
}

std::string validationOutputJson(const validationOutput& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("valid").Bool(v.Valid);
  w.Key("pipelineFile").String(v.PipelineFile);
  w.Key("pipeline").String(v.Pipeline);
  w.Key("errors");
  writeIssues(w, v.Errors);
  w.Key("warnings");
  writeIssues(w, v.Warnings);
  w.EndObject();
  return w.Take();
}

}  // namespace vrk::pipeline
