// The ordered record of every access the module makes, and of the boot's milestones. Each entry
// is data: typed fields that tests and the JSON trace read, rendered as text only for people.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Poll.h"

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

// A string kept once for the whole process: an entry holds its 4-byte handle. The strings a boot
// records repeat (model, register and field names, the notes models write), so the set stays
// small however many boots a process runs. Reads as a `const std::string&`.
class InternedString {
  public:
    InternedString() = default;
    explicit InternedString(std::string_view s);
    InternedString(const std::string& s) : InternedString(std::string_view(s)) {}
    InternedString(const char* s) : InternedString(std::string_view(s)) {}

    const std::string& str() const;
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    bool empty() const { return id_ == 0; }
    size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    template <class... A> size_t find(A&&... a) const { return str().find(std::forward<A>(a)...); }
    uint32_t id() const { return id_; }
    static InternedString FromId(uint32_t id) {
        InternedString s;
        s.id_ = id;
        return s;
    }

    friend bool operator==(InternedString a, InternedString b) { return a.id_ == b.id_; }
    friend bool operator==(InternedString a, const char* b) { return a.str() == b; }
    friend bool operator==(InternedString a, const std::string& b) { return a.str() == b; }
    friend bool operator==(InternedString a, std::string_view b) { return a.str() == b; }
    friend std::string operator+(InternedString a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, InternedString b) { return a + b.str(); }
    friend std::string operator+(InternedString a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, InternedString b) { return a + b.str(); }
    friend std::ostream& operator<<(std::ostream& os, InternedString s) { return os << s.str(); }

  private:
    uint32_t id_ = 0; // 0: the empty string
};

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

namespace trace_detail {
// `e.pci->bus` through a handle: the target by value behind an arrow.
template <class T> struct Arrow {
    T value;
    const T* operator->() const { return &value; }
};
} // namespace trace_detail

// An optional PCI target packed into 32 bits: reads like std::optional<PciTarget>.
class PciRef {
  public:
    PciRef() = default;
    PciRef(const PciTarget& t)
        : bits_(1u | uint32_t(t.claimed) << 1 | uint32_t(t.function & 7) << 2 |
                uint32_t(t.device & 31) << 5 | uint32_t(t.bus) << 10 |
                uint32_t(t.offset & 0xFFF) << 18) {}
    PciRef(std::nullopt_t) {}
    explicit operator bool() const { return bits_ != 0; }
    bool has_value() const { return bits_ != 0; }
    PciTarget operator*() const {
        return {uint8_t(bits_ >> 10), uint8_t((bits_ >> 5) & 31), uint8_t((bits_ >> 2) & 7),
                uint16_t(bits_ >> 18), bool(bits_ & 2)};
    }
    trace_detail::Arrow<PciTarget> operator->() const { return {**this}; }
    friend bool operator==(PciRef a, PciRef b) { return a.bits_ == b.bits_; }

  private:
    uint32_t bits_ = 0; // bit 0: present
};

