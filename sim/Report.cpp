#include "sim/Report.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "pi/Hob.h"
#include "sim/Guids.h"

namespace sim {

namespace {
uint64_t Le(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

struct FieldSpec {
    uint32_t offset;
    unsigned bytes;
    const char* name;
};

// Decoders of the GUID HOBs this firmware exchanges, field by field.
const FieldSpec DebugUnitHobFields[] = {
    {0x18, 4, "Window0Base"},    {0x1C, 4, "Window1Base"},    {0x3C, 1, "EnableMode"},
    {0x3D, 1, "ForwardedFlag"},  {0x3E, 1, "TableEnable"},    {0x3F, 1, "SecondCopyEnable"},
    {0x40, 4, "Window0SizeMiB"}, {0x44, 4, "Window1SizeMiB"}, {0x48, 1, "Mode"},
    {0x49, 1, "Window0Option"},  {0x4A, 1, "Window1Option"},  {0x4B, 1, "Reg1C00Field4"},
    {0x4C, 1, "Reg1C00Field20"}, {0x4D, 1, "Reg1C00Field16"}, {0x4E, 1, "Reg17080Setting"},
    {0x4F, 1, "IpcEbSetting"},   {0x50, 1, "ExtraEnable"},
};
const FieldSpec DebugUnitMemoryHobFields[] = {
    {0x18, 8, "Copy0Address"},      {0x20, 4, "Copy0Size"},      {0x24, 4, "Copy0Reg110"},
    {0x28, 8, "Copy1Address"},      {0x30, 4, "Copy1Size"},      {0x34, 4, "Copy1Reg110"},
    {0x38, 1, "Window0StatusBit1"}, {0x40, 8, "Window0Address"}, {0x48, 4, "Window0Bytes"},
};

template <size_t N> void Decode(HobView& v, const uint8_t* h, const FieldSpec (&fields)[N]) {
    for (auto& f : fields) {
        if (f.offset + f.bytes <= v.length) {
            v.fields.push_back({f.name, Hex(Le(h + f.offset, f.bytes))});
        }
    }
}

const char* HobTypeName(uint16_t type) {
    switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
        return "handoff";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
        return "memory allocation";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
        return "resource descriptor";
    case EFI_HOB_TYPE_GUID_EXTENSION:
        return "GUID extension";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
        return "end of list";
    default:
        return "other";
    }
}
} // namespace

std::vector<HobView> ReadHobList(Board& board) {
    std::vector<HobView> out;
    Platform& p = *board.platform;
    uint32_t at = board.core->hobListBase();
    for (int guard = 0; guard < 4096; ++guard) {
        const uint8_t* h = p.RamPointer(at, 8);
        if (h == nullptr) {
            break;
        }
        HobView v{at, uint16_t(Le(h, 2)), uint16_t(Le(h + 2, 2)), "", "", "", {}};
        v.typeName = HobTypeName(v.type);
        if (p.RamPointer(at, v.length) == nullptr || v.length < 8) {
            v.fields.push_back({"error", "HOB runs out of RAM or is shorter than its header"});
            out.push_back(v);
            break;
        }
        if (v.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && v.length >= 0x30) {
            v.fields = {{"Owner", FormatGuid(*reinterpret_cast<const EFI_GUID*>(h + 8))},
                        {"ResourceType", Hex(Le(h + 0x18, 4))},
                        {"ResourceAttribute", Hex(Le(h + 0x1C, 4))},
                        {"PhysicalStart", Hex(Le(h + 0x20, 8))},
                        {"ResourceLength", Hex(Le(h + 0x28, 8))}};
        } else if (v.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && v.length >= 0x30) {
            v.fields = {{"Name", FormatGuid(*reinterpret_cast<const EFI_GUID*>(h + 8))},
                        {"MemoryBaseAddress", Hex(Le(h + 0x18, 8))},
                        {"MemoryLength", Hex(Le(h + 0x20, 8))},
                        {"MemoryType", Hex(Le(h + 0x28, 4))},
                        {"Reserved", Hex(Le(h + 0x2C, 4))}};
        } else if (v.type == EFI_HOB_TYPE_HANDOFF && v.length >= 0x38) {
            v.fields = {{"Version", Hex(Le(h + 8, 4))}, {"EfiEndOfHobList", Hex(Le(h + 0x30, 8))}};
        } else if (v.type == EFI_HOB_TYPE_GUID_EXTENSION && v.length >= 0x18) {
            EFI_GUID g;
            std::memcpy(&g, h + 8, sizeof g);
            v.name = GuidName(g);
            v.guid = FormatGuid(g);
            if (g == guids::DebugUnitHob) {
                Decode(v, h, DebugUnitHobFields);
            } else if (g == guids::DebugUnitMemoryHob) {
                Decode(v, h, DebugUnitMemoryHobFields);
            }
        }
        out.push_back(v);
        if (v.type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
            break;
        }
        at += v.length;
    }
    return out;
}

std::vector<ProgressCodeView> ProgressCodes(const Trace& trace) {
    std::vector<ProgressCodeView> out;
    for (auto& e : trace.entries) {
        if (e.kind == AccessKind::IoWrite && e.address == 0x80) {
            out.push_back({uint32_t(e.value), e.timeNs});
        }
    }
    return out;
}

namespace {
struct DeviceCounts {
    uint64_t reads = 0, writes = 0;
};

std::map<std::string, DeviceCounts> CountByDevice(const Trace& trace) {
    std::map<std::string, DeviceCounts> m;
    for (auto& e : trace.entries) {
        const bool read = e.kind == AccessKind::MmioRead || e.kind == AccessKind::IoRead ||
                          e.kind == AccessKind::MsrRead;
        const bool write = e.kind == AccessKind::MmioWrite || e.kind == AccessKind::IoWrite ||
                           e.kind == AccessKind::MsrWrite || e.kind == AccessKind::CrWrite;
        if (!read && !write) {
            continue;
        }
        std::string dev = e.device.empty() ? "(nothing)" : e.device;
        if (dev == "cpu") {
            dev = e.kind == AccessKind::CrWrite ? "cpu control registers" : "cpu MSRs";
        }
        (read ? m[dev].reads : m[dev].writes) += e.count;
    }
    return m;
}

std::vector<ReportSection> ExtraSections(Board& board) {
    std::vector<ReportSection> sections;
    for (auto& r : board.reporters) {
        r(board, sections);
    }
    return sections;
}

std::string FormatMs(uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", double(ns) / 1e6);
    return buf;
}
} // namespace

nlohmann::json JsonReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    using nlohmann::json;
    json j;
    j["schema"] = "socsim-report/1";
    j["platform"] = board.platformName;
    j["engine"] = engine.Name();
    j["virtual_time_ns"] = board.platform->timeNs;
    j["entry_status"] = {{"pre_memory", outcome.preMemoryStatus},
                         {"post_memory", outcome.postMemoryStatus}};
    j["runs"] = json::array();
    for (auto& s : engine.stats) {
        j["runs"].push_back({{"name", s.name},
                             {"status", s.status},
                             {"instructions", s.instructions},
                             {"peak_stack_bytes", s.peakStackBytes},
                             {"start_ns", s.startNs},
                             {"end_ns", s.endNs}});
    }
    j["progress_codes"] = json::array();
    for (auto& c : ProgressCodes(board.platform->trace)) {
        j["progress_codes"].push_back(
            {{"code", c.value & 0xFFF}, {"value", c.value}, {"time_ns", c.timeNs}});
    }
    j["services"] = json::array();
    for (auto& e : board.platform->trace.entries) {
        if (e.kind == AccessKind::Service) {
            j["services"].push_back(
                {{"call", ServiceText(*e.service)}, {"status", e.value}, {"time_ns", e.timeNs}});
        }
    }
    j["hobs"] = json::array();
    for (auto& h : ReadHobList(board)) {
        json hj = {{"address", h.address},
                   {"type", h.type},
                   {"type_name", h.typeName},
                   {"length", h.length}};
        if (!h.name.empty()) {
            hj["name"] = h.name;
        }
        if (!h.guid.empty()) {
            hj["guid"] = h.guid;
        }
        json f = json::object();
        for (auto& [k, v] : h.fields) {
            f[k] = v;
        }
        hj["fields"] = f;
        j["hobs"].push_back(hj);
    }
    j["allocations"] = json::array();
    for (auto& a : board.core->allocations()) {
        j["allocations"].push_back(
            {{"address", a.address}, {"pages", a.pages}, {"memory_type", a.memoryType}});
    }
    j["accesses_per_device"] = json::object();
    for (auto& [dev, c] : CountByDevice(board.platform->trace)) {
        j["accesses_per_device"][dev] = {{"reads", c.reads}, {"writes", c.writes}};
    }
    j["trace_entries"] = board.platform->trace.entries.size();
    j["sections"] = json::object();
    for (auto& s : ExtraSections(board)) {
        j["sections"][s.key] = s.data;
    }
    return j;
}

