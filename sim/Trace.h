// The ordered record of every access the module makes, and of the boot's milestones. Each entry
// is data: typed fields that tests and the JSON trace read, rendered as text only for people.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class AccessKind : uint8_t {
    MmioRead,
    MmioWrite,
    IoRead,
    IoWrite,
    MsrRead,
    MsrWrite,
    Cpuid,  // address: leaf; value: EAX | EDX << 32
    CrRead, // address: control register number
    CrWrite,
    Wbinvd,
    ReadInterruptFlag, // value: 1 when enabled
    DisableInterrupts,
    EnableInterrupts,
    ReadIdtBase,
    Pause,
    Service, // a PEI service call: `service` holds it, value is the status returned
    Marker,  // a milestone of the boot (run started, memory installed, ...)
    // The module's own loads and stores of RAM, traced only when the platform file asks
    // ([trace] ram) and only by the emulated engine; registerName names the record field.
    RamRead,
    RamWrite,
};

const char* AccessKindName(AccessKind kind);
// RAM accesses are observed, not answered: they count toward no bound and break no poll.
inline bool IsRamAccess(AccessKind kind) {
    return kind == AccessKind::RamRead || kind == AccessKind::RamWrite;
}

// A named number: a service argument or result.
struct NamedValue {
    std::string name;
    uint64_t value = 0;
    bool operator==(const NamedValue&) const = default;
};

struct ServiceCall {
    std::string name;                  // "CreateHob"
    std::vector<NamedValue> arguments; // as the module passed them ("type", "length", ...)
    std::vector<NamedValue> results;   // what the core handed back ("hob", "list", ...)
    std::string outcome;               // why it failed, when it did ("injected fault", ...)
    std::string guid;                  // the PPI asked for or registered for, by name
    bool operator==(const ServiceCall&) const = default;
};

// A sideband register reached through the bridge.
struct SidebandTarget {
    uint8_t port = 0;
    uint32_t offset = 0;
    std::string path; // "window" or "messages"
    // A message transaction's fields (0 on the window path).
    uint8_t opcode = 0, functionId = 0, byteEnables = 0;
    bool operator==(const SidebandTarget&) const = default;
};

// A PCI configuration access: which function and register.
struct PciTarget {
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t offset = 0;
    bool claimed = true; // false: no function answers there
    bool operator==(const PciTarget&) const = default;
};

struct TraceEntry {
    AccessKind kind;
    uint8_t width;                // bytes; 0 where no width applies
    uint64_t address;             // address, port, MSR index, leaf or register number
    uint64_t value;               // value read or written
    uint64_t timeNs;              // virtual time at the access
    std::string device;           // the model that answered ("" when none claimed it)
    std::string note;             // free text for the text trace only: never read by tests
    std::string registerName;     // where the model knows one
    std::optional<PciTarget> pci; // PCI configuration accesses
    std::optional<SidebandTarget> sideband;     // accesses that reach a sideband register
    std::shared_ptr<const ServiceCall> service; // kind Service
    std::string marker;                         // kind Marker: what happened
    bool unclaimed = false;                     // nothing answered: reads all ones, writes dropped
    // A run: `count` identical accesses in a row, the last at lastTimeNs.
    uint64_t count = 1;
    uint64_t lastTimeNs = 0;

    uint64_t LastTimeNs() const { return count > 1 ? lastTimeNs : timeNs; }
};

// "0x" and upper-case hex digits, at least the given number of them.
std::string Hex(uint64_t value, int digits = 0);

// The same access (everything but time and run length).
bool SameAccess(const TraceEntry& a, const TraceEntry& b);
// One line per entry; a run reads as "... 50 002 times over 100.001 ms".
std::string FormatEntry(const TraceEntry& e);
std::string ServiceText(const ServiceCall& call);
// Thousands separated by spaces: "50 002".
std::string GroupedCount(uint64_t n);
// A loop polling one register: its reads (runs counted whole), with nothing between them but
// pauses; the values may change (a timer counting).
struct Poll {
    size_t first = 0, last = 0; // entries: the first and the last read
    uint64_t reads = 0, pauses = 0;
    uint64_t unchangedAtEnd = 0; // reads at the end that gave the last value
};
// The poll that starts at entries[at], if one does (at least minReads reads).
std::optional<Poll> PollAt(const std::vector<TraceEntry>& entries, size_t at, uint64_t minReads);

// The entries for a person: a loop polling one register (its reads, with any pause between
// them) folds into one line unless every entry is asked for.
void FormatTrace(const std::vector<TraceEntry>& entries, bool everyEntry,
                 const std::function<void(const std::string&)>& line);

class Trace;
// The trace as the hardware saw it: without the module's RAM accesses, and with the runs of an
// access that they split joined again.
Trace WithoutRamAccesses(const Trace& trace);

class Trace {
  public:
    std::vector<TraceEntry> entries;
    bool enabled = true;
    uint64_t accesses = 0; // every access recorded, each of a run counted, RAM ones aside

    // Appends, or extends the last entry's run when the access repeats it.
    void Add(TraceEntry e);
    void Clear() {
        entries.clear();
        accesses = 0;
    }
    size_t size() const { return entries.size(); }
};

} // namespace sim
