/*
 * Simulates the bus and processor side of a boot: memory, port, configuration and CPU accesses are
 * routed to RAM, device models or the CPU model, given a cost in virtual time and traced. An
 * access builds a trace entry, lets the target fill it, and passes it to Add, which publishes
 * progress, enforces the run's bounds and applies RAM changes that have come due. Reads that would
 * repeat the one before take a short path through repeat_, which NoteRepeatable arms after Add and
 * writes or new entries disarm. The active platform and the entry being filled are kept per
 * thread, so a platform must be made active on the thread that looks it up.
 */
#include "sim/Platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "BuildSettings.h"
#include "chipset/IpcMailbox.h"
#include "chipset/Sideband.h"
#include "module/PmTimer.h"
#include "sim/BootProgress.h"
#include "sim/Records.h"

namespace sim {

namespace {
// Per thread, so that boots on several threads at once (socsim sweep) each reach their own.
thread_local Platform* activePlatform = nullptr;
// Null outside an access; AccessInProgress then hands out the scratch entry, whose marks go
// nowhere.
thread_local TraceEntry* accessInProgress = nullptr;
thread_local TraceEntry scratchEntry{};

// Marks the entry that device models fill while they answer, for the length of one access.
struct InProgress {
    // The outer entry is put back at the end, so an access that a model makes while it answers
    // another does not lose the first one's entry. The destructor does this on an exception too.
    TraceEntry* saved;
    explicit InProgress(TraceEntry& e) : saved(accessInProgress) { accessInProgress = &e; }
    ~InProgress() { accessInProgress = saved; }
};

// Width is in bytes: 1 gives 0xFF, 4 gives 0xFFFFFFFF. Eight or more is handled apart, since
// shifting a 64-bit value by 64 is undefined.
uint64_t WidthMask(unsigned width) {
    return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1);
}

// 256 MiB: 256 buses of 32 devices with 8 functions, 4 KiB each.
constexpr uint64_t EcamSize = 256ull << 20;
} // namespace

// The scratch entry is cleared at each use, so marks left by one caller do not show up for the
// next.
TraceEntry& AccessInProgress() {
    if (accessInProgress == nullptr) {
        scratchEntry = TraceEntry{};
        return scratchEntry;
    }
    return *accessInProgress;
}

// For a model that is mapped at the address but does not decode the register. A configuration
// access also carries the claim in its PCI target, so both places are changed to agree.
void MarkUnclaimed() {
    TraceEntry& e = AccessInProgress();
    e.unclaimed = true;
    if (e.pci) {
        PciTarget t = *e.pci;
        t.claimed = false;
        e.pci = t;
    }
}

RunBounds ModuleRunBounds() {
    // The longest wait of the module polls one register this often; every wait it has, run to
    // its bound, stays far below the boot's total.
    const uint64_t longest =
        std::max({uint64_t(SidebandMessageWaitReads), uint64_t(IpcMailboxWaitReads),
                  uint64_t(PmTimerStalledReads)});
    // The 16 spare accesses let a wait that runs to its own bound end by itself. With a longest
    // wait of 1000 reads the first two values are 1016 and 8000.
    return {longest + 16, 8 * longest, 2'000'000};
}

// Sets the pointer for the calling thread only and takes no ownership; null leaves the thread
// without a platform.
void SetActivePlatform(Platform* platform) {
    activePlatform = platform;
}

Platform& ActivePlatform() {
    if (activePlatform == nullptr) {
        throw std::logic_error("no simulated platform is active");
    }
    return *activePlatform;
}

// All bits start out writable; a model with read-only bits has to clear them in writeMask.
PciFunction::PciFunction() {
    std::memset(config, 0, sizeof config);
    std::memset(writeMask, 0xFF, sizeof writeMask);
}

// A function that is not visible reads as all ones, just as PciAccess answers where no function is
// mapped.
uint64_t PciFunction::ConfigRead(uint32_t offset, unsigned width, std::string&) {
    if (!Visible()) {
        return WidthMask(width);
    }
    // An access that runs past the end of the space wraps to its start, as the offsets do.
    uint8_t bytes[8] = {};
    // Four bytes at 0xFFE come from 0xFFE, 0xFFF, 0x000 and 0x001.
    for (unsigned i = 0; i < width && i < 8; ++i) {
        bytes[i] = config[(offset + i) & 0xFFF];
    }
    return ReadLe(bytes, width);
}

