// Turning bytes or a file into a pipeline. Parsing stops at the reader; loading adds environment
// files, validation and matrix expansion, and returns nothing partial on failure.
#include "pipeline/load.h"

#include "base/fs.h"
#include "base/paths.h"
#include "pipeline/envfiles.h"
#include "pipeline/matrix.h"
#include "pipeline/reader.h"
#include "pipeline/readfile.h"
#include "pipeline/validate.h"

namespace vrk::pipeline {

namespace {

// Messages "a" and "b" give the heading and then "  - a" and "  - b" on lines of their own; a
// single message stays on the heading's line, and an empty list still yields a text.
std::string validationErrorsText(const std::vector<std::string>& messages) {
  if (messages.empty()) return "validation failed";
  if (messages.size() == 1) return "validation failed: " + messages.front();
  std::string text = "validation failed:";
  for (const auto& m : messages) {
    text += "\n  - ";
    text += m;
  }
  return text;
}

}  // namespace

Result<ParseResult> ParseWithOptions(std::string_view data, const ParseOptions& opts) {
  // Schema detection comes first, so a text it refuses never reaches the reader.
  auto schema = detectSchema(data);
  if (!schema) return Fail(std::move(schema.error()));
  std::vector<Diagnostic> readerWarnings;
  auto parsed = parseYAML(data, &readerWarnings);
  if (!parsed) return Fail(std::move(parsed.error()));

  ParseResult result;
  result.Spec = std::move(*parsed);
  Pipeline& p = result.Spec;
  p.Schema = schema->schema;
  // A managed pipeline is known by the name its owner gave it, not by the file's own name line.
  if (opts.Managed) p.Name = opts.PipelineName;
  p.Source.Dialect = "mirvek";
  p.Source.Schema = schema->schema;
  p.Source.OriginalFile = opts.FileName;
  p.Source.Imported = false;
  p.Source.ImplicitSchema = schema->implicit;
  // Goes in ahead of the reader's warnings. Line and column 0 mean that the warning points at no
  // place in the text.
  if (schema->implicit) {
    result.Warnings.push_back(Diagnostic{
        .Line = 0,
        .Column = 0,
        .Code = "implicit_schema",
        .Message = "Pipeline uses an implicit schema. Add \"schema: mirvek/v1\".",
    });
  }
  for (auto& w : readerWarnings) result.Warnings.push_back(std::move(w));
  return result;
}

Result<Pipeline> LoadWithOptions(const std::string& path, ParseOptions opts,
                                 std::vector<Diagnostic>* warnings) {
  auto data = ReadDefinitionFile(path, path);
  if (!data) {
    // Only a file that does not exist is reworded as a validation failure, with the original error
    // wrapped; other read errors pass through as they are.
    if (data.error().Is(ErrorKind::NotExist)) {
      return Fail(Error::Wrap("validation failed: " + path + " does not exist",
                              std::move(data.error())));
    }
    return Fail(std::move(data.error()));
  }

  return LoadText(*data, path, DirName(path), std::move(opts), warnings);
}

Result<Pipeline> LoadText(std::string_view data, const std::string& path, std::string baseDir,
                          ParseOptions opts, std::vector<Diagnostic>* warnings) {
  // Replaces whatever FileName the caller put in the options, so Source.OriginalFile is the given
  // path.
  opts.FileName = path;
  auto parsed = ParseWithOptions(data, opts);
  if (!parsed) return Fail(std::move(parsed.error()));
  // Handed out before anything else can fail: a file that does not validate is often the one
  // whose warnings explain why.
  if (warnings != nullptr) *warnings = std::move(parsed->Warnings);
  Pipeline p = std::move(parsed->Spec);
  p.BaseDir = std::move(baseDir);

  // Has to run before validate, so that the rules see the pipeline with its environment file
  // values filled in.
  if (auto st = LoadEnvFiles(p, p.BaseDir); !st) {
    return Fail(Error::WithContext("validation failed", std::move(st.error())));
  }
  if (auto err = validate(p, p.BaseDir)) return Fail(std::move(*err));
  // Has to come last: validation checks matrix references against the still-folded strategies and
  // refuses oversized matrices before any copies are made.
  ExpandMatrix(p);
  return p;
}

ValidationResult ValidateSpec(const Pipeline* p) {
  ValidationResult result;
  if (p == nullptr) {
    result.Valid = false;
    result.Errors.push_back(Diagnostic{.Code = "invalid_pipeline", .Message = "pipeline is required"});
    return result;
  }
  // Takes the pipeline as it stands: environment files are not read again and no matrix is
  // expanded.
  std::optional<Error> err = validate(*p, p->BaseDir);
  std::vector<std::string> messages = validationMessages(err ? &*err : nullptr);
  result.Valid = messages.empty();
  for (auto& m : messages) {
    result.Errors.push_back(Diagnostic{.Code = "validation_error", .Message = std::move(m)});
  }
  return result;
}

Error MakeValidationErrors(std::vector<std::string> messages) {
  // The text is built before the messages are moved into the error; in the other order it would be
  // made from a moved-from list.
  Error err(validationErrorsText(messages), ErrorKind::Validation);
  err.messages = std::move(messages);
  return err;
}

// Null means there was no error and gives an empty list, which ValidateSpec takes as valid.
std::vector<std::string> validationMessages(const Error* err) {
  if (err == nullptr) return {};
  if (const Error* v = err->Find(ErrorKind::Validation)) return v->messages;
  return {err->message()};
}

}  // namespace vrk::pipeline
