// The processor's memory-type range registers: capability, default type, fixed ranges and
// variable slots, with the checks a real processor enforces on writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class ConfigSection;

struct MtrrUnitConfig {
    bool mtrrSupported = true;        // CPUID leaf 1 EDX bit 12
    uint32_t variableSlots = 10;      // MSR 0xFE bits 7:0 (may exceed 32)
    bool fixedRangesSupported = true; // MSR 0xFE bit 8
    uint32_t physAddrWidth = 39;      // width the processor enforces
};

// What the processor's state is while an MSR is written, for the bracket checks.
struct WriteContext {
    bool cachingDisabled; // CR0.CD
    bool interruptsEnabled;
};

struct MtrrFault {
    uint32_t msr;
    uint64_t value;
    std::string reason;
};

// A range of addresses with the type the processor gives it (-1: undefined mix).
struct MemoryRangeType {
    uint64_t base;
    uint64_t end; // exclusive
    int type;
};

// "UC", "WC", "WT", "WP", "WB", or "type N" / "undefined".
std::string MemoryTypeName(int type);

class MtrrUnit {
  public:
    // Variable slots have MSRs 0x200 to 0x24F at most; the fixed-range MSRs follow.
    static constexpr uint32_t kAddressableSlots = 40;

    explicit MtrrUnit(const MtrrUnitConfig& config = {});

    const MtrrUnitConfig& config() const { return config_; }
    bool Handles(uint32_t msr) const;
    // Reading an MSR the processor does not have is recorded as a fault and reads 0.
    uint64_t Read(uint32_t msr) const;
    // Stores the value unless the processor would fault; a fault is recorded instead. A
    // write outside the update bracket is stored and recorded as a fault too.
    void Write(uint32_t msr, uint64_t value, const WriteContext& context);
    // Direct set-up by the platform (no checks, no trace).
    void Poke(uint32_t msr, uint64_t value);

    // Variable slot n as its two MSRs hold it.
    uint64_t SlotBase(uint32_t n) const { return Value(0x200 + 2 * n); }
    uint64_t SlotMask(uint32_t n) const { return Value(0x201 + 2 * n); }
    uint32_t SlotCount() const; // slots that have MSRs
    uint64_t AddressLimit() const { return uint64_t(1) << config_.physAddrWidth; }

    // The memory type the processor gives an address: 0 to 6, or -1 where overlapping
    // variable slots mix types the processor does not define.
    int EffectiveType(uint64_t address) const;
    // [0, 2^width) as merged ranges of one effective type each.
    std::vector<MemoryRangeType> MemoryMap() const;
    // The memory map and the valid slots as text for the report.
    std::string FormatMtrrState() const;

    mutable std::vector<MtrrFault> faults;

  private:
    uint64_t Value(uint32_t msr) const;
    bool IsVariable(uint32_t msr) const;
    static bool IsFixed(uint32_t msr);
    // Reason a write would fault, or "" when the processor takes it.
    std::string CheckValue(uint32_t msr, uint64_t value) const;
    uint64_t FrameMask() const;

    // Storage of an MTRR MSR; null for 0xFE and MSRs that are not MTRRs.
    const uint64_t* Slot(uint32_t msr) const;
    uint64_t* Slot(uint32_t msr) {
        return const_cast<uint64_t*>(static_cast<const MtrrUnit*>(this)->Slot(msr));
    }

    MtrrUnitConfig config_;
    uint64_t defaultType_ = 0;
    uint64_t fixed_[11] = {};
    uint64_t variable_[2 * kAddressableSlots] = {}; // base, mask, base, mask, ...
};

// Reads the [cpu.mtrr] section of a platform file into the unit: its slot count and fixed-range
// support (keeping the unit's CPUID support and width), the default-type MSR, fixed-range
// values and variable slots. Errors name the field.
void ConfigureMtrrUnit(MtrrUnit& unit, const ConfigSection& section);

} // namespace sim