void PciFunction::ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string&) {
    if (!Visible()) {
        return;
    }
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t o = (offset + i) & 0xFFF;
        const uint8_t b = uint8_t(value >> (8 * i));
        // Bits outside the mask keep their old value: 0xF0 in the register, mask 0x0F and a
        // written 0xAA give 0xFA.
        config[o] = uint8_t((config[o] & ~writeMask[o]) | (b & writeMask[o]));
    }
}

// The setters and getters are for the model itself: they pass by Visible and writeMask. The offset
// is not wrapped here, so the whole value must lie inside the configuration space.
void PciFunction::Set16(uint32_t offset, uint16_t v) {
    WriteLe(&config[offset], 2, v);
}
void PciFunction::Set32(uint32_t offset, uint32_t v) {
    WriteLe(&config[offset], 4, v);
}
uint16_t PciFunction::Get16(uint32_t offset) const {
    return uint16_t(ReadLe(&config[offset], 2));
}
uint32_t PciFunction::Get32(uint32_t offset) const {
    return uint32_t(ReadLe(&config[offset], 4));
}

// The trace of a boot is a few thousand entries: room for them from the start, so the vector
// is not doubled and copied while the module runs.
Platform::Platform() {
    trace.entries.reserve(1 << 16);
}
Platform::~Platform() {
    // Clears the pointer only if it still names this platform, so destroying one does not
    // deactivate another that was made active since.
    if (activePlatform == this) {
        activePlatform = nullptr;
    }
}

// The region is held by a unique_ptr, so the returned reference stays valid when more regions are
// added. Its bytes start as zero.
RamRegion& Platform::AddRam(std::string name, uint32_t base, uint32_t size) {
    auto r = std::make_unique<RamRegion>();
    r->name = std::move(name);
    r->base = base;
    r->bytes.assign(size, 0);
    ram_.push_back(std::move(r));
    return *ram_.back();
}

// The whole range must lie in one region. With RAM from 0x1000 to 0x2000, four bytes at 0x1FFE are
// not found, even if another region follows directly; callers then go byte by byte.
RamRegion* Platform::FindRam(uint64_t address, uint64_t length) {
    for (auto& r : ram_) {
        if (address >= r->base && address + length <= uint64_t(r->base) + r->bytes.size()) {
            return r.get();
        }
    }
    return nullptr;
}

uint8_t* Platform::RamPointer(uint64_t address, uint64_t length) {
    RamRegion* r = FindRam(address, length);
    return r ? r->bytes.data() + (address - r->base) : nullptr;
}

// The tag is made before the name is moved into the mapping, as the moved-from string can no
// longer be relied on. The device is kept as a plain pointer and must outlive its use here.
void Platform::MapMmio(std::string name, uint32_t base, uint32_t size, MmioDevice* device) {
    InternedString tag(name);
    mmio_.push_back({std::move(name), base, size, device, tag});
}

void Platform::MapIo(std::string name, uint16_t firstPort, uint16_t count, IoDevice* device) {
    InternedString tag(name);
    io_.push_back({std::move(name), firstPort, count, device, tag});
}

void Platform::MapPci(std::string name, unsigned bus, unsigned device, unsigned function,
                      PciFunction* model) {
    InternedString tag(name);
    // The key equals bits 12 and up of an address within configuration space: bus 0, device 31,
    // function 2 gives 0xFA, at offset 0xFA000. Mapping the same function again replaces the
    // earlier model.
    pci_[(bus << 8) | (device << 3) | function] = {std::move(name), model, tag};
}

PciFunction* Platform::FindPci(unsigned bus, unsigned device, unsigned function) {
    auto it = pci_.find((bus << 8) | (device << 3) | function);
    return it == pci_.end() ? nullptr : it->second.model;
}

// The bytes are not copied, so the buffer must stay in place while it is mapped. MmioRead and
// MmioWrite do not look here; BusView and the checks for unmapped reads do.
void Platform::MapDeviceBuffer(uint32_t base, uint8_t* bytes, uint32_t size) {
    buffers_.push_back({base, size, bytes});
}

// Vouches for the one byte at the address; a caller that wants more has to ask for each.
uint8_t* Platform::DeviceBufferPointer(uint64_t address) {
    for (auto& b : buffers_) {
        if (address >= b.base && address < uint64_t(b.base) + b.size) {
            return b.bytes + (address - b.base);
        }
    }
    return nullptr;
}

