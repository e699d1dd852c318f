// vrk retention and vrk cleanup: report the data folder's contents, and preview or delete old
// builds' files in it.
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/commands.h"
#include "store/retention.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

// Shown with a plain success when the command has no arguments or neither --dry-run nor --confirm,
// and ahead of the error when the flags do not parse or a stray argument is left over. Option
// names and the default status here must match the flags registered in cleanupCommand.
constexpr char kCleanupUsage[] =
    "Usage: vrk cleanup [options]\n"
    "\n"
    "Safely clean local build metadata, logs, snapshots, and artifacts under .mirvek-ci/.\n"
    "Nothing is deleted unless --confirm is provided.\n"
    "\n"
    "Options:\n"
    "  --dry-run             Preview selected builds and files without deleting\n"
    "  --confirm             Delete selected build data\n"
    "  --keep-last N         Keep the newest N builds and select older builds\n"
    "  --older-than Nd       Select builds older than N days, e.g. 30d\n"
    "  --status STATUS       Select success, failed, or all builds (default all)\n";

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Lists the plan's paths without touching them. A folder gets a trailing slash, and a path that
// does not exist is still listed but marked, so the list shows the whole plan.
Status printPreview(const store::CleanupPlan& plan, std::ostream& out) {
  out << "Cleanup preview:\n"
      << "Selected builds: " << plan.Builds.size() << '\n'
      << "Files/folders to delete:\n";
  for (const store::CleanupItem& item : plan.Items) {
    out << "- " << item.Path << (item.IsDir ? "/" : "");
    if (!item.Exists) out << " (missing/skipped)";
    out << '\n';
  }
  out << "\nNo files were deleted. Re-run with --confirm to delete.\n";
  return checkWritten(out);
}

}  // namespace

// The summary is filled completely before the first line is printed, so a store error leaves no
// half report on the output.
Status retentionCommand(std::ostream& out) {
  const store::Store st = store::New(store::kDefaultRoot);
  store::RetentionSummary s;
  if (Status done = store::SummarizeRetention(st, s); !done) return done;
  out << "Retention summary:\n"
      << "Builds: " << s.Builds << '\n'
      << "Success: " << s.Success << '\n'
      << "Failed: " << s.Failed << '\n'
      << "Logs: " << s.Logs << '\n'
      << "Snapshots: " << s.Snapshots << '\n'
      << "Artifact folders: " << s.ArtifactFolders << '\n'
      << "Total size: " << store::formatBytes(s.TotalSize) << '\n'
      << "Oldest build: " << orDash(s.OldestBuild) << '\n'
      << "Newest build: " << orDash(s.NewestBuild) << '\n';
  return checkWritten(out);
}

// Works in three stages: parse and check the flags, turn them into CleanupOptions, then build one
// plan that is either previewed or applied. The checks come before the store is opened, so a bad
// option is refused before any build is selected.
Status cleanupCommand(const Args& args, std::ostream& out) {
  if (args.empty()) {
    out << kCleanupUsage;
    return checkWritten(out);
  }
  FlagSet fs("cleanup");
  bool dryRun = false;
  bool confirm = false;
  // -1 stands for "no limit given", because 0 is a real value that must reach the plan.
  int64_t keepLast = -1;
  std::string olderThan;
  std::string status = "all";
  fs.Bool("dry-run", &dryRun, "preview cleanup");
  fs.Bool("confirm", &confirm, "confirm cleanup");
  fs.Int("keep-last", &keepLast, "keep newest N builds");
  fs.String("older-than", &olderThan, "select builds older than Nd");
  fs.String("status", &status, "success, failed, or all");
  if (Status parsed = fs.Parse(args); !parsed) {
    out << kCleanupUsage;
    return parsed;
  }
  if (!fs.Args().empty()) {
    out << kCleanupUsage;
    return Fail("unexpected cleanup argument " + Quote(fs.Args().front()));
  }
  if (!dryRun && !confirm) {
    // Selecting builds alone never deletes anything; show how to go on.
    out << kCleanupUsage;
    return checkWritten(out);
  }
  // Past this check exactly one of the two flags is set, so the code below tests dryRun alone to
  // choose between preview and deletion.
  if (dryRun && confirm) return Fail("use either --dry-run or --confirm, not both");
  if (keepLast < -1) return Fail("--keep-last must be zero or greater");
  if (status != "all" && status != "success" && status != "failed") {
    return Fail("--status must be success, failed, or all");
  }

  store::CleanupOptions opts;
  opts.DryRun = dryRun;
  opts.Confirm = confirm;
  opts.Status = status;
  if (keepLast >= 0) opts.KeepLast = keepLast;
  // Left unset when the flag is absent, so age then plays no part in the options. "30d" becomes a
  // span of 30 days, and text that ParseDays rejects ends the command here.
  if (!olderThan.empty()) {
    Result<Duration> span = store::ParseDays(olderThan);
    if (!span) return Fail(span.error());
    opts.OlderThan = *span;
  }

  const store::Store st = store::New(store::kDefaultRoot);
  // Preview and deletion share this call, so both work from a plan made by the same rules. A
  // change to the selection belongs in the plan, not in one of the two branches.
  Result<store::CleanupPlan> plan = store::PlanCleanup(st, opts, Now());
  if (!plan) return Fail(plan.error());
  // This return must stay ahead of ApplyCleanup and SweepTempFiles, the steps that delete.
  if (dryRun) return printPreview(*plan, out);

  Result<store::CleanupResult> done = store::ApplyCleanup(st, *plan);
  if (!done) return Fail(done.error());
  // Temporary files of killed runs belong to no build; they go with every confirmed cleanup.
  Result<int64_t> swept = store::SweepTempFiles(st, Now());
  if (!swept) return Fail(swept.error());
  out << "Cleanup completed:\n"
      << "Deleted builds: " << done->DeletedBuilds << '\n'
      << "Deleted files: " << done->DeletedFiles << '\n'
      << "Deleted folders: " << done->DeletedFolders << '\n'
      << "Missing/skipped: " << done->MissingSkipped << '\n';
  // Printed only when the sweep removed something, so the usual report keeps its four counts.
  if (*swept > 0) out << "Deleted temporary files: " << *swept << '\n';
  return checkWritten(out);
}

}  // namespace vrk::cli
