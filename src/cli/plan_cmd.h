// The console form of the dry-run plan.
#pragma once

#include <ostream>
#include <string>

#include "pipeline/plan_report.h"

namespace vrk::cli {

// The plan report lives beside the pipeline model, so the server builds the same plan.
using pipeline::buildPlanReport;
using pipeline::collectPlanOutputRefs;
using pipeline::planReport;
using pipeline::planReportJson;
using pipeline::printPlanRun;
using pipeline::planSubstitute;
using pipeline::sortedMapKeys;
using pipeline::writePlanReportJson;

// The plan as indented text: header, parameters, environment names, then every stage, job and
// step with what it would do.
void printPlan(std::ostream& out, const planReport& report);

}  // namespace vrk::cli
