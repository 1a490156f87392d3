/*
 * Answers CPUID, MSR and control-register accesses from stored state, checking injected faults
 * first, passing MTRR indices to their own unit and reading absent leaves or MSRs as zero.
 */
#include "sim/Cpu.h"

namespace sim {

Cpu::Cpu() {
    SetFeatures(true, true, 39);
}

void Cpu::SetFeatures(bool sse2, bool mtrrSupported, uint32_t physAddrWidth) {
    cpuid[0] = {1, 0, 0, 0};
    CpuidLeaf& l1 = cpuid[1];
    l1.eax = 0x000906A0;                        // family 6 style signature
    // Assigned rather than OR-ed, so a repeated call drops feature bits left by the previous one.
    l1.edx = (1u << 0) | (1u << 4) | (1u << 5); // FPU, TSC, MSR
    if (mtrrSupported) {
        l1.edx |= 1u << 12;
    }
    if (sse2) {
        l1.edx |= (1u << 25) | (1u << 26);
    }
    if (physAddrWidth == 0) {
        cpuid[0x80000000] = {0x80000007, 0, 0, 0};
        // The constructor has already created this leaf, so a later width of 0 must remove it.
        cpuid.erase(0x80000008);
    } else {
        cpuid[0x80000000] = {0x80000008, 0, 0, 0};
        // Bits 0-7 give the physical width, bits 8-15 the linear one: 39 yields 0x3027.
        cpuid[0x80000008] = {physAddrWidth | (48u << 8), 0, 0, 0};
    }
}

CpuidLeaf Cpu::Cpuid(uint32_t leaf) const {
    auto it = cpuid.find(leaf);
    return it == cpuid.end() ? CpuidLeaf{} : it->second;
}

uint64_t Cpu::ReadMsr(uint32_t index) const {
    if (auto f = msrFaults.find(index); f != msrFaults.end() && f->second.readValue) {
        return *f->second.readValue;
    }
    if (mtrr.Handles(index)) {
        return mtrr.Read(index);
    }
    auto it = msrs.find(index);
    return it == msrs.end() ? 0 : it->second;
}

bool Cpu::WriteMsr(uint32_t index, uint64_t value) {
    if (auto f = msrFaults.find(index); f != msrFaults.end() && f->second.ignoreWrites) {
        return false;
    }
    if (mtrr.Handles(index)) {
        // Bit 30 of CR0 is CD, so the unit sees the cache and interrupt state at the moment of the
        // write.
        mtrr.Write(index, value, {(cr0 & (1u << 30)) != 0, interruptsEnabled});
        return true;
    }
    msrs[index] = value;
    return true;
}

uint32_t Cpu::ReadCr(unsigned number) const {
    // Numbers other than 0 and 3 select CR4.
    return number == 0 ? cr0 : number == 3 ? cr3 : cr4;
}

bool Cpu::WriteCr(unsigned number, uint32_t value) {
    if (number < 5 && ignoresCrWrites[number]) {
        return false;
    }
    (number == 0 ? cr0 : number == 3 ? cr3 : cr4) = value;
    return true;
}

} // namespace sim
