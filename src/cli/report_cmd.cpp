// vrk report: one build as a readable document, printed or written to a file inside the project.
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "cli/commands.h"
#include "inspect/references.h"
#include "inspect/report.h"
#include "logs/sanitize.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

constexpr const char* kReportUsage =
    "usage: vrk report <build-id|latest|latest-success|latest-failed> [--format text|markdown] "
    "[--out path]";

struct ReportArgs {
  std::string ref;
  std::string format = "text";
  std::string out;
};

}  // namespace

// The flags take the next argument whatever it looks like, so a format or path starting with "-"
// is still a value; "--out=path" is not a form this command reads.
Result<ReportArgs> parseReportArgs(const Args& args) {
  ReportArgs r;
  bool haveRef = false;
  auto usage = [] { return Fail(kReportUsage, ErrorKind::Usage); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--out" || a == "--format") {
      if (i + 1 >= args.size()) return usage();
      (a == "--out" ? r.out : r.format) = args[++i];
    } else if (StartsWith(a, "-") || haveRef) {
      return usage();
    } else {
      r.ref = a;
      haveRef = true;
    }
  }
  if (!haveRef) return usage();
  return r;
}

Status reportCommand(const Args& args, std::ostream& out) {
  Result<ReportArgs> parsed = parseReportArgs(args);
  if (!parsed) return Fail(parsed.error());
  if (parsed->format != "text" && parsed->format != "markdown") {
    return Fail(fmt::format("unsupported report format {}. Supported formats: text, markdown",
                            Quote(parsed->format)));
  }
  const store::Store st = store::New(store::kDefaultRoot);
  Result<store::Build> b = inspect::resolveBuildReference(st, parsed->ref);
  if (!b) return Fail(b.error());
  // Names in the record come from the pipeline file: the report is cleaned like child output, so
  // neither the console nor a report file someone later prints carries an escape sequence.
  const std::string text = logs::Sanitize(inspect::formatBuildReport(st, parsed->format, *b));
  if (parsed->out.empty()) {
    out << text;
    return checkWritten(out);
  }
  Result<std::string> path = inspect::safeReportOutputPath(parsed->out, ".");
  if (!path) return Fail(path.error());
  if (auto made = MakeDirs(DirName(*path)); !made) return made;
  // Replacing by rename also means an existing link at the target is replaced, never followed.
  if (auto written = WriteFileAtomic(*path, text); !written) return written;
  out << "Report written to " << parsed->out << '\n';
  return checkWritten(out);
}

}  // namespace vrk::cli
