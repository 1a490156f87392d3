// The boot as a trace-event file, the JSON format the browser-based performance viewers open:
// a track per run and per device, a slice per run, step and wait, an instant event per
// progress code and per access. A run of one access, and a loop polling one register with
// pauses between its reads, are one slice with their count unless every access is asked for
// (a run of identical accesses, one record of the trace, stays one slice even then).
#pragma once

#include <nlohmann/json.hpp>

#include "tools/socsim/ReportView.h"

namespace socsim {

nlohmann::json TimelineJson(const BootView& view, bool everyAccess = false);

} // namespace socsim
