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

// Boots the platform file (the built-in default platform for an empty path) on the engine
// ("host" or "emulated"). Throws BootInputError for a bad file or a board that cannot be built;
// a boot that is stopped (a hang, a fault of the image) returns with its outcome saying so.
std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine);

// The record of the boot (built once; every output is a view of it).
sim::BootRecord RecordOfBoot(BootSession& session);

} // namespace socsim
