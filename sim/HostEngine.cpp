/*
 * Runs the module as native code in this process. The constructor fills a PEI services table with
 * thunks; a call from the module lands in one, which finds the engine through a thread-local
 * pointer and passes the arguments as plain addresses to PeiServiceCalls, which reaches the
 * module's memory through HostMemory. Attaching sets that pointer, the active platform and the
 * memory object, so it must come before any run or service call. While the entry point runs, a
 * second thread watches the platform's progress count and ends the process if it stands still too
 * long.
 */
#include "sim/HostEngine.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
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
// Per thread: boots may run on several threads at once, each with its own engine.
thread_local HostEngine* current = nullptr;

// A thunk called on a thread where no engine was attached ends here with an exception instead of a
// null dereference.
HostEngine& Current() {
    if (current == nullptr) {
        throw std::logic_error("no host engine is attached");
    }
    return *current;
}

uint64_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Host memory as the module sees it: pointers are host addresses, RAM is the platform's
// buffers. Memory the process cannot reach fails to be read or written rather than faulting,
// so a wild pointer of the module is refused by the service as on the emulated engine.
class HostMemory : public GuestMemory {
  public:
    explicit HostMemory(Platform& p) : platform_(p) {}
    unsigned PointerBytes() const override { return sizeof(void*); }
    bool Read(uint64_t address, void* out, size_t n) override {
        // Null is refused before the system call, so the plain copy below is never tried with it.
        if (address == 0) {
            return false;
        }
        iovec local{out, n}, remote{reinterpret_cast<void*>(address), n};
        // Asking the kernel to copy within this same process turns an unmapped address into an
        // error return instead of a signal. A short count is a failure too.
        const ssize_t done = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (done < 0 && Unprobed()) {
            std::memcpy(out, reinterpret_cast<const void*>(address), n);
            return true;
        }
        return done == ssize_t(n);
    }
    bool Write(uint64_t address, const void* data, size_t n) override {
        if (address == 0) {
            return false;
        }
        iovec local{const_cast<void*>(data), n}, remote{reinterpret_cast<void*>(address), n};
        const ssize_t done = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        if (done < 0 && Unprobed()) {
            std::memcpy(reinterpret_cast<void*>(address), data, n);
            return true;
        }
        return done == ssize_t(n);
    }
    // Probes by reading the bytes and writing the same values back, so the contents stay as they
    // were while read-only memory is still detected. Sizes above the 16-byte buffer are answered
    // with false.
    bool Writable(uint64_t address, size_t n) override {
        uint8_t bytes[16];
        return n <= sizeof bytes && Read(address, bytes, n) && Write(address, bytes, n);
    }
    uint64_t FromPhysical(uint64_t physical) override {
        // Null stays null, even if the platform had RAM at address 0.
        if (physical == 0) {
            return 0;
        }
        if (uint8_t* r = platform_.RamPointer(physical)) {
            return Address(r);
        }
        // Outside RAM (a faulty core's answer): what the bus answers there, in a copy whose
        // stores are lost, as the emulated engine drops them.
        return Address(platform_.BusView(physical, ModulePointerReach));
    }
    // Searches the RAM buffers for the one holding the pointer: 0x20 bytes into a region's buffer
    // gives its base + 0x20. A pointer into no buffer gives 0.
    uint64_t ToPhysical(uint64_t address) override {
        auto* p = reinterpret_cast<const uint8_t*>(address);
        for (auto& r : platform_.ramRegions()) {
            if (p >= r->bytes.data() && p < r->bytes.data() + r->bytes.size()) {
                return r->base + uint64_t(p - r->bytes.data());
            }
        }
        return 0;
    }

  private:
    // Where the system forbids these calls (a sandbox), pointers are trusted as native code
    // trusts them.
    static bool Unprobed() { return errno == ENOSYS || errno == EPERM; }
    Platform& platform_;
};

PeiServiceCalls& Calls() {
    return Current().serviceCalls();
}

// The pattern of all the thunks: the signature is fixed by the table, the services argument is
// dropped, and pointers go on unchecked as numbers, so that PeiServiceCalls can probe them through
// HostMemory.
EFI_STATUS EFIAPI ThunkInstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* list) {
    return Calls().InstallPpi(Address(list));
}

