// The simulated platform: a 32-bit physical address space of RAM regions and device
// regions, I/O ports, PCI configuration space behind PcieEcamBase, the processor, a virtual
// clock and the trace. Engine-independent: an engine (host calls or a CPU emulator) delivers
// the module's accesses here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Cpu.h"
#include "sim/Trace.h"

namespace sim {

class Platform;

// The boot cannot go on: the module hangs, or the image did something a machine would not
// survive. The message says what and where.
class BootError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How far the module may go before it is taken to hang. The bounds come from the module's own
// waits, not from the platform: its longest bounded poll reads one register 0x0FFFFFFF times.
struct RunBounds {
    uint64_t identicalAccesses; // one access repeated more often than this in a row
    uint64_t accessesPerBoot;   // every access of the boot
    // Entries the trace keeps (a run counts once): twenty times a whole boot of the default
    // platform, the bound on a boot's memory.
    uint64_t traceEntries;
};
RunBounds ModuleRunBounds();

// The module reads records through pointers it is given (the shared data record, the parameter
// block); none of its reads reaches further than this past the address.
constexpr uint32_t ModulePointerReach = 0x1000;

// A model that answers memory-mapped accesses in a range it claims.
class MmioDevice {
  public:
    virtual ~MmioDevice() = default;
    // offset is from the start of the claimed range; width is 1, 2 or 4 bytes. The platform
    // cuts a read's answer to the width, so a model may return the whole register shifted.
    virtual uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) = 0;
    virtual void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) = 0;
    // Whether the read just answered, repeated with no other access between, answers the same
    // in every field, whatever the time, and changes nothing but what RepeatedReads counts: the
    // platform then answers the repeats of a poll itself.
    virtual bool ReadRepeats(uint32_t offset, unsigned width) const {
        (void)offset, (void)width;
        return false;
    }
    virtual void RepeatedReads(uint32_t offset, unsigned width, uint64_t reads) {
        (void)offset, (void)width, (void)reads;
    }
};

class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual uint64_t IoRead(uint16_t port, unsigned width, std::string& note) = 0;
    virtual void IoWrite(uint16_t port, unsigned width, uint64_t value, std::string& note) = 0;
    // As for MmioDevice.
    virtual bool ReadRepeats(uint16_t port, unsigned width) const {
        (void)port, (void)width;
        return false;
    }
    virtual void RepeatedReads(uint16_t port, unsigned width, uint64_t reads) {
        (void)port, (void)width, (void)reads;
    }
};

// One PCI function's 4 KiB configuration space. The default behaviour is a plain register
// file with per-byte write masks; models override the registers with side effects.
class PciFunction {
  public:
    PciFunction();
    virtual ~PciFunction() = default;

    // A hidden function reads all ones and ignores writes, except where a model says so.
    virtual bool Visible() const { return true; }
    virtual uint64_t ConfigRead(uint32_t offset, unsigned width, std::string& note);
    virtual void ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note);
    // As for MmioDevice.
    virtual bool ReadRepeats(uint32_t offset, unsigned width) const {
        (void)offset, (void)width;
        return false;
    }
    virtual void RepeatedReads(uint32_t offset, unsigned width, uint64_t reads) {
        (void)offset, (void)width, (void)reads;
    }

    // Direct set-up and inspection (no trace).
    void Set8(uint32_t offset, uint8_t v) { config[offset] = v; }
    void Set16(uint32_t offset, uint16_t v);
    void Set32(uint32_t offset, uint32_t v);
    uint8_t Get8(uint32_t offset) const { return config[offset]; }
    uint16_t Get16(uint32_t offset) const;
    uint32_t Get32(uint32_t offset) const;

    uint8_t config[4096];
    uint8_t writeMask[4096]; // 1 bits are writable; all writable by default
};

struct RamRegion {
    std::string name;
    uint32_t base = 0;
    std::vector<uint8_t> bytes; // engines may map this buffer directly
    uint32_t end() const { return base + uint32_t(bytes.size()); }
};

// A register whose reads change ([[changing_register]]): successive reads take the listed
// values, and a value may take over from a virtual time on or once memory is installed. While
// it answers, the device behind it is not asked; writes reach the device as usual.
struct ChangingRegister {
    bool io = false; // an I/O port; otherwise a memory-mapped (or configuration) address
    uint32_t address = 0;
    unsigned width = 4;
    std::vector<uint64_t> reads;
    bool thenDevice = false; // after the list the device answers again; else the last holds
    std::optional<uint64_t> fromNs;
    uint64_t fromNsValue = 0;
    std::optional<uint64_t> afterMemory;
    size_t next = 0;
    // The value it gives now, if it answers at all; a listed read is used up.
    std::optional<uint64_t> Answer(uint64_t timeNs, bool memoryInstalled);
};

