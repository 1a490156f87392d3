// The boot processor as the module sees it: MSRs, CPUID, control registers, the interrupt
// flag, IDTR. MTRR MSRs are delegated to the MTRR unit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "sim/MtrrUnit.h"

namespace sim {

struct CpuidLeaf {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// A fault on one MSR: writes that do not stick (the processor takes them without a fault), or
// reads that answer a stated value whatever it holds.
struct MsrFault {
    bool ignoreWrites = false;
    std::optional<uint64_t> readValue;
};

class Cpu {
  public:
    Cpu();

    uint32_t cr0 = 0x60000011; // CD and NW set, as after reset with cache-as-RAM set up
    uint32_t cr3 = 0;
    uint32_t cr4 = 0;
    bool interruptsEnabled = false;
    uint32_t idtBase = 0;
    uint64_t wbinvdCount = 0;

    std::map<uint32_t, CpuidLeaf> cpuid;
    std::map<uint32_t, uint64_t> msrs; // MSRs other than the MTRRs
    MtrrUnit mtrr;
    std::map<uint32_t, MsrFault> msrFaults;
    bool ignoresCrWrites[5] = {}; // by control register (0, 3 and 4 are modelled)

    // Builds CPUID leaves 1, 0x80000000 and 0x80000008 from the processor's features.
    // A width of 0 means the processor has no leaf 0x80000008.
    void SetFeatures(bool sse2, bool mtrrSupported, uint32_t physAddrWidth);

    CpuidLeaf Cpuid(uint32_t leaf) const;
    uint64_t ReadMsr(uint32_t index) const;
    // False when the write did not stick (a fault of the platform).
    bool WriteMsr(uint32_t index, uint64_t value);
    uint32_t ReadCr(unsigned number) const;
    bool WriteCr(unsigned number, uint32_t value); // likewise
};

} // namespace sim
