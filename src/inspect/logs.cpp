/*
 * Prints a build's raw log or its list of artifacts, after turning the user's reference into a
 * loaded record; a failed lookup returns before anything reaches the stream.
 */
#include <fmt/format.h>

#include "base/fs.h"
#include "inspect/commands.h"
#include "inspect/references.h"

namespace vrk::inspect {

Status WriteLogs(const store::Store& st, std::string_view ref, std::ostream& out) {
  Result<store::Build> b = resolveBuildReference(st, ref);
  if (!b) return Fail(b.error());
  // No recorded path and a vanished file read the same to the user: there is no log to show.
  auto notFound = [&] { return Fail(fmt::format("log file not found for build {}", b->BuildID)); };
  if (b->LogFilePath.empty()) return notFound();
  Result<std::string> text = ReadFile(b->LogFilePath);
  if (!text) {
    // Only a missing file gets the shared message; other read errors keep their own text.
    if (text.error().kind() == ErrorKind::NotExist) return notFound();
    return Fail(text.error());
  }
  out << *text;
  return Ok();
}

Status WriteArtifacts(const store::Store& st, std::string_view ref, std::ostream& out) {
  Result<store::Build> b = resolveBuildReference(st, ref);
  if (!b) return Fail(b.error());
  // An empty list is an answer and not an error, so the status is still Ok.
  if (b->Artifacts.empty()) {
    out << fmt::format("No artifacts found for build {}.\n", b->BuildID);
    return Ok();
  }
  std::string text = "Artifacts:\n";
  for (const store::Artifact& a : b->Artifacts) {
    text += fmt::format("  {} -> {}\n", a.OriginalPath, a.StoredPath);
  }
  out << text;
  return Ok();
}

}  // namespace vrk::inspect
