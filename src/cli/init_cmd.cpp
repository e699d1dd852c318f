// `vrk scan` and `vrk init`: look at the project folder, recommend a starter pipeline, write it.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "pipeline/model.h"
#include "setup/gitignore.h"
#include "setup/scan.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

constexpr const char* kScanUsage = "usage: vrk scan [--json]";
constexpr const char* kInitUsage =
    "usage: vrk init [--template basic|go|node|docker|matrix|cache|parameters|artifacts] [--auto] "
    "[--force]";

// "yes (<reason>)" or "no".
std::string printDetectedReason(bool found, const std::string& reason) {
  return found ? "yes (" + reason + ")" : "no";
}

// The tests run in a fixed order and the first match wins, so exactly one line is printed: a
// folder with both go.mod and a Dockerfile is reported as a Go project only.
void printAutoDetection(std::ostream& out, const setup::ScanResult& r) {
  if (r.Go) {
    out << "Detected Go project from go.mod.\n";
  } else if (r.Node) {
    out << "Detected Node.js project from package.json.\n";
  } else if (r.Dockerfile) {
    out << "Detected Docker support from Dockerfile.\n";
  } else {
    out << "No known project files detected; using basic template.\n";
  }
}

void printScanText(std::ostream& out, const setup::ScanResult& r) {
  const std::string tmpl = r.RecommendedTemplate();
  out << "Project scan:\nPath: " << r.Root << "\n\nDetected:\n";
  const std::pair<const char*, std::string> lines[] = {
      {"Go project", printDetectedReason(r.Go, "go.mod found")},
      {"Node.js project", printDetectedReason(r.Node, "package.json found")},
      {"Python project",
       printDetectedReason(r.Python, "pyproject.toml, requirements.txt, or setup.py found")},
      {"Java Maven project", printDetectedReason(r.JavaMaven, "pom.xml found")},
      {"Java Gradle project",
       printDetectedReason(r.JavaGradle, "build.gradle or build.gradle.kts found")},
      {"Dockerfile", printDetectedReason(r.Dockerfile, "Dockerfile found")},
  };
  // Every project type gets its line, found or not, in the order of the array above, so a reader
  // can also see what was looked for and is absent.
  for (const auto& [subject, value] : lines) out << "- " << subject << ": " << value << '\n';
  if (r.ExistingPipeline) out << "\nExisting pipeline: mirvek-ci.yaml found\n";
  if (!r.ArtifactDirs.empty()) {
    out << "Artifact/output directories: " << Join(r.ArtifactDirs, ", ") << '\n';
  }
  out << "\nRecommended template: " << tmpl << '\n';
  // The note is for projects where the Dockerfile sits beside go.mod or package.json. A Dockerfile
  // alone prints no note, and neither does a Go project without one.
  if (r.Dockerfile && (r.Go || r.Node)) {
    out << "Additional note: Dockerfile detected. You can also try `vrk init --template docker`.\n";
  }
  out << "\nSuggested command:\n";
  // A plain `vrk init` stops at an existing pipeline file, so here the suggestion is to validate
  // and run what is there, and the recreate command carries --force.
  if (r.ExistingPipeline) {
    out << "  vrk validate\n  vrk run\n\nTo recreate from template:\n"
        << "  vrk init --template " << tmpl << " --force\n";
  } else {
    out << "  vrk init --template " << tmpl << '\n';
  }
}

// Whether a file exists; a lookup failure other than a missing file is an error.
Result<bool> fileExists(const std::string& path) {
  // stat follows links, so a link whose target is gone counts as missing, while a directory of
  // that name counts as existing.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is not a directory, so the file cannot be there either.
  // Other failures, such as a denied lookup, must not read as "no": initCommand would then go on
  // to write the file without --force.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail("stat " + path + ": " + ErrnoText(errno));
}

// In a git work tree the local data folder (builds, logs, caches) must not end up in commits: the
// project's .gitignore gets a line for it unless it already has one.
Status ignoreDataDirInGit(std::ostream& out) {
  // The error_code overload reports a failed lookup in `ec` instead of throwing. Such a failure is
  // treated like a folder outside git: the step is skipped and the command still succeeds.
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec || !setup::InGitWorkTree(here.string())) return Ok();
  auto added = setup::EnsureDataDirIgnored(".gitignore");
  // The result has three outcomes: an error ends the command, true means the line was just added
  // and is announced, false passes silently.
  if (!added) return Fail(added.error());
  if (*added) out << "Added " << setup::kDataDirIgnoreLine << " to .gitignore\n";
  return Ok();
}

}  // namespace