// A sideband target, a service call or a milestone: one 32-bit slot of an entry holds the one
// it has (no entry has two), the top two bits saying which.
struct EventSlot {
    uint32_t slot = 0;
    static constexpr uint32_t Sideband = 1u << 30, Service = 2u << 30, Marker = 3u << 30,
                              TagMask = 3u << 30;
    uint32_t Index(uint32_t tag) const { return (slot & TagMask) == tag ? slot & ~TagMask : 0; }
};
// An optional sideband target, kept once for the process: reads like std::optional.
struct SidebandRef : EventSlot {
    SidebandRef& operator=(const SidebandTarget& t);
    SidebandRef& operator=(std::nullopt_t) {
        slot = 0;
        return *this;
    }
    explicit operator bool() const { return Index(Sideband) != 0; }
    bool has_value() const { return Index(Sideband) != 0; }
    const SidebandTarget& operator*() const;
    const SidebandTarget* operator->() const { return &**this; }
    friend bool operator==(const SidebandRef& a, const SidebandRef& b) {
        return a.Index(Sideband) == b.Index(Sideband);
    }
};
// A PEI service call, kept once for the process: reads like a pointer to a ServiceCall.
struct ServiceRef : EventSlot {
    static ServiceRef Make(ServiceCall call);
    const ServiceCall* get() const;
    const ServiceCall* operator->() const { return get(); }
    const ServiceCall& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    friend bool operator==(const ServiceRef& a, std::nullptr_t) { return a.get() == nullptr; }
    friend bool operator==(const ServiceRef& a, const ServiceRef& b) { return a.get() == b.get(); }
};
// What happened at a milestone: reads like a string.
struct MarkerRef : EventSlot {
    MarkerRef& operator=(InternedString s);
    InternedString text() const;
    const std::string& str() const { return text().str(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return text().empty(); }
    friend bool operator==(const MarkerRef& a, const MarkerRef& b) { return a.text() == b.text(); }
    friend bool operator==(const MarkerRef& a, const char* b) { return a.str() == b; }
    friend bool operator==(const MarkerRef& a, const std::string& b) { return a.str() == b; }
    friend std::string operator+(const char* a, const MarkerRef& b) { return a + b.str(); }
    friend std::string operator+(const std::string& a, const MarkerRef& b) { return a + b.str(); }
    friend std::ostream& operator<<(std::ostream& os, const MarkerRef& m) { return os << m.str(); }
};

// How an entry folds the accesses it stands for.
enum class Fold : uint8_t {
    Run,            // `count` identical accesses in a row
    PausedSame,     // `count` reads of one register, a PAUSE between each two, all alike
    PausedChanging, // the same, each read giving another value than the read before
};

// One entry: 64 bytes, strings and typed fields by handle.
struct TraceEntry {
    AccessKind kind = AccessKind::Marker;
    uint8_t width = 0;      // bytes; 0 where no width applies
    bool unclaimed = false; // nothing answered: reads all ones, writes dropped
    Fold fold = Fold::Run;
    PciRef pci;                  // PCI configuration accesses
    uint64_t address = 0;        // address, port, MSR index, leaf or register number
    uint64_t value = 0;          // value read or written (the first read of a poll)
    uint64_t timeNs = 0;         // virtual time at the access
    InternedString device;       // the model that answered ("" when none claimed it)
    InternedString note;         // free text for the text trace only: never read by tests
    InternedString registerName; // where the model knows one
    union {
        SidebandRef sideband; // accesses that reach a sideband register
        ServiceRef service;   // kind Service
        MarkerRef marker;     // kind Marker: what happened
    };
    // A run: `count` accesses folded (see `fold`), the last at lastTimeNs.
    uint32_t count = 1;
    uint32_t lastValue = 0; // a poll whose reads change: the last read's value
    uint64_t lastTimeNs = 0;

    TraceEntry() : service() {}
    TraceEntry(AccessKind kind, uint8_t width, uint64_t address, uint64_t value, uint64_t timeNs,
               InternedString device = {}, InternedString note = {})
        : kind(kind), width(width), address(address), value(value), timeNs(timeNs), device(device),
          note(note), service() {}

    uint64_t LastTimeNs() const { return count > 1 ? lastTimeNs : timeNs; }
    // What the last access of the entry read or wrote.
    uint64_t LastValue() const { return fold == Fold::PausedChanging ? lastValue : value; }
    // The PAUSEs folded into the entry, one between each two reads.
    uint64_t Pauses() const { return fold == Fold::Run ? 0 : count - 1; }
};
static_assert(sizeof(TraceEntry) <= 64, "a trace entry stays compact");

// "0x" and upper-case hex digits, at least the given number of them.
std::string Hex(uint64_t value, int digits = 0);

// The same access (everything but time and run length).
bool SameAccess(const TraceEntry& a, const TraceEntry& b);
// One line per entry; a run reads as "... 50 002 times over 100.001 ms".
std::string FormatEntry(const TraceEntry& e);
std::string ServiceText(const ServiceCall& call);
// Thousands separated by spaces: "50 002".
std::string GroupedCount(uint64_t n);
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
    // A poll of a register whose reads change (a timer) folds into one entry that keeps the
    // first and the last reading; a test that looks at every reading keeps them apart.
    bool keepEveryReading = false;

    // Appends, or folds the access into the last entry: a repeat extends a run, and a read
    // of the register read before the PAUSE just recorded extends that poll.
    void Add(TraceEntry e);
    // The same for an entry that stands for several accesses (a run or a poll), as if each
    // of them were added in turn.
    void AddFolded(const TraceEntry& e);
    void Clear() {
        entries.clear();
        accesses = 0;
    }
    size_t size() const { return entries.size(); }
};

} // namespace sim
