// The console form of the dry-run plan.
#pragma once

#include <ostream>
#include <string>

#include "cli/plan_report.h"

namespace vrk::cli {

// The plan as indented text: header, parameters, environment names, then every stage, job and
// step with what it would do.
void printPlan(std::ostream& out, const planReport& report);
// A step's run script: on the "Run:" line when it is one line, else as an indented block.
void printPlanRun(std::ostream& out, const std::string& script);

}  // namespace vrk::cli