Status scanCommand(const Args& args, std::ostream& out) {
  FlagSet fs("scan");
  bool json = false;
  fs.Bool("json", &json, "print machine-readable JSON");
  if (!fs.Parse(args) || !fs.Args().empty()) return Fail(kScanUsage, ErrorKind::Usage);
  auto r = setup::Scan(".");
  if (!r) return Fail(r.error());
  if (json) {
    out << setup::MarshalReport(r->ToReport()) << '\n';
  } else {
    printScanText(out, *r);
  }
  return checkWritten(out);
}

// Works in a deliberate order: pick the template, create the data directories, write the pipeline
// file, then the Dockerfile, and report only after those writes succeeded. Each failing step
// returns at once, and files written by earlier steps stay in place.
Status initCommand(const Args& args, std::ostream& out) {
  FlagSet fs("init");
  std::string tmpl = "basic";
  bool autoDetect = false;
  bool force = false;
  fs.String("template", &tmpl, "project template");
  fs.Bool("auto", &autoDetect, "detect and use the recommended template");
  fs.Bool("force", &force, "overwrite existing mirvek-ci.yaml");
  if (!fs.Parse(args) || !fs.Args().empty()) return Fail(kInitUsage, ErrorKind::Usage);

  // Filled only with --auto; the one later use, printAutoDetection, is behind the same flag.
  setup::ScanResult scanned;
  if (autoDetect) {
    auto r = setup::Scan(".");
    if (!r) return Fail(r.error());
    scanned = std::move(*r);
    // --auto wins over --template: with `--template node --auto` the name "node" is replaced by
    // whatever the scan recommends.
    tmpl = scanned.RecommendedTemplate();
  }
  const auto& templates = setup::initTemplates();
  auto found = templates.find(tmpl);
  // Checked before the data directories and files are created, so a mistyped template name is
  // refused without starting the setup.
  if (found == templates.end()) {
    return Fail(fmt::format("unknown template {}. Available templates: {}", Quote(tmpl),
                            Join(setup::templateNames(), ", ")));
  }
  // Runs before the test for an existing pipeline file, because that early return also tells the
  // user the data directories are initialized.
  if (Status ensured = store::New(store::kDefaultRoot).Ensure(); !ensured) return ensured;

  const std::string file = pipeline::kPipelineFileName;
  auto exists = fileExists(file);
  if (!exists) return Fail(exists.error());
  // An existing pipeline file is not an error: it is left as it is, the .gitignore step still
  // runs, and the command returns success. Repeating `vrk init` is therefore harmless to an edited
  // pipeline.
  if (*exists && !force) {
    out << file << " already exists. Use --force to overwrite it.\n"
        << "Initialized .mirvek-ci/ local data directories\n";
    if (Status ignored = ignoreDataDirInGit(out); !ignored) return ignored;
    return checkWritten(out);
  }
  if (Status written = WriteFileAtomic(file, found->second); !written) return written;
  if (tmpl == "docker") {
    auto dockerfile = fileExists("Dockerfile");
    if (!dockerfile) return Fail(dockerfile.error());
    // --force covers the pipeline file only. A Dockerfile already in the folder is kept even then;
    // the one-line starter is written just when none exists.
    if (!*dockerfile) {
      if (Status written = WriteFileAtomic("Dockerfile", "FROM scratch\n"); !written) return written;
    }
  }
  if (autoDetect) printAutoDetection(out, scanned);
  out << "Created " << file << " using template " << Quote(tmpl) << ".\n\n"
      << "Next steps:\n  vrk validate\n  vrk run\n  vrk history\n";
  if (tmpl == "docker") {
    out << "\nDocker template requires Docker Desktop or Docker Engine. Run `vrk doctor` to check "
           "Docker availability.\n";
  }
  out << "Initialized .mirvek-ci/ local data directories\n";
  if (Status ignored = ignoreDataDirInGit(out); !ignored) return ignored;
  return checkWritten(out);
}

}  // namespace vrk::cli
