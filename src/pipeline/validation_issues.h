// The validation report: how a load error becomes a list of issues (path, message, machine code
// and, for reader errors, a line), and the JSON document that carries them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

struct validationOutputIssue {
  int64_t Line = 0;     // "line", omitted when 0
  int64_t Column = 0;   // "column", omitted when 0; 1 whenever Line is set
  std::string Path;     // "path": the location prefix split off the message, or empty
  std::string Message;  // "message"
  std::string Code;     // "code"
};

struct validationOutput {
  bool Valid = false;                           // "valid"
  std::string PipelineFile;                     // "pipelineFile"
  std::string Pipeline;                         // "pipeline"
  std::vector<validationOutputIssue> Errors;    // "errors", [] when empty
  std::vector<validationOutputIssue> Warnings;  // "warnings", [] when empty
};

// One issue per validation message of the error (none for no error).
std::vector<validationOutputIssue> validationIssuesFromError(const Error* err);
// Splits "stages[0].jobs[1].run: message" into its location path and the message; lines without
// such a location give an empty path and the whole line.
std::pair<std::string, std::string> splitValidationLine(std::string_view line);
// A machine code made of the first five words of the message: "name is required" ->
// "name_is_required".
std::string validationCode(std::string_view message);
// The issue for a path and message, with Line and Column set for "line N: ..." messages.
validationOutputIssue validationIssueFromParts(std::string path, std::string message);
// The pipeline name as written on the first "name:" line of the file, or empty. Used when the
// file does not load, so a report can still name the pipeline.
std::string pipelineNameFromFile(const std::string& path);
// The same for a text: the first line whose trimmed text starts with "name:", at any indentation,
// with the rest trimmed of white space, then of spaces and quotes at both ends; empty without one.
std::string pipelineNameFromText(std::string_view text);

// A parse warning as an issue: its message and code, no path and no line.
validationOutputIssue validationIssueFromWarning(const Diagnostic& warning);
// One "Warning: <message>" line per parse warning, in order (nothing for none).
void printParseWarnings(std::ostream& err, const std::vector<Diagnostic>& warnings);

// The document as JSON with two-space indentation, no final line feed.
std::string validationOutputJson(const validationOutput& v);

}  // namespace vrk::pipeline
