// The ordered record of every access the module makes, and of the boot's milestones.
#pragma once

#include <cstdint>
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
    Service, // a PEI service call; note names it, value is the status returned
    Marker,  // a milestone of the boot (run started, memory installed, ...)
};

const char* AccessKindName(AccessKind kind);

struct TraceEntry {
    AccessKind kind;
    uint8_t width;      // bytes; 0 where no width applies
    uint64_t address;   // address, port, MSR index, leaf or register number
    uint64_t value;     // value read or written
    uint64_t timeNs;    // virtual time at the access
    std::string device; // the model that answered ("" when none claimed it)
    std::string note;   // what the access reached, in the model's words
};

// "0x" and upper-case hex digits, at least the given number of them.
std::string Hex(uint64_t value, int digits = 0);

bool SameAccess(const TraceEntry& a, const TraceEntry& b);
std::string FormatEntry(const TraceEntry& e);

class Trace {
  public:
    std::vector<TraceEntry> entries;
    bool enabled = true;

    void Add(TraceEntry e) {
        if (enabled) {
            entries.push_back(std::move(e));
        }
    }
    void Clear() { entries.clear(); }
    size_t size() const { return entries.size(); }
};

} // namespace sim
