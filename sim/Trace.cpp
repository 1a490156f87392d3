#include "sim/Trace.h"

#include <cstdio>
#include <functional>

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
    case AccessKind::RamRead:
        return "ram-read";
    case AccessKind::RamWrite:
        return "ram-write";
    }
    return "?";
}

bool SameAccess(const TraceEntry& a, const TraceEntry& b) {
    return a.kind == b.kind && a.width == b.width && a.address == b.address && a.value == b.value &&
           a.device == b.device && a.note == b.note && a.registerName == b.registerName &&
           a.pci == b.pci && a.sideband == b.sideband &&
           (a.service == b.service || (a.service && b.service && *a.service == *b.service)) &&
           a.marker == b.marker && a.unclaimed == b.unclaimed;
}

void Trace::Add(TraceEntry e) {
    if (!enabled) {
        return;
    }
    // The boot runs the same whether its RAM accesses are traced or not: they count toward
    // none of its bounds.
    if (!IsRamAccess(e.kind)) {
        ++accesses;
    }
    // Service calls and milestones are events of their own; a repeated access extends a run.
    if (!entries.empty() && e.kind != AccessKind::Service && e.kind != AccessKind::Marker) {
        TraceEntry& last = entries.back();
        if (SameAccess(last, e)) {
            ++last.count;
            last.lastTimeNs = e.timeNs;
            return;
        }
    }
    entries.push_back(std::move(e));
}

Trace WithoutRamAccesses(const Trace& trace) {
    Trace out;
    out.accesses = trace.accesses;
    for (const TraceEntry& e : trace.entries) {
        if (IsRamAccess(e.kind)) {
            continue;
        }
        if (!out.entries.empty() && e.kind != AccessKind::Service && e.kind != AccessKind::Marker &&
            SameAccess(out.entries.back(), e)) {
            out.entries.back().count += e.count;
            out.entries.back().lastTimeNs = e.LastTimeNs();
            continue;
        }
        out.entries.push_back(e);
    }
    return out;
}

std::string GroupedCount(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}

namespace {
std::string Where(const TraceEntry& e) {
    std::string s;
    if (e.pci) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%u:%u:%u+0x%03X", e.pci->bus, e.pci->device,
                      e.pci->function, e.pci->offset);
        s = buf;
        if (!e.pci->claimed) {
            s += " no function";
        }
    }
    auto add = [&](const std::string& part) {
        if (!part.empty()) {
            s += (s.empty() ? "" : " ") + part;
        }
    };
    if (e.sideband) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "sb 0x%02X:0x%04X via %s", e.sideband->port,
                      e.sideband->offset, e.sideband->path.c_str());
        add(buf);
    }
    add(e.registerName);
    if (e.unclaimed && !e.pci) {
        add("unclaimed");
    }
    add(e.note);
    return s;
}

} // namespace

std::string ServiceText(const ServiceCall& c) {
    std::string s = c.name + "(" + c.guid;
    for (size_t i = 0; i < c.arguments.size(); ++i) {
        s += (i || !c.guid.empty() ? ", " : "") + c.arguments[i].name + " " +
             Hex(c.arguments[i].value);
    }
    s += ")";
    for (auto& r : c.results) {
        s += " " + r.name + " " + Hex(r.value);
    }
    if (!c.outcome.empty()) {
        s += ": " + c.outcome;
    }
    return s;
}

std::string FormatEntry(const TraceEntry& e) {
    char buf[160];
    const double ms = double(e.timeNs) / 1e6;
    switch (e.kind) {
    case AccessKind::MmioRead:
    case AccessKind::MmioWrite:
    case AccessKind::RamRead:
    case AccessKind::RamWrite:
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
    if (e.count > 1) {
        char span[64];
        std::snprintf(span, sizeof span, " times over %.3f ms",
                      double(e.lastTimeNs - e.timeNs) / 1e6);
        s += "  " + GroupedCount(e.count) + span;
    }
    if (!e.device.empty()) {
        s += "  [" + e.device + "]";
    }
    if (e.service) {
        s += "  " + ServiceText(*e.service);
    }
    if (!e.marker.empty()) {
        s += "  " + e.marker;
    }
    const std::string where = Where(e);
    if (!where.empty()) {
        s += "  " + where;
    }
    return s;
}

void FormatTrace(const std::vector<TraceEntry>& entries, bool everyEntry,
                 const std::function<void(const std::string&)>& line) {
    if (everyEntry) {
        for (auto& e : entries) {
            TraceEntry one = e;
            one.count = 1;
            // The accesses of a run cost the same each, so they are evenly spaced.
            const uint64_t span = e.LastTimeNs() - e.timeNs;
            for (uint64_t n = 0; n < e.count; ++n) {
                one.timeNs = e.timeNs + (e.count > 1 ? span / (e.count - 1) * n : 0);
                line(FormatEntry(one));
            }
        }
        return;
    }
    for (size_t i = 0; i < entries.size();) {
        const std::optional<Poll> poll = PollAt(entries, i, 3);
        if (!poll) {
            line(FormatEntry(entries[i]));
            ++i;
            continue;
        }
        const TraceEntry& first = entries[poll->first];
        const TraceEntry& last = entries[poll->last];
        char buf[200];
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s %u 0x%0*llX read %s times over %.3f ms",
                      double(first.timeNs) / 1e6, AccessKindName(first.kind), first.width * 8,
                      first.kind == AccessKind::IoRead ? 4 : 8, (unsigned long long)first.address,
                      GroupedCount(poll->reads).c_str(),
                      double(last.LastTimeNs() - first.timeNs) / 1e6);
        std::string s = buf;
        s += ", first " + Hex(first.value, first.width * 2) + ", last " +
             Hex(last.value, last.width * 2);
        if (poll->pauses) {
            s += ", " + GroupedCount(poll->pauses) + " pause(s) between";
        }
        if (!first.device.empty()) {
            s += "  [" + first.device + "]";
        }
        TraceEntry place = first; // where it polled, without what the first read said
        place.note.clear();
        const std::string where = Where(place);
        if (!where.empty()) {
            s += "  " + where;
        }
        line(s);
        i = poll->last + 1;
    }
}

std::optional<Poll> PollAt(const std::vector<TraceEntry>& entries, size_t at, uint64_t minReads) {
    const TraceEntry& first = entries[at];
    if (first.kind != AccessKind::MmioRead && first.kind != AccessKind::IoRead) {
        return std::nullopt;
    }
    auto samePlace = [&](const TraceEntry& e) {
        return e.kind == first.kind && e.width == first.width && e.address == first.address &&
               e.device == first.device;
    };
    Poll p;
    p.first = p.last = at;
    for (size_t j = at; j < entries.size(); ++j) {
        const TraceEntry& e = entries[j];
        if (samePlace(e)) {
            p.reads += e.count;
            p.unchangedAtEnd =
                e.value == entries[p.last].value && j != at ? p.unchangedAtEnd + e.count : e.count;
            p.last = j;
        } else if (e.kind == AccessKind::Pause) {
            p.pauses += e.count;
        } else if (!IsRamAccess(e.kind)) {
            break;
        }
    }
    // Pauses after the last read belong to what follows.
    if (p.reads < minReads) {
        return std::nullopt;
    }
    for (size_t j = p.last + 1; j < entries.size() && (entries[j].kind == AccessKind::Pause ||
                                                       IsRamAccess(entries[j].kind));
         ++j) {
        if (entries[j].kind == AccessKind::Pause) {
            p.pauses -= entries[j].count;
        }
    }
    return p;
}

} // namespace sim