// Where mappings overlap, the one added first answers. The end is computed in 64 bits, so a window
// that reaches 4 GiB does not wrap to 0.
const Platform::MmioMapping* Platform::FindMmio(uint32_t address) const {
    for (auto& m : mmio_) {
        if (address >= m.base && uint64_t(address) < uint64_t(m.base) + m.size) {
            return &m;
        }
    }
    return nullptr;
}

// All of configuration space counts as claimed, also where no function is mapped; RAM does not
// count.
bool Platform::DeviceClaims(uint32_t address) const {
    return (address >= PcieEcamBase && address < PcieEcamBase + EcamSize) ||
           FindMmio(address) != nullptr;
}

// Names the first thing that overlaps the range, or returns an empty string when it is free. Ends
// are exclusive: 0x1000 with size 0x1000 does not touch a region that starts at 0x2000.
std::string Platform::ClaimIn(uint32_t base, uint32_t size) const {
    const uint64_t end = uint64_t(base) + size;
    if (base < PcieEcamBase + EcamSize && end > PcieEcamBase) {
        return "PCI configuration space";
    }
    const std::string device = DeviceIn(base, size);
    if (!device.empty()) {
        return device;
    }
    for (auto& r : ram_) {
        if (base < r->end() && end > r->base) {
            return r->name;
        }
    }
    return "";
}

std::string Platform::DeviceIn(uint32_t base, uint32_t size) const {
    const uint64_t end = uint64_t(base) + size;
    for (auto& m : mmio_) {
        if (base < uint64_t(m.base) + m.size && end > m.base) {
            return m.name;
        }
    }
    return "";
}

// Looks in the order in which MmioRead routes an address: configuration space, device windows,
// RAM. A function that is not mapped gives an empty name, without a look at the others.
std::string Platform::DeviceAt(uint32_t address) const {
    if (address >= PcieEcamBase && address < PcieEcamBase + EcamSize) {
        const uint32_t rel = uint32_t(address - PcieEcamBase);
        auto it = pci_.find(rel >> 12);
        return it == pci_.end() ? "" : it->second.name;
    }
    if (auto* m = FindMmio(address)) {
        return m->name;
    }
    for (auto& r : ram_) {
        if (address >= r->base && address < r->end()) {
            return r->name;
        }
    }
    return "";
}

uint64_t Platform::PciAccess(uint32_t address, unsigned width, bool write, uint64_t value,
                             TraceEntry& e, std::string& note, PciFunction** model) {
    const uint32_t rel = uint32_t(address - PcieEcamBase);
    // Splits the offset into bus, device, function and register: 0xFA010 is bus 0, device 31,
    // function 2, register 0x10.
    PciTarget target{uint8_t(rel >> 20), uint8_t((rel >> 15) & 31), uint8_t((rel >> 12) & 7),
                     uint16_t(rel & 0xFFF), true};
    auto it = pci_.find(rel >> 12);
    // Nothing mapped: a read gives all ones and a write is dropped. The caller's model pointer
    // stays null, which MmioRead takes as a read that repeats.
    if (it == pci_.end()) {
        target.claimed = false;
        e.pci = target;
        e.unclaimed = true;
        return write ? 0 : WidthMask(width);
    }
    // Has to be set before the model runs, so that MarkUnclaimed finds a target to change.
    e.pci = target;
    e.device = it->second.tag;
    if (model) {
        *model = it->second.model;
    }
    const uint32_t offset = rel & 0xFFF;
    if (write) {
        it->second.model->ConfigWrite(offset, width, value & WidthMask(width), note);
        return 0;
    }
    return it->second.model->ConfigRead(offset, width, note) & WidthMask(width);
}

void Platform::Add(TraceEntry& e) {
    // A new entry ends the run that repeat_ describes; the read methods arm it again afterwards
    // through NoteRepeatable.
    repeat_.valid = false;
    // With tracing off there is no progress, bound check or RAM change either; PeekMmio32 and
    // PokeMmio32 depend on this.
    if (!trace.enabled) {
        return;
    }
    trace.Add(e);
    progress.store(trace.accesses, std::memory_order_relaxed);
    CurrentBootProgress().Publish(trace.entries.back(), trace.accesses, timeNs);
    // The check takes the last entry of the trace and not e, because the trace may fold the access
    // into the entry before it, and the count is kept there.
    CheckBounds(trace.entries.back());
    if (!ramChanges.empty()) {
        ApplyDueRamChanges();
    }
}