EFI_STATUS EFIAPI ThunkLocatePpi(const EFI_PEI_SERVICES**, const EFI_GUID* guid, uintptr_t instance,
                                 EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
    return Calls().LocatePpi(Address(guid), instance, Address(descriptor), Address(ppi));
}

EFI_STATUS EFIAPI ThunkNotifyPpi(const EFI_PEI_SERVICES**, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    return Calls().NotifyPpi(Address(list));
}

EFI_STATUS EFIAPI ThunkGetHobList(const EFI_PEI_SERVICES**, void** hobList) {
    return Calls().GetHobList(Address(hobList));
}

EFI_STATUS EFIAPI ThunkCreateHob(const EFI_PEI_SERVICES**, uint16_t type, uint16_t length,
                                 void** hob) {
    return Calls().CreateHob(type, length, Address(hob));
}

EFI_STATUS EFIAPI ThunkAllocatePages(const EFI_PEI_SERVICES**, EFI_MEMORY_TYPE type,
                                     uintptr_t pages, EFI_PHYSICAL_ADDRESS* memory) {
    return Calls().AllocatePages(type, pages, Address(memory));
}

// This service gets no services pointer at all, so the engine can only be found through the
// thread-local.
EFI_STATUS EFIAPI ThunkRegisterForShadow(EFI_PEI_FILE_HANDLE fileHandle) {
    return Calls().RegisterForShadow(Address(fileHandle));
}

// Only the address matters: it is the file handle given to the entry point, and the module can
// hand it back to RegisterForShadow.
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
    // Another engine attached later on this thread may own the pointer by now; it must keep it.
    if (current == this) {
        current = nullptr;
    }
}

// Engine::Attach calls Memory() right after this, so the memory object has to exist when it
// returns.
void HostEngine::AttachEngine(Platform& p, PeiCore&) {
    current = this;
    SetActivePlatform(&p);
    memory_ = std::make_unique<HostMemory>(p);
}

GuestMemory& HostEngine::Memory() {
    if (!memory_) {
        throw std::logic_error("the host engine is not attached");
    }
    return *memory_;
}

uint64_t HostEngine::ServicesPointer() const {
    return Address(servicesPointer_);
}

// All three values are already host addresses (Engine converts the PPI's through FromPhysical), so
// casts are enough. The run's figures stay at zero, as nothing is measured here.
EFI_STATUS HostEngine::CallNotification(uint64_t function, uint64_t descriptor, uint64_t ppi,
                                        RunStats&) {
    auto fn = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(function);
    return fn(const_cast<EFI_PEI_SERVICES**>(servicesPointer_),
              reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(descriptor),
              reinterpret_cast<void*>(ppi));
}

namespace {
// Watches a run from another thread for as long as it lives.
class Watchdog {
  public:
    // With 0 seconds no thread starts and the run is unwatched. The thread starts in the body, not
    // the initializer list, because the mutex, condition variable and flag it uses are declared
    // after it.
    Watchdog(Platform& p, unsigned seconds) : platform_(p), seconds_(seconds) {
        if (seconds_ != 0) {
            thread_ = std::thread([this] { Watch(); });
        }
    }
    ~Watchdog() {
        {
            // The flag changes under the lock so that the watcher cannot miss the wake-up between
            // testing it and going to sleep. The inner block frees the lock before join, since the
            // watcher needs it to leave its wait.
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
        // Gives true once the run is over, and false after 200 ms without that, which leads to one
        // sample. A limit of 5 s is thus noticed at the first sample more than 5 s after the last
        // change seen.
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
                // _Exit need not flush streams, so the message is pushed out first. The stuck
                // thread cannot be unwound, which is why the process ends without running
                // destructors.
                std::fflush(stderr);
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

EFI_STATUS HostEngine::EnterModule(RunStats&) {
    // Set again for each run, since another engine may have been attached to this thread since.
    current = this;
    SetActivePlatform(platform_);
    // Lives until the entry point has returned; its destructor then stops and joins the thread,
    // also when an exception leaves the module.
    Watchdog watchdog(*platform_, quietSeconds);
    return PeimEntryPoint(const_cast<uint8_t*>(&fileHandleToken), servicesPointer_);
}

} // namespace sim
