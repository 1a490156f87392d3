// Booting a platform file for socsim's outputs: the board, the engine that ran the module, and
// the record of the boot, which the report, the picture, the timeline and the diff read.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "sim/Boot.h"
#include "sim/BootRecord.h"
#include "sim/ConfigFile.h"
#include "sim/Engine.h"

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

// Runs a prepared boot. A boot that is stopped (a hang, a fault of the image) returns with its
// outcome saying so.
void RunPreparedBoot(BootSession& session);

// Both: BootInputError before anything ran.
std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine,
                                          const std::string& image = "");

// The record of the boot (built once; every output is a view of it).
sim::BootRecord RecordOfBoot(BootSession& session);

} // namespace socsim
