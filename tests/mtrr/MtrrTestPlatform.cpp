/*
 * Puts the simulated processor into a known MTRR state and turns its access trace into flat lists
 * that tests can compare. State is set with Poke, which leaves no trace, so the lists hold the
 * accesses of the code under test. Accesses expands the trace, and the two MSR lists filter its
 * result. A later Reset keeps the platform active but drops earlier slots, faults and trace
 * entries.
 */
#include "MtrrTestPlatform.h"

#include <ostream>

namespace mtrrtest {

std::ostream& operator<<(std::ostream& os, const CpuAccess& a) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s 0x%llX = 0x%llX", sim::AccessKindName(a.kind),
                  (unsigned long long)a.address, (unsigned long long)a.value);
    return os << buf;
}

MtrrTestPlatform::MtrrTestPlatform(uint32_t width, uint32_t slots, bool fixedRanges) {
    Reset(width, slots, fixedRanges);
    sim::SetActivePlatform(&platform);
}

void MtrrTestPlatform::Reset(uint32_t width, uint32_t slots, bool fixedRanges) {
    platform.cpu.SetFeatures(true, true, width);
    platform.cpu.mtrr = sim::MtrrUnit({true, slots, fixedRanges, width});
    platform.cpu.cr0 = 0x00000011;
    platform.cpu.cr4 = 0;
    platform.cpu.interruptsEnabled = false;
    SetDefaultType(UC);
    platform.trace.Clear();
}

void MtrrTestPlatform::SetDefaultType(uint32_t type, bool enabled, bool fixedEnabled) {
    mtrr().Poke(0x2FF, type | (enabled ? 0x800 : 0) | (fixedEnabled ? 0x400 : 0));
}

void MtrrTestPlatform::SetSlot(uint32_t n, uint64_t base, uint64_t length, uint32_t type) {
    // For width 36 the frame is 0xFFFFFF000, so 16 MiB gives 0xFFF000000, stored as 0xFFF000800
    // with the valid bit. The length must be a power of two and the base a multiple of it.
    const uint64_t frame = (mtrr().AddressLimit() - 1) & ~uint64_t(0xFFF);
    SetSlotRaw(n, base | type, ((0 - length) & frame) | 0x800);
}

void MtrrTestPlatform::SetSlotRaw(uint32_t n, uint64_t baseMsr, uint64_t maskMsr) {
    mtrr().Poke(0x200 + 2 * n, baseMsr);
    mtrr().Poke(0x201 + 2 * n, maskMsr);
}

std::vector<CpuAccess> MtrrTestPlatform::Accesses() const {
    std::vector<CpuAccess> out;
    for (const sim::TraceEntry& e : platform.trace.entries) {
        // One entry can stand for several equal accesses and is expanded into that many. The kind
        // test keeps the loop from running for markers and services, which are not processor
        // accesses.
        for (uint64_t n = 0;
             e.kind != sim::AccessKind::Marker && e.kind != sim::AccessKind::Service && n < e.count;
             ++n) {
            out.push_back({e.kind, e.address, e.value});
        }
    }
    return out;
}

std::vector<CpuAccess> MtrrTestPlatform::MsrAccesses() const {
    std::vector<CpuAccess> out;
    for (const CpuAccess& a : Accesses()) {
        if (a.kind == sim::AccessKind::MsrRead || a.kind == sim::AccessKind::MsrWrite) {
            out.push_back(a);
        }
    }
    return out;
}

std::vector<CpuAccess> MtrrTestPlatform::MsrWrites() const {
    std::vector<CpuAccess> out;
    for (const CpuAccess& a : Accesses()) {
        if (a.kind == sim::AccessKind::MsrWrite) {
            out.push_back(a);
        }
    }
    return out;
}

// Adds up the repeat counts, so a run of equal accesses counts in full.
size_t MtrrTestPlatform::CountKind(sim::AccessKind kind) const {
    size_t n = 0;
    for (const sim::TraceEntry& e : platform.trace.entries) {
        n += e.kind == kind ? e.count : 0;
    }
    return n;
}

std::string MtrrTestPlatform::Faults() const {
    std::string out;
    for (const sim::MtrrFault& f : platform.cpu.mtrr.faults) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "MSR 0x%X value 0x%llX: ", f.msr,
                      (unsigned long long)f.value);
        out += buf + f.reason + "\n";
    }
    return out;
}

} // namespace mtrrtest