void Platform::ApplyDueRamChanges() {
    for (auto& c : ramChanges) {
        // Either condition is enough, and a change is made once. It comes after the access that
        // made it due, so that access still saw the old value.
        if (!c.done && ((c.atNs && timeNs >= *c.atNs) ||
                        (c.afterAccesses && trace.accesses >= *c.afterAccesses))) {
            ApplyRamChange(c);
        }
    }
}

void Platform::ApplyRamChange(RamChange& c) {
    // Set first, so that a change that cannot be made is reported once and not tried again after
    // each access.
    c.done = true;
    std::string missing;
    // Address 0 means the place could not be worked out; the callback can leave the reason in
    // `missing`.
    const uint32_t address = c.address(missing);
    uint8_t* p = address == 0 ? nullptr : RamPointer(address, c.width);
    if (p == nullptr) {
        Record(AccessKind::Marker, "RAM change of " + c.what +
                                       " not made: " + (missing.empty() ? "not in RAM" : missing));
        return;
    }
    const uint64_t old = ReadLe(p, c.width);
    WriteLe(p, c.width, c.value);
    Record(AccessKind::Marker,
           "RAM change: " + c.what + " at " + Hex(address, 8) + " from " + Hex(old) + " to " +
               Hex(c.value),
           c.value, address);
}

// Reaching a bound is still allowed, exceeding it throws. The run of one access is tested first,
// as its message says most about the cause; the total catches loops that go round several
// registers.
void Platform::CheckBounds(const TraceEntry& last) {
    if (last.count > bounds.identicalAccesses) {
        throw BootError(
            "the module hangs: it " +
            std::string(last.fold == Fold::Run ? "repeated one access " : "polled one register ") +
            GroupedCount(last.count) + " times in a row, more than the longest wait it has (" +
            GroupedCount(bounds.identicalAccesses) + "); " + LastAccesses(3));
    }
    if (trace.entries.size() > bounds.traceEntries) {
        throw BootError("the trace is full: more than " + GroupedCount(bounds.traceEntries) +
                        " entries, the bound on a boot's memory (a run of one access counts "
                        "once); " +
                        LastAccesses(3));
    }
    if (trace.accesses > bounds.accessesPerBoot) {
        throw BootError("the module hangs: " + GroupedCount(trace.accesses) +
                        " accesses, more than all its waits together allow; " + LastAccesses(3));
    }
}

std::string Platform::LastAccesses(size_t n) const {
    std::string s = "the last accesses:";
    // With 10 entries and n = 3 this starts at 7. A shorter trace starts at 0, since the unsigned
    // subtraction would wrap.
    const size_t from = trace.entries.size() > n ? trace.entries.size() - n : 0;
    for (size_t i = from; i < trace.entries.size(); ++i) {
        s += "\n  " + FormatEntry(trace.entries[i]);
    }
    return s;
}

// A range wholly in one RAM region gives a pointer to the live bytes. Otherwise the caller gets a
// snapshot: later changes in RAM do not show in it, and writes to it do not reach RAM.
uint8_t* Platform::BusView(uint64_t address, uint32_t length) {
    if (uint8_t* r = RamPointer(address, length)) {
        return r;
    }
    auto view = std::make_unique<std::vector<uint8_t>>(length, 0xFF);
    // Bytes that neither RAM nor a device buffer holds, and those from 4 GiB up, stay 0xFF.
    for (uint32_t i = 0; i < length && address + i < 0x100000000ull; ++i) {
        if (uint8_t* b = RamPointer(address + i)) {
            (*view)[i] = *b;
        } else if (uint8_t* d = DeviceBufferPointer(address + i)) {
            (*view)[i] = *d;
        }
    }
    NoteUnmappedRead(address, length); // already noted for a record the platform placed
    // The platform keeps the snapshot until it is destroyed; growing the list moves the unique_ptr
    // and not the bytes, so pointers handed out earlier stay valid.
    busViews_.push_back(std::move(view));
    return busViews_.back()->data();
}

void Platform::AddPlainMemory(uint64_t address) {
    plainMemory_.push_back(address);
    if (RamPointer(address, ModulePointerReach) == nullptr &&
        DeviceBufferPointer(address) == nullptr) {
        NoteUnmappedRead(address, ModulePointerReach);
    }
}

bool Platform::InPlainMemory(uint64_t address) const {
    for (uint64_t base : plainMemory_) {
        // Subtracting after the comparison cannot underflow, and unlike base + reach it cannot
        // overflow.
        if (address >= base && address - base < ModulePointerReach) {
            return true;
        }
    }
    return false;
}

