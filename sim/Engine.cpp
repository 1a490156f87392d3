#include "sim/Engine.h"

#include <cstring>
#include <stdexcept>

#include "sim/PeiCore.h"
#include "sim/Platform.h"

namespace sim {

Engine::~Engine() = default;

void Engine::Attach(Platform& platform, PeiCore& core) {
    platform_ = &platform;
    core_ = &core;
    AttachEngine(platform, core);
    GuestMemory& memory = Memory();
    calls_ = std::make_unique<PeiServiceCalls>(core, memory);

    // The core keeps the services pointer in the pointer-sized slot below the IDT, unless the
    // platform says what the slot holds instead.
    const unsigned bytes = memory.PointerBytes();
    const uint64_t value = core.faults.servicesPointer
                               ? memory.FromPhysical(*core.faults.servicesPointer)
                               : ServicesPointer();
    uint8_t* slot = platform.RamPointer(core.ServicesPointerSlot(bytes), bytes);
    if (slot == nullptr) {
        throw std::logic_error("the IDT base does not lie in RAM");
    }
    std::memcpy(slot, &value, bytes);

    core.dispatchNotify = [this](const NotifyRecord& n, uint64_t ppi) {
        RunStats run{"notification"};
        run.startNs = platform_->timeNs;
        run.status = CallNotification(n.function, n.descriptor, Memory().FromPhysical(ppi), run);
        run.endNs = platform_->timeNs;
        stats.push_back(run);
        return run.status;
    };
}

EFI_STATUS Engine::RunEntryPoint() {
    if (core_ == nullptr) {
        throw std::logic_error("the " + Name() + " engine is not attached");
    }
    RunStats run{core_->shadowed ? "post-memory run" : "pre-memory run"};
    const size_t at = stats.size();
    run.startNs = platform_->timeNs;
    run.status = EnterModule(run);
    run.endNs = platform_->timeNs;
    // A notification dispatched during the run is listed after it.
    stats.insert(stats.begin() + long(at), run);
    return run.status;
}

} // namespace sim
