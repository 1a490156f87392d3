// The notification's MTRR update in the report: which planner the build has, and how many
// variable MTRRs each planner gives the update.
#pragma once

#include "sim/Boot.h"
#include "sim/MtrrUnit.h"
#include "sim/Report.h"

namespace sim {

// Adds to the MTRR section the planner of the build and, when the notification asks for the
// debug unit's windows to be made uncacheable, both planners' block counts for that request
// from the state before the notification, and the slots in use at the end.
void ReportMtrrPlanners(Board& board, const MtrrUnit& before, const MtrrUnit& after,
                        ReportSection& section);

} // namespace sim
