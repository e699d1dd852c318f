// Turning bytes or a file into a pipeline: schema detection, the reader, environment files,
// validation and matrix expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Schema detection, then the reader, then the metadata. No validation, environment files or
// matrix expansion.
Result<ParseResult> ParseWithOptions(std::string_view data, const ParseOptions& opts);
// The full load used by every command that works with a pipeline. When `warnings` is given it
// receives the parse warnings as soon as the file has been parsed, also when a later phase fails.
Result<Pipeline> LoadWithOptions(const std::string& path, ParseOptions opts,
                                 std::vector<Diagnostic>* warnings = nullptr);
// LoadWithOptions for a definition already in memory: `path` is the name it is known by (as
// opts.FileName), `baseDir` the folder relative paths (environment files, working folders, build
// contexts) are resolved against.
Result<Pipeline> LoadText(std::string_view data, const std::string& path, std::string baseDir,
                          ParseOptions opts, std::vector<Diagnostic>* warnings = nullptr);
// A folder that never exists, for LoadText of a definition that has no folder: every relative
// path it names is missing, exactly as in an empty folder.
inline constexpr char kNoFolder[] = "/proc/self/.vrk-no-folder";
// Validates an already parsed pipeline against its own BaseDir.
ValidationResult ValidateSpec(const Pipeline* p);

// A list of validation messages that is itself an error (kind Validation, `messages` filled).
Error MakeValidationErrors(std::vector<std::string> messages);
// The messages of a validation error, or a one-element list with any other error's text.
std::vector<std::string> validationMessages(const Error* err);

}  // namespace vrk::pipeline