std::string TextReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    std::string o;
    auto line = [&](const std::string& s) { o += s + "\n"; };
    line("Boot report: " + board.platformName + " (" + engine.Name() + " engine)");
    line("Virtual time at the end of PEI: " + FormatMs(board.platform->timeNs));
    line("Entry point returned " + Hex(outcome.preMemoryStatus, 8) + " from flash and " +
         Hex(outcome.postMemoryStatus, 8) + " from memory");
    line("");
    line("Runs");
    for (auto& s : engine.stats) {
        std::string l = "  " + s.name + ": status " + Hex(s.status, 8);
        if (s.instructions) {
            l += ", " + std::to_string(s.instructions) + " instructions, peak stack " +
                 std::to_string(s.peakStackBytes) + " bytes";
        }
        line(l);
    }
    line("");
    line("Progress codes (port 0x80)");
    for (auto& c : ProgressCodes(board.platform->trace)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  %12s  0x%03X  (written 0x%08X)",
                      FormatMs(c.timeNs).c_str(), c.value & 0xFFF, c.value);
        line(buf);
    }
    line("");
    line("PEI services called");
    for (auto& e : board.platform->trace.entries) {
        if (e.kind == AccessKind::Service) {
            line("  " + FormatMs(e.timeNs) + "  " + ServiceText(*e.service) + "  = " +
                 Hex(e.value, 8));
        }
    }
    line("");
    line("HOB list");
    for (auto& h : ReadHobList(board)) {
        line("  " + Hex(h.address, 8) + "  " + h.typeName + (h.name.empty() ? "" : " " + h.name) +
             ", length " + Hex(h.length));
        for (auto& [k, v] : h.fields) {
            line("      " + k + " = " + v);
        }
    }
    if (!board.core->allocations().empty()) {
        line("");
        line("Pages allocated");
        for (auto& a : board.core->allocations()) {
            line("  " + Hex(a.address, 8) + "  " + std::to_string(a.pages) +
                 " page(s), memory type " + std::to_string(a.memoryType) +
                 (a.memoryType == 10 ? " (ACPI NVS)" : ""));
        }
    }
    for (auto& s : ExtraSections(board)) {
        line("");
        line(s.title);
        for (auto& l : s.lines) {
            line("  " + l);
        }
    }
    line("");
    line("Accesses per device (reads / writes)");
    for (auto& [dev, c] : CountByDevice(board.platform->trace)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "  %-32s %8llu / %llu", dev.c_str(),
                      (unsigned long long)c.reads, (unsigned long long)c.writes);
        line(buf);
    }
    line("");
    line("Trace: " + std::to_string(board.platform->trace.entries.size()) +
         " entries (socsim --trace prints them)");
    return o;
}

} // namespace sim
