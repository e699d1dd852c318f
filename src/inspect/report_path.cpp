// Where the report command may write: a path inside the project folder and outside its data
// folder, also once symbolic links that already exist on the way are followed.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "inspect/report.h"
#include "store/store.h"

namespace vrk::inspect {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> refuse(std::string_view path, std::string_view why) {
  return Fail(fmt::format("unsafe output path {}: {}", Quote(path), why));
}

constexpr const char* kEscapes = "path must not escape the project root";

// True when `p` is `root` or lies below it (both absolute and normal).
bool within(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

Result<std::string> safeReportOutputPath(std::string_view path, const std::string& projectDir) {
  if (StartsWith(path, "/")) return refuse(path, "path must be relative to the project root");
  const std::string cleaned = CleanPath(path);
  if (cleaned == "." || cleaned == ".." || StartsWith(cleaned, "../")) return refuse(path, kEscapes);
  const std::string first = cleaned.substr(0, cleaned.find('/'));
  const std::string inData = fmt::format("path must not be inside {}", store::kDefaultRoot);
  if (first == store::kDefaultRoot) return refuse(path, inData);

  // A link already on the way (a folder link, or the file itself) could lead the write elsewhere;
  // judge the place the path really names.
  std::error_code ec;
  fs::path root = fs::canonical(projectDir, ec);
  if (ec) return Fail(fmt::format("resolve {}: {}", projectDir, ec.message()));
  fs::path real = fs::weakly_canonical(root / cleaned, ec);
  if (ec) return Fail(fmt::format("resolve {}: {}", Quote(path), ec.message()));
  if (real == root || !within(real, root)) return refuse(path, kEscapes);
  if (within(real, root / store::kDefaultRoot)) return refuse(path, inData);
  return cleaned;
}

}  // namespace vrk::inspect
