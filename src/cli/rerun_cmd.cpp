// `vrk rerun [BUILD] [--failed] [--param key=value]`: runs a finished build again, as `vrk run`
// would, with its parameters (secret ones given again) and its choice of jobs; with --failed only
// the jobs that did not succeed run, and the others are taken over from that build.
#include "base/flags.h"
#include "base/text.h"
#include "cli/params_flags.h"
#include "cli/rerun.h"
#include "inspect/references.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

constexpr const char* kRerunUsage =
    "usage: vrk rerun [build-id|latest|latest-success|latest-failed] [--failed] "
    "[--param key=value]";

}  // namespace

Result<PreparedRerun> prepareRerun(const RunSelection& sel, const pipeline::Pipeline& p,
                                   const pipeline::StringMap& given, std::ostream& err) {
  const store::Store st = store::New(store::kDefaultRoot);
  auto earlier = inspect::resolveBuildReference(st, sel.RerunOf);
  if (!earlier) return Fail(std::move(earlier.error()));
  auto plan = recorder::PlanRerun(*earlier, p, given, sel.FailedOnly);
  if (!plan) return Fail(std::move(plan.error()));
  for (const std::string& name : plan->Dropped) {
    err << "Parameter " << Quote(name) << " of build " << earlier->BuildID
        << " is no longer declared; left out.\n";
  }
  return PreparedRerun{std::move(*earlier), std::move(*plan)};
}

Status rerunCommand(const Args& args, std::ostream& out) {
  FlagSet fs("rerun");
  multiFlag params;
  registerParamFlag(fs, params);
  RunSelection sel;
  fs.Bool("failed", &sel.FailedOnly, "run only the jobs that failed, were cancelled or skipped");
  // The build may come before or after the flags.
  Args rest = args;
  std::string ref = "latest";
  bool named = false;
  if (!rest.empty() && !rest.front().starts_with("-")) {
    ref = rest.front();
    named = true;
    rest.erase(rest.begin());
  }
  if (!fs.Parse(rest)) return Fail(kRerunUsage, ErrorKind::Usage);
  if (fs.Args().size() == 1 && !named) {
    ref = fs.Args()[0];
  } else if (!fs.Args().empty()) {
    return Fail(kRerunUsage, ErrorKind::Usage);
  }
  sel.Params = params.values;
  sel.RerunOf = ref;
  return runWithSignals(sel, out);
}

}  // namespace vrk::cli
