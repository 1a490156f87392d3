// A simulated processor with MTRRs and nothing else, for calling the MTRR code directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace mtrrtest {

constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
constexpr uint32_t UC = 0, WC = 1, WT = 4, WP = 5, WB = 6;

// An access as the MTRR tests compare them: kind, index or register number, value.
struct CpuAccess {
    sim::AccessKind kind;
    uint64_t address;
    uint64_t value;
    bool operator==(const CpuAccess&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CpuAccess& a);
inline CpuAccess MsrRead(uint64_t msr, uint64_t v) {
    return {sim::AccessKind::MsrRead, msr, v};
}
inline CpuAccess MsrWrite(uint64_t msr, uint64_t v) {
    return {sim::AccessKind::MsrWrite, msr, v};
}

class MtrrTestPlatform {
  public:
    // The platform becomes the active one. Default type UC, MTRRs and fixed ranges enabled,
    // caching enabled, interrupts disabled.
    explicit MtrrTestPlatform(uint32_t width = 36, uint32_t slots = 8, bool fixedRanges = true);
    MtrrTestPlatform(const MtrrTestPlatform&) = delete;

    sim::Platform platform;
    sim::MtrrUnit& mtrr() { return platform.cpu.mtrr; }

    // Resets the MTRRs to an empty state of the given shape (no trace, no checks).
    void Reset(uint32_t width, uint32_t slots, bool fixedRanges = true);
    void SetDefaultType(uint32_t type, bool enabled = true, bool fixedEnabled = true);
    // Puts the encoding of [base, base + length) into slot n.
    void SetSlot(uint32_t n, uint64_t base, uint64_t length, uint32_t type);
    void SetSlotRaw(uint32_t n, uint64_t baseMsr, uint64_t maskMsr);

    std::vector<CpuAccess> Accesses() const; // every recorded processor access
    std::vector<CpuAccess> MsrAccesses() const;
    std::vector<CpuAccess> MsrWrites() const;
    size_t CountKind(sim::AccessKind kind) const;
    // The faults as text, for assertion messages.
    std::string Faults() const;
};

} // namespace mtrrtest