// Counts the bytes of the range that nothing backs. The same address and length is kept once, with
// the count from its first call.
void Platform::NoteUnmappedRead(uint64_t address, uint32_t length) {
    uint32_t missing = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint64_t a = address + i;
        if (a >= 0x100000000ull ||
            (RamPointer(a) == nullptr && DeviceBufferPointer(a) == nullptr)) {
            ++missing;
        }
    }
    for (auto& u : unmapped_) {
        if (u.address == address && u.length == length) {
            return;
        }
    }
    unmapped_.push_back({address, length, missing});
}

// Sources are tried in order: the value after memory is installed, the value from a point in time,
// the listed reads. Reads {1, 2} give 1, 2, 2, 2 and so on; with thenDevice they give 1, 2 and
// then no value, which leaves the answer to the device.
std::optional<uint64_t> ChangingRegister::Answer(uint64_t nowNs, bool memory) {
    if (afterMemory && memory) {
        return afterMemory;
    }
    if (fromNs && nowNs >= *fromNs) {
        return fromNsValue;
    }
    if (next < reads.size()) {
        return reads[next++];
    }
    if (!reads.empty() && !thenDevice) {
        return reads.back();
    }
    return std::nullopt;
}

std::optional<uint64_t> Platform::ChangingRead(bool io, uint32_t address, unsigned width,
                                               uint64_t nowNs) {
    for (auto& r : changingRegisters) {
        // The access must lie wholly inside the register. Once one matches, its answer is final,
        // even when it is none.
        if (r.io == io && address >= r.address &&
            uint64_t(address) + width <= uint64_t(r.address) + r.width) {
            if (auto v = r.Answer(nowNs, memoryInstalled)) {
                // A narrower read gets its own bytes: with 0x11223344 at 0x100, one byte read at
                // 0x102 is 0x22.
                return (*v >> (8 * (address - r.address))) & WidthMask(width);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Any overlap counts here, whereas ChangingRead needs the access inside the register. It does not
// call Answer, so no listed read is used up.
bool Platform::ChangingCovers(bool io, uint32_t address, unsigned width) const {
    for (auto& r : changingRegisters) {
        if (r.io == io && uint64_t(address) + width > r.address &&
            address < uint64_t(r.address) + r.width) {
            return true;
        }
    }
    return false;
}

// Call it after Add, which clears repeat_ and puts the read at the end of the trace. Reads that
// touch a changing register are left out, because their next value may differ.
void Platform::NoteRepeatable(AccessKind kind, uint32_t address, unsigned width, uint64_t value,
                              uint64_t cost, bool repeats, MmioDevice* mmio, IoDevice* io,
                              PciFunction* pci, uint32_t offset) {
    // A read folded into a poll with pauses is extended by the next pause, not by a repeat.
    if (!repeats || !trace.enabled || trace.entries.empty() ||
        trace.entries.back().fold != Fold::Run ||
        ChangingCovers(kind == AccessKind::IoRead, address, width)) {
        return;
    }
    repeat_ = {true,           kind, address, width, value, cost, trace.entries.size(),
               trace.accesses, mmio, io,      pci,   offset};
}

// Does the work of a repeated read without asking the model for the value: the model is told of
// one more read, and the last entry's count grows in place of a new entry.
uint64_t Platform::RepeatRead() {
    // The entry records when the read began: at time 100 with cost 50, lastTimeNs is 100 and
    // timeNs becomes 150.
    const uint64_t at = timeNs;
    timeNs += repeat_.cost;
    if (repeat_.mmio) {
        repeat_.mmio->RepeatedReads(repeat_.offset, repeat_.width, 1);
    } else if (repeat_.io) {
        repeat_.io->RepeatedReads(uint16_t(repeat_.offset), repeat_.width, 1);
    } else if (repeat_.pci) {
        repeat_.pci->RepeatedReads(repeat_.offset, repeat_.width, 1);
    }
    TraceEntry& last = trace.entries.back();
    ++last.count;
    last.lastTimeNs = at;
    // Keeps the stored count in step with the trace.
    repeat_.accesses = ++trace.accesses;
    progress.store(trace.accesses, std::memory_order_relaxed);
    BootProgress& shown = CurrentBootProgress();
    shown.accesses.store(trace.accesses, std::memory_order_relaxed);
    shown.lastCount.store(last.count, std::memory_order_relaxed);
    shown.virtualNs.store(timeNs, std::memory_order_relaxed);
    if (last.count > bounds.identicalAccesses || trace.accesses > bounds.accessesPerBoot) {
        repeat_.valid = false;
        CheckBounds(last);
    }
    const uint64_t value = repeat_.value;
    if (!ramChanges.empty()) {
        // Recording a marker can move the trace's entries, so `last` must not be used after this
        // call.
        ApplyDueRamChanges(); // a marker ends the run
    }
    return value;
}

uint64_t Platform::MmioRead(uint32_t address, unsigned width) {
    if (RepeatsRead(AccessKind::MmioRead, address, width)) {
        return RepeatRead();
    }
    TraceEntry e{AccessKind::MmioRead, uint8_t(width), address, 0, timeNs};
    InProgress mark(e);
    std::string note;
    // The entry holds the time at which the access began; the clock has already moved on when the
    // model answers.
    timeNs += costs.mmioNs;
    bool repeats = false;
    MmioDevice* mmio = nullptr;
    PciFunction* pci = nullptr;
    uint32_t offset = 0;
    // A changing register goes before whatever is mapped there, RAM included. `repeats` stays
    // false, so the next read asks for the next value.
    if (auto v = changingRegisters.empty() ? std::nullopt
                                           : ChangingRead(false, address, width, e.timeNs)) {
        e.device = DeviceAt(address);
        e.value = *v;
        note = "changing register";
    } else if (address >= PcieEcamBase && address < PcieEcamBase + EcamSize) {
        e.value = PciAccess(address, width, false, 0, e, note, &pci);
        offset = (address - PcieEcamBase) & 0xFFF;
        // Nothing answers there, or a model that says a repeat reads the same.
        repeats = pci == nullptr || pci->ReadRepeats(offset, width);
    } else if (auto* m = FindMmio(address)) {
        e.device = m->tag;
        offset = address - m->base;
        e.value = m->device->MmioRead(offset, width, note) & WidthMask(width);
        mmio = m->device;
        repeats = mmio->ReadRepeats(offset, width);
    } else if (RamRegion* r = FindRam(address, width)) {
        e.device = r->name;
        e.value = ReadLe(&r->bytes[address - r->base], width);
    } else {
        // Nothing answers, or RAM ends inside the access: each byte as the bus answers it.
        e.value = 0;
        bool any = false;
        // If RAM ends after two bytes of a 4-byte read, the low two come from RAM and the high two
        // are 0xFF.
        for (unsigned i = 0; i < width; ++i) {
            const uint8_t* p = RamPointer(uint64_t(address) + i);
            any = any || p != nullptr;
            e.value |= uint64_t(p ? *p : 0xFF) << (8 * i);
        }
        e.unclaimed = !any;
        repeats = !any;
        if (any) {
            note = "partly in RAM";
        }
    }
    if (!note.empty()) {
        e.note = note;
    }
    // Copied first because Add takes the entry by a reference it could change.
    const uint64_t v = e.value;
    Add(e);
    NoteRepeatable(AccessKind::MmioRead, address, width, v, costs.mmioNs, repeats, mmio, nullptr,
                   pci, offset);
    return v;
}

void Platform::MmioWrite(uint32_t address, unsigned width, uint64_t value) {
    // A write may change what the register reads next, so a stored repeat no longer holds.
    repeat_.valid = false;
    value &= WidthMask(width);
    TraceEntry e{AccessKind::MmioWrite, uint8_t(width), address, value, timeNs};
    InProgress mark(e);
    std::string note;
    timeNs += costs.mmioNs;
    if (address >= PcieEcamBase && address < PcieEcamBase + EcamSize) {
        PciAccess(address, width, true, value, e, note);
    } else if (auto* m = FindMmio(address)) {
        e.device = m->tag;
        m->device->MmioWrite(address - m->base, width, value, note);
    } else if (RamRegion* r = FindRam(address, width)) {
        e.device = r->name;
        WriteLe(&r->bytes[address - r->base], width, value);
    } else {
        // Bytes that fall outside RAM are dropped; the write counts as unclaimed only when none of
        // them landed.
        bool any = false;
        for (unsigned i = 0; i < width; ++i) {
            if (uint8_t* p = RamPointer(uint64_t(address) + i)) {
                *p = uint8_t(value >> (8 * i));
                any = true;
            }
        }
        e.unclaimed = !any;
        if (any) {
            note = "partly in RAM";
        }
    }
    if (!note.empty()) {
        e.note = note;
    }
    Add(e);
}

uint64_t Platform::IoRead(uint16_t port, unsigned width) {
    if (RepeatsRead(AccessKind::IoRead, port, width)) {
        return RepeatRead();
    }
    // Starts as all ones, which is what the module reads when no device is mapped at the port.
    TraceEntry e{AccessKind::IoRead, uint8_t(width), port, WidthMask(width), timeNs};
    InProgress mark(e);
    std::string note;
    timeNs += costs.ioNs;
    bool changed = false;
    uint64_t changedValue = 0;
    if (!changingRegisters.empty()) {
        // Asked before the devices are searched, so a changing register can also stand at a port
        // that nothing else claims.
        if (auto v = ChangingRead(true, port, width, e.timeNs)) {
            changed = true;
            changedValue = *v;
        }
    }
    IoDevice* device = nullptr;
    for (auto& m : io_) {
        if (port >= m.first && port < m.first + m.count) {
            e.device = m.tag;
            // The model is not asked in this case, so the read has no effect on its state, and
            // `device` stays null.
            if (changed) {
                e.value = changedValue;
                note = "changing register";
            } else {
                e.value = m.device->IoRead(port, width, note) & WidthMask(width);
                device = m.device;
            }
            break;
        }
    }
    if (changed && e.device.empty()) {
        e.value = changedValue;
        e.device = "changing register";
    }
    e.unclaimed = e.unclaimed || e.device.empty(); // or the model did not decode it
    if (!note.empty()) {
        e.note = note;
    }
    const uint64_t v = e.value;
    Add(e);
    const bool repeats = e.unclaimed || (device != nullptr && device->ReadRepeats(port, width));
    NoteRepeatable(AccessKind::IoRead, port, width, v, costs.ioNs, repeats, nullptr, device,
                   nullptr, port);
    return v;
}

void Platform::IoWrite(uint16_t port, unsigned width, uint64_t value) {
    repeat_.valid = false;
    value &= WidthMask(width);
    TraceEntry e{AccessKind::IoWrite, uint8_t(width), port, value, timeNs};
    InProgress mark(e);
    std::string note;
    timeNs += costs.ioNs;
    // The first mapping that holds the first port gets the whole write. Without one the value is
    // dropped, but the access is still traced as unclaimed.
    for (auto& m : io_) {
        if (port >= m.first && port < m.first + m.count) {
            e.device = m.tag;
            m.device->IoWrite(port, width, value, note);
            break;
        }
    }
    e.unclaimed = e.unclaimed || e.device.empty(); // or the model did not decode it
    if (!note.empty()) {
        e.note = note;
    }
    Add(e);
}

uint64_t Platform::ReadMsr(uint32_t index) {
    const uint64_t v = cpu.ReadMsr(index);
    TraceEntry e{AccessKind::MsrRead, 8, index, v, timeNs, "cpu", ""};
    Add(e);
    // CPU operations are charged after Add, unlike memory and port accesses, so RAM changes due by
    // time are judged by the time before this cost.
    timeNs += costs.msrNs;
    return v;
}

void Platform::WriteMsr(uint32_t index, uint64_t value) {
    // A fault recorded during the write shows as a longer list; its reason then replaces the
    // general note.
    const size_t faultsBefore = cpu.mtrr.faults.size();
    const bool stuck = cpu.WriteMsr(index, value);
    std::string note = stuck ? "" : "fault: write ignored";
    if (cpu.mtrr.faults.size() != faultsBefore) {
        note = "FAULT: " + cpu.mtrr.faults.back().reason;
    }
    TraceEntry e{AccessKind::MsrWrite, 8, index, value, timeNs, "cpu", note};
    Add(e);
    timeNs += costs.msrNs;
}

CpuidLeaf Platform::Cpuid(uint32_t leaf) {
    const CpuidLeaf l = cpu.Cpuid(leaf);
    TraceEntry e{
        AccessKind::Cpuid, 4, leaf, uint64_t(l.eax) | (uint64_t(l.edx) << 32), timeNs, "cpu", ""};
    Add(e);
    timeNs += costs.otherNs;
    return l;
}

uint32_t Platform::ReadCr(unsigned number) {
    const uint32_t v = cpu.ReadCr(number);
    TraceEntry e{AccessKind::CrRead, 4, number, v, timeNs, "cpu", ""};
    Add(e);
    timeNs += costs.otherNs;
    return v;
}

void Platform::WriteCr(unsigned number, uint32_t value) {
    // The trace shows the value the module tried to write, also when the CPU model refused it.
    const bool stuck = cpu.WriteCr(number, value);
    TraceEntry e{
        AccessKind::CrWrite, 4, number, value, timeNs, "cpu", stuck ? "" : "fault: write ignored"};
    Add(e);
    timeNs += costs.otherNs;
}

void Platform::WriteBackInvalidateCaches() {
    // Only the call is counted; the contents of RAM are not touched here.
    ++cpu.wbinvdCount;
    TraceEntry e{AccessKind::Wbinvd, 0, 0, 0, timeNs, "cpu", ""};
    Add(e);
    timeNs += costs.otherNs;
}

bool Platform::InterruptsEnabled() {
    TraceEntry e{
        AccessKind::ReadInterruptFlag, 0, 0, cpu.interruptsEnabled ? 1u : 0u, timeNs, "cpu", ""};
    Add(e);
    timeNs += costs.otherNs;
    return cpu.interruptsEnabled;
}

void Platform::SetInterrupts(bool enabled) {
    cpu.interruptsEnabled = enabled;
    TraceEntry e{enabled ? AccessKind::EnableInterrupts : AccessKind::DisableInterrupts,
                 0,
                 0,
                 0,
                 timeNs,
                 "cpu",
                 ""};
    Add(e);
    timeNs += costs.otherNs;
}

uint32_t Platform::ReadIdtBase() {
    TraceEntry e{AccessKind::ReadIdtBase, 0, 0, cpu.idtBase, timeNs, "cpu", ""};
    Add(e);
    timeNs += costs.otherNs;
    return cpu.idtBase;
}

// Lets virtual time pass between the reads of a poll. Its Add clears repeat_, so the read after a
// pause takes the full path.
void Platform::Pause() {
    // A poll pauses between its reads: the name is interned once, not at every pause.
    static const InternedString cpu("cpu");
    TraceEntry e{AccessKind::Pause, 0, 0, 0, timeNs, cpu};
    Add(e);
    timeNs += costs.pauseNs;
}

// Goes to the trace directly and not through Add. ApplyRamChange records its marker while Add is
// running, and would otherwise start the due changes again.
void Platform::Record(AccessKind kind, std::string what, uint64_t value, uint64_t address) {
    repeat_.valid = false;
    TraceEntry e{kind, 0, address, value, timeNs};
    e.marker = InternedString(what);
    trace.Add(e);
}

void Platform::RecordService(ServiceCall call, uint64_t status) {
    repeat_.valid = false;
    TraceEntry e{AccessKind::Service, 0, 0, status, timeNs};
    e.service = ServiceRef::Make(std::move(call));
    trace.Add(e);
}

// Only records an access made elsewhere: RAM is not touched and no time passes. As it bypasses
// Add, it checks the trace's size itself.
void Platform::RecordRam(bool write, uint64_t address, unsigned width, uint64_t value) {
    if (!trace.enabled) {
        return;
    }
    const RamRegion* r = FindRam(address, width);
    TraceEntry e{write ? AccessKind::RamWrite : AccessKind::RamRead,
                 uint8_t(width),
                 address,
                 value & WidthMask(width),
                 timeNs,
                 r ? InternedString(r->name) : InternedString("ram")};
    if (ramLabel) {
        e.registerName = ramLabel(address, width);
    }
    trace.Add(e);
    if (trace.entries.size() > bounds.traceEntries) {
        throw BootError("the trace is full: more than " + GroupedCount(bounds.traceEntries) +
                        " entries, the bound on a boot's memory (RAM accesses are traced); " +
                        LastAccesses(3));
    }
}

// Reads without a trace or a change of the clock. RAM is read directly; elsewhere the model still
// answers, so a register that changes when read does so here too.
uint32_t Platform::PeekMmio32(uint32_t address) {
    if (uint8_t* p = RamPointer(address, 4)) {
        return uint32_t(ReadLe(p, 4));
    }
    const bool was = trace.enabled;
    trace.enabled = false;
    const uint64_t t = timeNs;
    const uint32_t v = uint32_t(MmioRead(address, 4));
    timeNs = t;
    trace.enabled = was;
    return v;
}

// Takes the normal write path with tracing off and then puts the clock back, so the model reacts
// as to a write of the module, and read-only configuration bits keep their value.
void Platform::PokeMmio32(uint32_t address, uint32_t value) {
    const bool was = trace.enabled;
    trace.enabled = false;
    const uint64_t t = timeNs;
    MmioWrite(address, 4, value);
    timeNs = t;
    trace.enabled = was;
}

} // namespace sim