struct AccessCosts {
    uint64_t mmioNs = 100;
    uint64_t ioNs = 1000;
    uint64_t msrNs = 100;
    uint64_t otherNs = 50;
    uint64_t pauseNs = 1000;
};

class Platform {
  public:
    Platform();
    ~Platform();

    Trace trace;
    Cpu cpu;
    AccessCosts costs;
    uint64_t timeNs = 0; // virtual time
    RunBounds bounds = ModuleRunBounds();
    // Accesses so far, for a watchdog on another thread.
    std::atomic<uint64_t> progress{0};
    std::vector<ChangingRegister> changingRegisters;
    bool memoryInstalled = false; // from the end of the pre-memory run on
    // The module's loads and stores of RAM: asked for by the platform file, delivered by an
    // engine that can see them (the emulated one), named by what the address holds.
    bool ramTraceRequested = false;
    bool ramTraced = false;
    std::function<std::string(uint64_t address, unsigned width)> ramLabel;

    // RAM: host buffers with a physical base.
    RamRegion& AddRam(std::string name, uint32_t base, uint32_t size);
    RamRegion* FindRam(uint64_t address, uint64_t length = 1);
    uint8_t* RamPointer(uint64_t address, uint64_t length = 1);
    const std::vector<std::unique_ptr<RamRegion>>& ramRegions() const { return ram_; }

    // Device regions. The platform owns every model handed to AddDevice.
    template <class T> T* AddDevice(std::unique_ptr<T> device) {
        T* raw = device.get();
        owned_.push_back(std::shared_ptr<void>(std::move(device)));
        return raw;
    }
    void MapMmio(std::string name, uint32_t base, uint32_t size, MmioDevice* device);
    void MapIo(std::string name, uint16_t firstPort, uint16_t count, IoDevice* device);
    void MapPci(std::string name, unsigned bus, unsigned device, unsigned function,
                PciFunction* model);
    PciFunction* FindPci(unsigned bus, unsigned device, unsigned function);
    // Memory a device exposes for copies through a pointer (the module copies such buffers).
    void MapDeviceBuffer(uint32_t base, uint8_t* bytes, uint32_t size);
    uint8_t* DeviceBufferPointer(uint64_t address);

    // Accesses from the module: each is recorded in the trace and advances virtual time.
    uint64_t MmioRead(uint32_t address, unsigned width);
    void MmioWrite(uint32_t address, unsigned width, uint64_t value);
    uint64_t IoRead(uint16_t port, unsigned width);
    void IoWrite(uint16_t port, unsigned width, uint64_t value);
    uint64_t ReadMsr(uint32_t index);
    void WriteMsr(uint32_t index, uint64_t value);
    CpuidLeaf Cpuid(uint32_t leaf);
    uint32_t ReadCr(unsigned number);
    void WriteCr(unsigned number, uint32_t value);
    void WriteBackInvalidateCaches();
    bool InterruptsEnabled();
    void SetInterrupts(bool enabled);
    uint32_t ReadIdtBase();
    void Pause();
    // A read that repeats the last access of the trace, of a register whose model said that
    // reading it again answers the same: answered and recorded without asking the model.
    bool RepeatsRead(AccessKind kind, uint32_t address, unsigned width) const {
        return repeat_.valid && repeat_.kind == kind && repeat_.address == address &&
               repeat_.width == width && repeat_.accesses == trace.accesses &&
               repeat_.entries == trace.entries.size();
    }
    uint64_t RepeatRead();
    // Forgets the read that repeats (a model changed behind the module's back).
    void ForgetRepeat() { repeat_.valid = false; }

    // A milestone of the boot or a PEI service call, for the trace and the report.
    void Record(AccessKind kind, std::string what, uint64_t value = 0, uint64_t address = 0);
    void RecordService(ServiceCall call, uint64_t status);
    // A load or store of RAM by the module; it costs no time and counts toward no bound but
    // the trace's memory.
    void RecordRam(bool write, uint64_t address, unsigned width, uint64_t value);

