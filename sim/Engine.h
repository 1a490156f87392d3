// How the module is run: the seam between the engine-independent platform and PEI core and
// the module's code. The host engine calls the module's functions directly; the emulated
// engine runs the real 32-bit image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pi/Types.h"

namespace sim {

class Platform;
class PeiCore;

struct RunStats {
    std::string name;            // "pre-memory run", "post-memory run", "notification"
    uint64_t instructions = 0;   // emulated engine only
    uint64_t peakStackBytes = 0; // emulated engine only
    EFI_STATUS status = 0;
    uint64_t startNs = 0; // virtual time when the run was entered
    uint64_t endNs = 0;   // and when it returned
};

class Engine {
  public:
    virtual ~Engine() = default;
    virtual std::string Name() const = 0;
    // Prepares the seam: services table, the pointer below the IDT, core callbacks.
    virtual void Attach(Platform& platform, PeiCore& core) = 0;
    // Calls the module's entry point once (the core knows which run it is).
    virtual EFI_STATUS RunEntryPoint() = 0;
    std::vector<RunStats> stats;
};

} // namespace sim
