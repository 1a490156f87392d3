/*
 * Runs the module natively in this process and serves its PEI calls through a table of plain
 * functions. Those functions get no engine argument, so they find theirs through the file-wide
 * current pointer, which Attach and RunEntryPoint set. They forward to the PEI core and translate
 * between host pointers and simulated physical addresses where needed. Notifications go the other
 * way: the core calls dispatchNotify, which calls the module's function. Attach must come before
 * RunEntryPoint, because it supplies the platform and core that a run uses.
 */
#include "sim/HostEngine.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "module/EntryPoint.h"
#include "sim/PeiCore.h"

namespace sim {

namespace {
HostEngine* current = nullptr;

HostEngine& Current() {
    if (current == nullptr) {
        throw std::logic_error("no host engine is attached");
    }
    return *current;
}

// Physical address 0 stands for "no pointer" here and in PointerToPhysical, so null survives the
// translation in both directions.
void* HostPointer(uint64_t physical) {
    return physical == 0 ? nullptr : Current().platform->RamPointer(physical);
}

EFI_STATUS EFIAPI ThunkInstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* list) {
    HostEngine& e = Current();
    // The core pulls the list one entry at a time through this callback, since the list's length
    // is not known here. False means there is no usable entry: a null list or a descriptor without
    // a GUID.
    return e.core->InstallPpiList(
        [&](uint32_t n, DescriptorView& out) {
            if (list == nullptr) {
                return false;
            }
            const EFI_PEI_PPI_DESCRIPTOR& d = list[n];
            if (d.Guid == nullptr) {
                return false;
            }
            out = {d.Flags, *d.Guid, e.PointerToPhysical(d.Ppi), e.PointerToPhysical(&d)};
            return true;
        },
        "installed by the module");
}

EFI_STATUS EFIAPI ThunkLocatePpi(const EFI_PEI_SERVICES**, const EFI_GUID* guid, uintptr_t instance,
                                 EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
    // The descriptor output is optional, so only the other two pointers are required.
    if (guid == nullptr || ppi == nullptr) {
        return Current().core->NullArgument("LocatePpi", guid ? "the PPI pointer" : "the GUID");
    }
    uint64_t physical = 0, desc = 0;
    const EFI_STATUS s = Current().core->LocatePpi(*guid, uint32_t(instance), &physical, &desc);
    if (s == EFI_SUCCESS) {
        *ppi = HostPointer(physical);
        if (descriptor) {
            *descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(HostPointer(desc));
        }
    }
    return s;
}

EFI_STATUS EFIAPI ThunkNotifyPpi(const EFI_PEI_SERVICES**, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    return Current().core->NotifyPpiList([&](uint32_t n, DescriptorView& out) {
        if (list == nullptr) {
            return false;
        }
        const EFI_PEI_NOTIFY_DESCRIPTOR& d = list[n];
        if (d.Guid == nullptr) {
            return false;
        }
        // The function and the descriptor are passed as raw host pointers, not physical addresses,
        // because dispatchNotify casts them straight back and calls the function.
        out = {d.Flags, *d.Guid, reinterpret_cast<uint64_t>(d.Notify),
               reinterpret_cast<uint64_t>(&d)};
        return true;
    });
}

EFI_STATUS EFIAPI ThunkGetHobList(const EFI_PEI_SERVICES**, void** hobList) {
    if (hobList == nullptr) {
        return Current().core->NullArgument("GetHobList", "the list pointer");
    }
    uint64_t physical = 0;
    // The list pointer is written whatever the status is; if the core leaves the address at 0, the
    // module gets null.
    const EFI_STATUS s = Current().core->GetHobList(&physical);
    *hobList = HostPointer(physical);
    return s;
}

EFI_STATUS EFIAPI ThunkCreateHob(const EFI_PEI_SERVICES**, uint16_t type, uint16_t length,
                                 void** hob) {
    if (hob == nullptr) {
        return Current().core->NullArgument("CreateHob", "the HOB pointer");
    }
    uint64_t physical = 0;
    const EFI_STATUS s = Current().core->CreateHob(type, length, &physical);
    if (s == EFI_SUCCESS) {
        *hob = HostPointer(physical);
    }
    return s;
}

EFI_STATUS EFIAPI ThunkAllocatePages(const EFI_PEI_SERVICES**, EFI_MEMORY_TYPE type,
                                     uintptr_t pages, EFI_PHYSICAL_ADDRESS* memory) {
    if (memory == nullptr) {
        return Current().core->NullArgument("AllocatePages", "the address pointer");
    }
    // The local keeps the caller's variable untouched on failure. The result stays a physical
    // address, as the service's type asks, so there is no translation.
    uint64_t physical = 0;
    const EFI_STATUS s = Current().core->AllocatePages(type, uint32_t(pages), &physical);
    if (s == EFI_SUCCESS) {
        *memory = physical;
    }
    return s;
}

EFI_STATUS EFIAPI ThunkRegisterForShadow(EFI_PEI_FILE_HANDLE fileHandle) {
    return Current().core->RegisterForShadow(reinterpret_cast<uint64_t>(fileHandle));
}

// The address of this byte serves as the module's file handle, which RunEntryPoint passes in.
const uint8_t fileHandleToken = 0;
} // namespace