    // Plain memory that lies wholly in RAM reaches it directly; anything else gets what a bus
    // answers: RAM where there is some, all ones elsewhere, in a copy of `length` bytes.
    uint8_t* BusView(uint64_t address, uint32_t length);
    // Where the module was given memory that does not lie (wholly) in RAM.
    struct UnmappedRead {
        uint64_t address;
        uint32_t length;
        uint32_t unmappedBytes;
    };
    const std::vector<UnmappedRead>& unmappedReads() const { return unmapped_; }
    void NoteUnmappedRead(uint64_t address, uint32_t length);
    // Memory the module is given a pointer to (a record another module keeps), with the
    // ModulePointerReach bytes it may read there; noted when it does not lie wholly in RAM.
    void AddPlainMemory(uint64_t address);
    bool InPlainMemory(uint64_t address) const;

    // Untraced access for set-up, inspection and the PEI core (plain memory, no devices
    // with side effects are touched).
    uint32_t PeekMmio32(uint32_t address);
    void PokeMmio32(uint32_t address, uint32_t value);

    // "the last accesses:" and the last n trace entries, one a line, for a hang's message.
    std::string LastAccesses(size_t n) const;

    // Whether a device model or PCI configuration space answers at the address.
    bool DeviceClaims(uint32_t address) const;

    // Name of something (RAM, configuration space, a device) that claims part of a range;
    // empty when the range is free.
    std::string ClaimIn(uint32_t base, uint32_t size) const;
    // The same for device registers only (memory-mapped models).
    std::string DeviceIn(uint32_t base, uint32_t size) const;
    // Name of the model that claims an address, for reports.
    std::string DeviceAt(uint32_t address) const;

  private:
    struct MmioMapping {
        std::string name;
        uint32_t base, size;
        MmioDevice* device;
        InternedString tag; // the name, as the trace holds it
    };
    struct IoMapping {
        std::string name;
        uint16_t first, count;
        IoDevice* device;
        InternedString tag;
    };
    struct PciMapping {
        std::string name;
        PciFunction* model;
        InternedString tag;
    };
    // The last read, while repeating it may skip its model (RepeatsRead).
    struct RepeatableRead {
        bool valid = false;
        AccessKind kind = AccessKind::MmioRead;
        uint32_t address = 0;
        unsigned width = 0;
        uint64_t value = 0;
        uint64_t cost = 0;
        size_t entries = 0;    // the trace right after it
        uint64_t accesses = 0; //
        MmioDevice* mmio = nullptr;
        IoDevice* io = nullptr;
        PciFunction* pci = nullptr;
        uint32_t offset = 0;
    };
    RepeatableRead repeat_;
    // After a read is recorded: whether the next one may repeat it without its model.
    void NoteRepeatable(AccessKind kind, uint32_t address, unsigned width, uint64_t value,
                        uint64_t cost, bool repeats, MmioDevice* mmio, IoDevice* io,
                        PciFunction* pci, uint32_t offset);
    bool ChangingCovers(bool io, uint32_t address, unsigned width) const;
    // Stops the boot when the module runs past a bound.
    void CheckBounds(const TraceEntry& last);
    struct DeviceBuffer {
        uint32_t base, size;
        uint8_t* bytes;
    };
    const MmioMapping* FindMmio(uint32_t address) const;
    // The answer of a changing register that covers the read, shifted to the read's address.
    std::optional<uint64_t> ChangingRead(bool io, uint32_t address, unsigned width,
                                         uint64_t timeNs);
    uint64_t PciAccess(uint32_t address, unsigned width, bool write, uint64_t value, TraceEntry& e,
                       std::string& note, PciFunction** model = nullptr);
    // Records the entry and stops the boot when the module runs past every bound it has.
    void Add(TraceEntry& e);

    std::vector<UnmappedRead> unmapped_;
    std::vector<uint64_t> plainMemory_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> busViews_;

    std::vector<std::unique_ptr<RamRegion>> ram_;
    std::vector<std::shared_ptr<void>> owned_;
    std::vector<MmioMapping> mmio_;
    std::vector<IoMapping> io_;
    std::map<uint32_t, PciMapping> pci_; // key: bus << 8 | device << 3 | function
    std::vector<DeviceBuffer> buffers_;
};

// The entry being recorded while a device model answers an access: the model fills in the data
// it knows (register name, sideband port and offset). Outside an access, a scratch entry.
TraceEntry& AccessInProgress();

// The access in progress reached nothing: the model that holds the address does not decode it
// now (reads all ones, writes dropped), as where no model is. For a configuration access, no
// function answers. Every model says so through this, not in its note alone.
void MarkUnclaimed();

// The platform that the host register-access layer forwards to.
void SetActivePlatform(Platform* platform);
Platform& ActivePlatform();

} // namespace sim
