// The boot as a trace-event file, the JSON format the browser-based performance viewers open:
// a track per run and per device, a slice per run, step and wait, an instant event per
// progress code and per access.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/socsim/ReportView.h"

namespace socsim {

nlohmann::json TimelineJson(const BootView& view);

} // namespace socsim