HostEngine::HostEngine() {
    table_.Hdr.Signature = 0x5652455320494550ull; // "PEI SERV"
    table_.Hdr.HeaderSize = sizeof table_;
    table_.InstallPpi = ThunkInstallPpi;
    table_.LocatePpi = ThunkLocatePpi;
    table_.NotifyPpi = ThunkNotifyPpi;
    table_.GetHobList = ThunkGetHobList;
    table_.CreateHob = ThunkCreateHob;
    table_.AllocatePages = ThunkAllocatePages;
    table_.RegisterForShadow = ThunkRegisterForShadow;
}

HostEngine::~HostEngine() {
    // Another engine may have become current since, and must stay attached.
    if (current == this) {
        current = nullptr;
    }
}

// Finds the RAM region whose host buffer holds the pointer and adds the offset to its base: 0x20
// bytes into a region based at 0x1000 gives 0x1020. A pointer outside the simulated RAM gives 0.
uint64_t HostEngine::PointerToPhysical(const void* pointer) const {
    for (auto& r : platform->ramRegions()) {
        auto* p = static_cast<const uint8_t*>(pointer);
        if (p >= r->bytes.data() && p < r->bytes.data() + r->bytes.size()) {
            return r->base + uint64_t(p - r->bytes.data());
        }
    }
    return 0;
}

void HostEngine::Attach(Platform& p, PeiCore& c) {
    platform = &p;
    core = &c;
    current = this;
    SetActivePlatform(&p);
    // The core keeps the services pointer in the pointer-sized slot below the IDT.
    uint8_t* slot = p.RamPointer(uint64_t(p.cpu.idtBase) - sizeof(void*), sizeof(void*));
    if (slot == nullptr) {
        throw std::logic_error("the IDT base does not lie in RAM");
    }
    // The slot receives a host pointer, so its size is the host's: with 8-byte pointers and an IDT
    // at 0x2000 it starts at 0x1FF8. The IDT base must be set before Attach.
    std::memcpy(slot, &servicesPointer_, sizeof servicesPointer_);
    // The callback captures this engine, so the engine must outlive the core's use of it.
    c.dispatchNotify = [this](const NotifyRecord& n, uint64_t ppi) {
        auto fn = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(n.function);
        RunStats s{"notification"};
        s.startNs = platform->timeNs;
        s.status = fn(const_cast<EFI_PEI_SERVICES**>(servicesPointer_),
                      reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n.descriptor), HostPointer(ppi));
        s.endNs = platform->timeNs;
        // Added only after the function returns, so a notification dispatched from inside another
        // is listed before it.
        stats.push_back(s);
        return s.status;
    };
}

namespace {
// Watches a run from another thread for as long as it lives.
class Watchdog {
  public:
    Watchdog(Platform& p, unsigned seconds) : platform_(p), seconds_(seconds) {
        if (seconds_ != 0) {
            // Started in the body because thread_ is declared before the mutex, condition variable
            // and flag that Watch uses. With 0 seconds there is no thread, and the destructor
            // skips the join.
            thread_ = std::thread([this] { Watch(); });
        }
    }
    ~Watchdog() {
        {
            // Setting the flag under the lock keeps Watch from missing the wake-up between its
            // test and its wait. The lock must be released before the join, because Watch needs it
            // to leave wait_for.
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void Watch() {
        uint64_t seen = platform_.progress.load(std::memory_order_relaxed);
        auto quietSince = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> l(m_);
        // Wakes about every 200 ms to compare the access counter and restarts the quiet period
        // whenever it has moved. A hang is therefore reported at the first poll after the limit,
        // not exactly on it.
        while (!cv_.wait_for(l, std::chrono::milliseconds(200), [this] { return done_; })) {
            const uint64_t now = platform_.progress.load(std::memory_order_relaxed);
            if (now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince >
                       std::chrono::seconds(seconds_)) {
                // The run spins without touching anything, so the trace stands still.
                std::fprintf(stderr,
                             "socsim: the module hangs: no return and no access in %u s of "
                             "host time; %s\n",
                             seconds_, platform_.LastAccesses(3).c_str());
                std::fflush(stderr);
                // The hung call cannot be unwound from this thread, so the process ends without
                // running destructors or exit handlers.
                std::_Exit(1);
            }
        }
    }
    Platform& platform_;
    unsigned seconds_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};
} // namespace

EFI_STATUS HostEngine::RunEntryPoint() {
    current = this;
    SetActivePlatform(platform);
    Watchdog watchdog(*platform, quietSeconds);
    // The label is chosen before the call, because the run itself may change the shadow state.
    RunStats s{core->shadowed ? "post-memory run" : "pre-memory run"};
    const size_t at = stats.size();
    s.startNs = platform->timeNs;
    s.status = PeimEntryPoint(const_cast<uint8_t*>(&fileHandleToken), servicesPointer_);
    s.endNs = platform->timeNs;
    // A notification dispatched during the run is listed after it.
    stats.insert(stats.begin() + long(at), s);
    return s.status;
}

} // namespace sim
