#include "sim/Trace.h"

#include <cstdio>

namespace sim {

std::string Hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, (unsigned long long)v);
    return buf;
}

const char* AccessKindName(AccessKind kind) {
    switch (kind) {
    case AccessKind::MmioRead:
        return "mmio-read";
    case AccessKind::MmioWrite:
        return "mmio-write";
    case AccessKind::IoRead:
        return "io-read";
    case AccessKind::IoWrite:
        return "io-write";
    case AccessKind::MsrRead:
        return "msr-read";
    case AccessKind::MsrWrite:
        return "msr-write";
    case AccessKind::Cpuid:
        return "cpuid";
    case AccessKind::CrRead:
        return "cr-read";
    case AccessKind::CrWrite:
        return "cr-write";
    case AccessKind::Wbinvd:
        return "wbinvd";
    case AccessKind::ReadInterruptFlag:
        return "read-if";
    case AccessKind::DisableInterrupts:
        return "cli";
    case AccessKind::EnableInterrupts:
        return "sti";
    case AccessKind::ReadIdtBase:
        return "sidt";
    case AccessKind::Pause:
        return "pause";
    case AccessKind::Service:
        return "service";
    case AccessKind::Marker:
        return "marker";
    }
    return "?";
}

bool SameAccess(const TraceEntry& a, const TraceEntry& b) {
    return a.kind == b.kind && a.width == b.width && a.address == b.address && a.value == b.value &&
           a.note == b.note;
}

std::string FormatEntry(const TraceEntry& e) {
    char buf[160];
    const double ms = double(e.timeNs) / 1e6;
    switch (e.kind) {
    case AccessKind::MmioRead:
    case AccessKind::MmioWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s %u 0x%08llX = 0x%0*llX", ms,
                      AccessKindName(e.kind), e.width * 8, (unsigned long long)e.address,
                      e.width * 2, (unsigned long long)e.value);
        break;
    case AccessKind::IoRead:
    case AccessKind::IoWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s %u port 0x%04llX = 0x%0*llX", ms,
                      AccessKindName(e.kind), e.width * 8, (unsigned long long)e.address,
                      e.width * 2, (unsigned long long)e.value);
        break;
    case AccessKind::MsrRead:
    case AccessKind::MsrWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s msr 0x%03llX = 0x%016llX", ms,
                      AccessKindName(e.kind), (unsigned long long)e.address,
                      (unsigned long long)e.value);
        break;
    case AccessKind::Cpuid:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s leaf 0x%08llX eax 0x%08llX edx 0x%08llX",
                      ms, AccessKindName(e.kind), (unsigned long long)e.address,
                      (unsigned long long)(e.value & 0xFFFFFFFF),
                      (unsigned long long)(e.value >> 32));
        break;
    case AccessKind::CrRead:
    case AccessKind::CrWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s cr%llu = 0x%08llX", ms,
                      AccessKindName(e.kind), (unsigned long long)e.address,
                      (unsigned long long)e.value);
        break;
    case AccessKind::Service:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s -> 0x%08llX", ms, AccessKindName(e.kind),
                      (unsigned long long)e.value);
        break;
    case AccessKind::Marker:
        std::snprintf(buf, sizeof buf, "%12.6f ms  ==", ms);
        break;
    default:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s 0x%llX", ms, AccessKindName(e.kind),
                      (unsigned long long)e.value);
        break;
    }
    std::string s = buf;
    if (!e.device.empty()) {
        s += "  [" + e.device + "]";
    }
    if (!e.note.empty()) {
        s += "  " + e.note;
    }
    return s;
}

} // namespace sim
