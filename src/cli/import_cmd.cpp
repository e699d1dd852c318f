// vrk import: converts a GitHub Actions, Azure Pipelines or Jenkins definition into our own
// pipeline file and prints an account of what was converted and what needs review.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "cli/commands.h"
#include "importer/import.h"
#include "importer/azure.h"

namespace vrk::cli {

namespace {

constexpr const char* kImportUsage =
    "usage: vrk import <file> [--from github|azure|jenkins] [--json] "
    "[--output FILE] [--force]";

// One byte past the importer's size limit is enough for it to refuse the file, so a huge file is
// never read whole.
constexpr size_t kReadCap = 2097152 + 1;

struct importArgs {
  std::string file;
  std::string from;
  std::string output;
  bool json = false;
  bool force = false;
};

// Flags may stand before or after the file name.
Result<importArgs> parseImportArgs(const Args& args) {
  importArgs a;
  bool haveFile = false;
  Args rest = args;
  while (true) {
    FlagSet fs("import");
    fs.String("from", &a.from, "source system: github (github-actions), azure (azure-devops) or jenkins");
    fs.Bool("json", &a.json, "print the import result as JSON");
    fs.String("output", &a.output, "write the generated pipeline to this file");
    fs.Bool("force", &a.force, "replace an existing output file");
    if (!fs.Parse(rest)) return Fail(kImportUsage, ErrorKind::Usage);
    if (fs.Args().empty()) break;
    if (haveFile) return Fail(kImportUsage, ErrorKind::Usage);
    a.file = fs.Args().front();
    haveFile = true;
    rest.assign(fs.Args().begin() + 1, fs.Args().end());
  }
  if (!haveFile || a.file.empty()) return Fail(kImportUsage, ErrorKind::Usage);
  if (a.from == "github") a.from = importer::kGitHubActions;
  if (a.from == "azure") a.from = importer::kAzureDevOps;
  if (!a.from.empty() && a.from != importer::kGitHubActions &&
      a.from != importer::kAzureDevOps && a.from != importer::kJenkins) {
    return Fail(kImportUsage, ErrorKind::Usage);
  }
  return a;
}

Result<std::string> readCapped(const std::string& path) {
  if (IsDir(path)) return Fail("read " + path + ": is a directory");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Fail("open " + path + ": " + ErrnoText(err),
                err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
  }
  std::string data;
  data.resize(kReadCap);
  size_t got = 0;
  while (got < kReadCap) {
    ssize_t n = ::read(fd, data.data() + got, kReadCap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

bool hasTopLevelKey(const std::vector<std::string_view>& lines, std::string_view key) {
  for (std::string_view line : lines) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    importer::KeyValue e = importer::kv(line);
    if (e.isKey && e.key == key) return true;
  }
  return false;
}

bool hasStageItem(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    std::string_view t = TrimSpace(line);
    if (StartsWith(t, "-") && StartsWith(TrimSpace(t.substr(1)), "stage:")) return true;
  }
  return false;
}

// The source system a file plainly belongs to, or "" when it cannot be told.
std::string detectSource(const std::string& path, std::string_view text) {
  const std::string base = BaseName(path);
  if (base == "Jenkinsfile") return importer::kJenkins;
  if (base == "azure-pipelines.yml" || base == "azure-pipelines.yaml") return importer::kAzureDevOps;
  if (Contains(path, ".github/workflows/")) return importer::kGitHubActions;
  if (StartsWith(TrimSpace(text), "pipeline {")) return importer::kJenkins;
  std::vector<std::string_view> lines = importer::splitLines(text);
  for (std::string_view& l : lines) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  }
  if (hasTopLevelKey(lines, "trigger") || hasTopLevelKey(lines, "pool") ||
      (hasTopLevelKey(lines, "stages") && hasStageItem(lines))) {
    return importer::kAzureDevOps;
  }
  if (hasTopLevelKey(lines, "on") || hasTopLevelKey(lines, "jobs")) {
    return importer::kGitHubActions;
  }
  return {};
}

// The pipeline name for the written file: a workflow's own top-level name, else the file's base
// name without its extension.
std::string pipelineName(const std::string& source, const std::string& path,
                         std::string_view text) {
  if (source == importer::kGitHubActions) {
    // Keys of the top-level mapping are the only lines at column 0 (block scalar content is
    // always indented), so no second parse of a large file is needed for one value.
    for (std::string_view line : importer::splitLines(text)) {
      if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
      importer::KeyValue e = importer::kv(line);
      if (e.isKey && e.key == "name") {
        std::string_view raw = TrimSpace(line.substr(line.find(':') + 1));
        bool quoted = !raw.empty() && (raw.front() == '"' || raw.front() == '\'');
        std::string value = quoted ? e.value : importer::yamlPlainValue(e.value);
        if (!TrimSpace(value).empty()) return std::string(TrimSpace(value));
        break;
      }
    }
  }
  std::string base = BaseName(path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base.empty() ? std::string("pipeline") : base;
}

// Our own file needs a name line; the importer's text has none, so it goes after the schema line.
std::string withName(const std::string& yaml, const std::string& name) {
  size_t nl = yaml.find('\n');
  if (nl == std::string::npos) return yaml;
  return yaml.substr(0, nl + 1) + "name: " + importer::quote(name) + "\n" + yaml.substr(nl + 1);
}

void writeItems(std::ostream& out, std::string_view label,
                const std::vector<importer::Diagnostic>& items) {
  out << '\n' << label << ": " << items.size() << '\n';
  for (const importer::Diagnostic& d : items) {
    out << "  - ";
    if (d.SourceLine > 0) out << "line " << d.SourceLine << ": ";
    out << d.Code << ": " << d.Message;
    if (!d.SuggestedAction.empty()) out << " Suggested action: " << d.SuggestedAction;
    out << '\n';
  }
}

void writeAccount(std::ostream& out, const std::string& file, const importer::Result& r) {
  out << "Import: " << file << " (" << r.SourceSystem << ")\n";
  out << "Valid: " << (r.Valid ? "yes" : "no") << '\n';
  out << "Stages: " << r.Summary.Stages << '\n';
  out << "Jobs: " << r.Summary.Jobs << '\n';
  out << "Steps: " << r.Summary.Steps << '\n';
  out << "Dependencies: " << r.Summary.Dependencies << '\n';
  out << "Variables: " << r.Summary.Variables << '\n';
  writeItems(out, "Converted", r.Converted);
  writeItems(out, "Warnings", r.Warnings);
  writeItems(out, "Unsupported", r.Unsupported);
  writeItems(out, "Errors", r.Errors);
}

}  // namespace

Status importCommand(const Args& args, std::ostream& out) {
  Result<importArgs> parsed = parseImportArgs(args);
  if (!parsed) return Fail(parsed.error());
  const importArgs& a = *parsed;

  // Refuse before any work, so a mistaken target is never half-replaced or reported on twice.
  if (!a.output.empty() && !a.force && Exists(a.output)) {
    return Fail("output file " + Quote(a.output) + " already exists; use --force to replace it");
  }

  Result<std::string> text = readCapped(a.file);
  if (!text) return Fail(text.error());
  std::string source = a.from.empty() ? detectSource(a.file, *text) : a.from;
  if (source.empty()) return Fail(kImportUsage, ErrorKind::Usage);

  importer::Result r = importer::Analyze(source, *text);
  std::string generated;
  if (!r.YAML.empty()) generated = withName(r.YAML, pipelineName(source, a.file, *text));
  // The JSON carries the very text --output writes, so it validates as it stands.
  r.YAML = generated;

  if (a.json) {
    out << importer::ResultJson(r) << '\n';
  } else {
    writeAccount(out, a.file, r);
  }

  if (!a.output.empty()) {
    if (generated.empty()) {
      if (!a.json) out << "\nNo pipeline was generated; " << a.output << " was not written.\n";
    } else {
      if (auto written = WriteFileAtomic(a.output, generated); !written) {
        return written;
      }
      if (!a.json) out << "\nPipeline written to " << a.output << '\n';
    }
  } else if (!a.json && !generated.empty()) {
    out << "\nGenerated pipeline:\n" << generated;
  }
  if (Status written = checkWritten(out); !written) return written;
  // The account already says what is wrong; only the exit status must still show it.
  if (!r.Valid) return Fail(Error::Quiet(Error("import result is not valid")));
  return Ok();
}

}  // namespace vrk::cli
