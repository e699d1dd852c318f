/*
 * Loads name=value files into a pipeline and decides which paths count as environment files.
 * LoadEnvFiles takes the listed paths in order, passing each through ValidateEnvFilePath before
 * ReadEnvFile parses it, and stops at the first error. IsEnvFilePath is a separate query that
 * reads no values.
 */
#include "pipeline/envfiles.h"

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "pipeline/pathrules.h"
#include "pipeline/readfile.h"

namespace vrk::pipeline {

namespace {

constexpr size_t kMaxLineBytes = 65536;

}  // namespace

Status LoadEnvFiles(Pipeline& p, const std::string& baseDir) {
  // Values from an earlier load must not survive. If a later file fails, those merged from the
  // files before it remain.
  p.EnvFileValues.clear();
  for (const auto& listed : p.EnvFiles) {
    if (auto err = ValidateEnvFilePath(listed)) return Fail(*err);
    // The path is read in the form the checks above judged: backslashes are separators there.
    std::string disk = JoinPath(baseDir, ReplaceAll(listed, "\\", "/"));
    auto values = ReadEnvFile(disk, listed);
    if (!values) return Fail(values.error());
    // Later files win: A=1 in the first and A=2 in the second leaves A as 2.
    for (auto& [k, v] : *values) p.EnvFileValues[k] = std::move(v);
  }
  return Ok();
}

Result<StringMap> ReadEnvFile(const std::string& diskPath, const std::string& listedPath) {
  auto data = ReadDefinitionFile(diskPath, "env file " + Quote(listedPath));
  if (!data) {
    // Reworded to name the path as listed; the NotExist kind is kept so callers can still tell a
    // missing file from other failures.
    if (data.error().Is(ErrorKind::NotExist)) {
      return Fail(Error("env file " + Quote(listedPath) + " does not exist", ErrorKind::NotExist));
    }
    return Fail(data.error());
  }
  StringMap values;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still parsed; the emptied rest then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The limit counts the line as stored, carriage return included; values never appear in
    // the message, only the file's listed name.
    if (line.size() > kMaxLineBytes) {
      return Fail("env file " + Quote(listedPath) + ": line too long");
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = TrimSpace(line);
    // Only a leading '#' makes a comment: A=1 # x gives the value "1 # x".
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=' and trims only the name, so " A = b=c" stores " b=c" under "A". A
    // repeated name takes its last value.
    values[std::string(TrimSpace(line.substr(0, eq)))] = std::string(line.substr(eq + 1));
  }
  return values;
}

std::optional<Error> ValidateEnvFilePath(std::string_view listed) {
  std::string_view p = TrimSpace(listed);
  if (p.empty()) return Error("env file path is required");
  std::string kind = isUnsafeArtifactPath(p);
  if (kind == "parent") return Error("env file " + Quote(listed) + " cannot escape the project root");
  if (kind == "storage") return Error("env file " + Quote(listed) + " cannot be inside .mirvek-ci");
  if (kind == "absolute") return Error("env file " + Quote(listed) + " must be relative");
  return std::nullopt;
}

bool IsEnvFilePath(std::string_view path, const std::vector<std::string>& envFiles) {
  // Both sides get the same cleaning, so they are compared in one form. The check by name applies
  // even when envFiles is empty.
  std::string cleaned = CleanPipelinePath(path);
  if (isExcludedHashPath(cleaned)) return true;
  for (const auto& listed : envFiles) {
    if (CleanPipelinePath(listed) == cleaned) return true;
  }
  return false;
}

}  // namespace vrk::pipeline
