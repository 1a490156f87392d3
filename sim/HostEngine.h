// The host engine: the module is linked into this program and called directly; its PEI
// service calls arrive in thunks that forward to the PEI core.
#pragma once

#include <memory>

#include "pi/PeiServices.h"
#include "sim/Engine.h"

namespace sim {

class HostEngine : public Engine {
  public:
    HostEngine();
    ~HostEngine() override;
    std::string Name() const override { return "host"; }

    const EFI_PEI_SERVICES** services() const { return servicesPointer_; }
    // The module runs natively, so a loop that touches nothing cannot be stopped: after this
    // many seconds of host time without any access, a watchdog reports where the run was (the
    // last accesses) on stderr and ends the program with status 1. 0: no watchdog.
    unsigned quietSeconds = 30;

  protected:
    void AttachEngine(Platform& platform, PeiCore& core) override;
    GuestMemory& Memory() override;
    uint64_t ServicesPointer() const override;
    EFI_STATUS EnterModule(RunStats& run) override;
    EFI_STATUS CallNotification(uint64_t function, uint64_t descriptor, uint64_t ppi,
                                RunStats& run) override;

  private:
    EFI_PEI_SERVICES table_{};
    const EFI_PEI_SERVICES* tablePointer_ = &table_;
    const EFI_PEI_SERVICES** servicesPointer_ = &tablePointer_;
    std::unique_ptr<GuestMemory> memory_;
};

} // namespace sim
