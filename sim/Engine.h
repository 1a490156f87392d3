// How the module is run: the seam between the engine-independent platform and PEI core and
// the module's code. The host engine calls the module's functions directly; the emulated
// engine runs the real 32-bit image. What is the same for both is here: the services pointer
// in its slot below the IDT, the PEI services' argument checks and output rules
// (PeiServiceCalls over the engine's guest memory), and the bookkeeping of every run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pi/Types.h"
#include "sim/PeiServices.h"

namespace sim {

class Platform;
class PeiCore;
struct NotifyRecord;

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
    virtual ~Engine();
    virtual std::string Name() const = 0;
    // Prepares the seam: the engine's own set-up, the services pointer below the IDT, the
    // core's notification callback.
    void Attach(Platform& platform, PeiCore& core);
    // Calls the module's entry point once (the core knows which run it is).
    EFI_STATUS RunEntryPoint();
    // The runs so far, in order; a notification dispatched during a run is listed after it.
    std::vector<RunStats> stats;

    // The services as the module's calls reach them; valid once attached.
    PeiServiceCalls& serviceCalls() { return *calls_; }
    GuestMemory& memory() { return Memory(); }

  protected:
    virtual void AttachEngine(Platform& platform, PeiCore& core) = 0;
    virtual GuestMemory& Memory() = 0;
    // The PeiServices pointer (the address of the pointer to the table) as the module holds it.
    virtual uint64_t ServicesPointer() const = 0;
    // Runs the entry point, or a notification function with (PeiServices, descriptor, PPI) in
    // the module's terms; an engine that measures runs fills in its figures.
    virtual EFI_STATUS EnterModule(RunStats& run) = 0;
    virtual EFI_STATUS CallNotification(uint64_t function, uint64_t descriptor, uint64_t ppi,
                                        RunStats& run) = 0;
    Platform* platform_ = nullptr;
    PeiCore* core_ = nullptr;

  private:
    std::unique_ptr<PeiServiceCalls> calls_;
};

} // namespace sim
