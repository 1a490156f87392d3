// Booting a platform file for socsim's outputs: the board, the engine that ran the module, and
// the JSON report with the trace, which the pictures, the timeline and the diff read.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/Engine.h"
#include "tools/socsim/ReportView.h"

namespace socsim {

// A platform file that cannot be read or is refused (exit status 2).
class BootInputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct BootSession {
    std::unique_ptr<sim::ConfigDocument> document;
    sim::Board board;
    std::unique_ptr<sim::Engine> engine;
    sim::BootOutcome outcome;
};

// Reads the platform file (the built-in default platform for an empty path), builds the board
// and the engine ("host" or "emulated"; the image is loaded here: `image` names a PE32 file for
// the emulated engine to run in place of the one built with socsim), and runs nothing. Throws
// BootInputError for a bad file, a board that cannot be built or an image that cannot be used.
std::unique_ptr<BootSession> PrepareBoot(const std::string& path, const std::string& engine,
                                         const std::string& image = "");

// Runs a prepared boot. Throws sim::BootError when the run is stopped (a hang, a fault of the
// image).
void RunPreparedBoot(BootSession& session);

// Both: BootInputError before anything ran, sim::BootError when the run is stopped.
std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine,
                                          const std::string& image = "");

// Every recorded access as the JSON report's "trace" member.
nlohmann::json TraceJson(const sim::Trace& trace);

// The JSON report with the trace included.
nlohmann::json FullJsonReport(BootSession& session);

// The JSON report without the trace, and the view of the boot with every access of the trace,
// taken from the trace directly (some 100 000 entries need not pass through JSON).
struct BootReportAndView {
    nlohmann::json report;
    BootView view;
};
BootReportAndView ViewOfBoot(BootSession& session);

} // namespace socsim
