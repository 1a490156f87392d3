#include "sim/Report.h"

#include <cstdio>
#include <map>

#include "pi/Hob.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

ReportValue ReportValue::Flag(bool value) {
    ReportValue v;
    v.kind_ = Kind::Flag;
    v.number_ = value ? 1 : 0;
    return v;
}
ReportValue ReportValue::Dec(uint64_t value) {
    ReportValue v;
    v.kind_ = Kind::Number;
    v.number_ = value;
    return v;
}
ReportValue ReportValue::Hex(uint64_t value, int digits) {
    ReportValue v = Dec(value);
    v.form_ = Form::Hex;
    v.digits_ = digits;
    return v;
}
ReportValue ReportValue::Ns(uint64_t nanoseconds) {
    ReportValue v = Dec(nanoseconds);
    v.form_ = Form::Nanoseconds;
    return v;
}
ReportValue ReportValue::Text(std::string text) {
    ReportValue v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(text);
    return v;
}
ReportValue ReportValue::List() {
    ReportValue v;
    v.kind_ = Kind::List;
    return v;
}
ReportValue ReportValue::Record() {
    ReportValue v;
    v.kind_ = Kind::Record;
    return v;
}

ReportValue& ReportValue::Add(std::string key, ReportValue value) {
    if (kind_ == Kind::Null) {
        kind_ = Kind::Record;
    }
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
}

ReportValue& ReportValue::Push(ReportValue value) {
    if (kind_ == Kind::Null) {
        kind_ = Kind::List;
    }
    items_.push_back(std::move(value));
    return items_.back();
}

const ReportValue* ReportValue::Find(std::string_view key) const {
    for (auto& [k, v] : members_) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

namespace {
std::string FormatMs(uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", double(ns) / 1e6);
    return buf;
}

bool IsScalar(const ReportValue& v) {
    return v.kind() != ReportValue::Kind::List && v.kind() != ReportValue::Kind::Record;
}

std::string ScalarText(const ReportValue& v) {
    switch (v.kind()) {
    case ReportValue::Kind::Null:
        return "none";
    case ReportValue::Kind::Flag:
        return v.flag() ? "yes" : "no";
    case ReportValue::Kind::Text:
        return v.text();
    case ReportValue::Kind::Number:
        switch (v.form()) {
        case ReportValue::Form::Hex:
            return sim::Hex(v.number(), v.digits());
        case ReportValue::Form::Nanoseconds:
            return FormatMs(v.number());
        case ReportValue::Form::Decimal:
            return std::to_string(v.number());
        }
        break;
    default:
        break;
    }
    return "";
}

// A member's name in the text: a time shows in milliseconds, so its "_ns" goes.
std::string TextKey(const std::string& key, const ReportValue& v) {
    const bool ns = v.kind() == ReportValue::Kind::Number &&
                    v.form() == ReportValue::Form::Nanoseconds && key.size() > 3 &&
                    key.compare(key.size() - 3, 3, "_ns") == 0;
    return ns ? key.substr(0, key.size() - 3) : key;
}

// A value on one line: lists in brackets, records as "key value" pairs.
std::string InlineText(const ReportValue& v) {
    if (v.kind() == ReportValue::Kind::List) {
        std::string out = "[";
        for (auto& item : v.items()) {
            out += (out.size() > 1 ? ", " : "") + InlineText(item);
        }
        return out + "]";
    }
    if (v.kind() == ReportValue::Kind::Record) {
        std::string out;
        for (auto& [k, m] : v.members()) {
            const std::string text = IsScalar(m) || m.kind() == ReportValue::Kind::List
                                         ? InlineText(m)
                                         : "{" + InlineText(m) + "}";
            out += (out.empty() ? "" : ", ") + TextKey(k, m) + " " + text;
        }
        return out;
    }
    return ScalarText(v);
}

bool AllScalars(const ReportValue& list) {
    for (auto& item : list.items()) {
        if (!IsScalar(item)) {
            return false;
        }
    }
    return true;
}

void AppendLines(const ReportValue& v, const std::string& indent, std::vector<std::string>& out) {
    if (v.kind() == ReportValue::Kind::List) {
        if (v.items().empty()) {
            out.push_back(indent + "none");
        }
        for (auto& item : v.items()) {
            out.push_back(indent + InlineText(item));
        }
        return;
    }
    if (v.kind() != ReportValue::Kind::Record) {
        out.push_back(indent + ScalarText(v));
        return;
    }
    for (auto& [k, m] : v.members()) {
        if (IsScalar(m) || (m.kind() == ReportValue::Kind::List && AllScalars(m))) {
            out.push_back(indent + TextKey(k, m) + " = " + InlineText(m));
        } else {
            out.push_back(indent + k + ":");
            AppendLines(m, indent + "  ", out);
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

// The HOB's fields that lie inside it, by its record table (the header is shown apart).
void Decode(HobView& v, const RecordLayout& layout, const uint8_t* h) {
    const RecordView hob(layout, h, v.length);
    for (const RecordField& f : layout.fields) {
        if (f.offset >= records::HobHeader.size && hob.Holds(f.name)) {
            v.fields.push_back(
                {f.name, f.IsGuid() ? FormatGuid(hob.Guid(f.name)) : Hex(hob.Get(f.name))});
        }
    }
}

std::vector<DeviceAccessCounts> CountByDevice(const Trace& trace) {
    static const std::string Nothing = "(nothing)", ControlRegisters = "cpu control registers",
                             Msrs = "cpu MSRs";
    // Polling loops make long runs of one device: the last one's counts are kept at hand.
    std::map<std::string_view, DeviceAccessCounts> m;
    std::string_view lastDevice;
    DeviceAccessCounts* last = nullptr;
    for (auto& e : trace.entries) {
        const bool read = e.kind == AccessKind::MmioRead || e.kind == AccessKind::IoRead ||
                          e.kind == AccessKind::MsrRead;
        const bool write = e.kind == AccessKind::MmioWrite || e.kind == AccessKind::IoWrite ||
                           e.kind == AccessKind::MsrWrite || e.kind == AccessKind::CrWrite;
        if (!read && !write) {
            continue;
        }
        std::string_view dev = e.device.empty() ? std::string_view(Nothing) : e.device;
        if (dev == "cpu") {
            dev = e.kind == AccessKind::CrWrite ? ControlRegisters : Msrs;
        }
        if (last == nullptr || dev != lastDevice) {
            last = &m[dev];
            last->device = dev;
            lastDevice = dev;
        }
        (read ? last->reads : last->writes) += e.count;
    }
    std::vector<DeviceAccessCounts> out;
    for (auto& [dev, c] : m) {
        out.push_back(c);
    }
    return out;
}
} // namespace

nlohmann::json ToJson(const ReportValue& v) {
    switch (v.kind()) {
    case ReportValue::Kind::Null:
        return nullptr;
    case ReportValue::Kind::Flag:
        return v.flag();
    case ReportValue::Kind::Number:
        return v.number();
    case ReportValue::Kind::Text:
        return v.text();
    case ReportValue::Kind::List: {
        nlohmann::json a = nlohmann::json::array();
        for (auto& item : v.items()) {
            a.push_back(ToJson(item));
        }
        return a;
    }
    case ReportValue::Kind::Record: {
        nlohmann::json o = nlohmann::json::object();
        for (auto& [k, m] : v.members()) {
            o[k] = ToJson(m);
        }
        return o;
    }
    }
    return nullptr;
}

std::vector<std::string> TextLines(const ReportValue& v) {
    std::vector<std::string> out;
    AppendLines(v, "", out);
    return out;
}

std::vector<HobView> ReadHobList(Board& board) {
    std::vector<HobView> out;
    Platform& p = *board.platform;
    for (const HobLocation& at : WalkHobList(p, board.core->hobListBase())) {
        HobView v{at.address, at.type, at.length, HobTypeName(at.type), "", "", {}};
        if (at.broken) {
            v.fields.push_back({"error", "HOB runs out of RAM or is shorter than its header"});
            out.push_back(v);
            break;
        }
        const uint8_t* h = p.RamPointer(at.address, at.length);
        const RecordLayout& layout = HobLayout(h, at.type, at.length);
        if (v.type == EFI_HOB_TYPE_GUID_EXTENSION &&
            RecordView(records::GuidHob, h, v.length).Holds("Name")) {
            const EFI_GUID g = RecordView(records::GuidHob, h, v.length).Guid("Name");
            v.name = GuidName(g);
            v.guid = FormatGuid(g);
        }
        if (&layout != &records::HobHeader && &layout != &records::GuidHob) {
            Decode(v, layout, h);
        }
        out.push_back(v);
    }
    return out;
}

std::vector<ProgressCodeView> ProgressCodes(const Trace& trace) {
    std::vector<ProgressCodeView> out;
    for (auto& e : trace.entries) {
        // The same code written again at once is a run: each write counts.
        const uint64_t step = e.count > 1 ? (e.lastTimeNs - e.timeNs) / (e.count - 1) : 0;
        for (uint64_t n = 0; e.kind == AccessKind::IoWrite && e.address == 0x80 && n < e.count;
             ++n) {
            out.push_back({uint32_t(e.value), e.timeNs + n * step});
        }
    }
    return out;
}

BootReport BuildReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    BootReport r;
    const Trace& trace = board.platform->trace;
    r.platform = board.platformName;
    r.engine = engine.Name();
    r.virtualTimeNs = board.platform->timeNs;
    r.outcome = outcome;
    r.runs = engine.stats;
    r.progressCodes = ProgressCodes(trace);
    for (auto& e : trace.entries) {
        if (e.kind == AccessKind::Service) {
            r.services.push_back({ServiceText(*e.service), e.value, e.timeNs});
        }
    }
    r.hobs = ReadHobList(board);
    r.allocations = board.core->allocations();
    r.accessesPerDevice = CountByDevice(trace);
    r.traceEntries = trace.entries.size();
    for (auto& reporter : board.reporters) {
        reporter(board, r.sections);
    }
    return r;
}

nlohmann::json RenderJson(const BootReport& r) {
    using nlohmann::json;
    json j;
    j["schema"] = "socsim-report/1";
    j["platform"] = r.platform;
    j["engine"] = r.engine;
    j["virtual_time_ns"] = r.virtualTimeNs;
    j["entry_status"] = {{"pre_memory", r.outcome.preMemoryStatus},
                         {"post_memory", r.outcome.postMemoryStatus}};
    j["runs"] = json::array();
    for (auto& s : r.runs) {
        j["runs"].push_back({{"name", s.name},
                             {"status", s.status},
                             {"instructions", s.instructions},
                             {"peak_stack_bytes", s.peakStackBytes},
                             {"start_ns", s.startNs},
                             {"end_ns", s.endNs}});
    }
    j["progress_codes"] = json::array();
    for (auto& c : r.progressCodes) {
        j["progress_codes"].push_back(
            {{"code", c.value & 0xFFF}, {"value", c.value}, {"time_ns", c.timeNs}});
    }
    j["services"] = json::array();
    for (auto& s : r.services) {
        j["services"].push_back({{"call", s.call}, {"status", s.status}, {"time_ns", s.timeNs}});
    }
    j["hobs"] = json::array();
    for (auto& h : r.hobs) {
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
        for (auto& field : h.fields) {
            f[field.name] = field.value;
        }
        hj["fields"] = f;
        j["hobs"].push_back(hj);
    }
    j["allocations"] = json::array();
    for (auto& a : r.allocations) {
        j["allocations"].push_back(
            {{"address", a.address}, {"pages", a.pages}, {"memory_type", a.memoryType}});
    }
    j["accesses_per_device"] = json::object();
    for (auto& c : r.accessesPerDevice) {
        j["accesses_per_device"][c.device] = {{"reads", c.reads}, {"writes", c.writes}};
    }
    j["trace_entries"] = r.traceEntries;
    j["sections"] = json::object();
    for (auto& s : r.sections) {
        j["sections"][s.key] = ToJson(s.data);
    }
    return j;
}

std::string RenderText(const BootReport& r) {
    std::string o;
    auto line = [&](const std::string& s) { o += s + "\n"; };
    line("Boot report: " + r.platform + " (" + r.engine + " engine)");
    line("Virtual time at the end of PEI: " + FormatMs(r.virtualTimeNs));
    line("Entry point returned " + Hex(r.outcome.preMemoryStatus, 8) + " from flash and " +
         Hex(r.outcome.postMemoryStatus, 8) + " from memory");
    line("");
    line("Runs");
    for (auto& s : r.runs) {
        std::string l = "  " + s.name + ": status " + Hex(s.status, 8);
        if (s.instructions) {
            l += ", " + std::to_string(s.instructions) + " instructions, peak stack " +
                 std::to_string(s.peakStackBytes) + " bytes";
        }
        line(l);
    }
    line("");
    line("Progress codes (port 0x80)");
    for (auto& c : r.progressCodes) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  %12s  0x%03X  (written 0x%08X)",
                      FormatMs(c.timeNs).c_str(), c.value & 0xFFF, c.value);
        line(buf);
    }
    line("");
    line("PEI services called");
    for (auto& s : r.services) {
        line("  " + FormatMs(s.timeNs) + "  " + s.call + "  = " + Hex(s.status, 8));
    }
    line("");
    line("HOB list");
    for (auto& h : r.hobs) {
        line("  " + Hex(h.address, 8) + "  " + h.typeName + (h.name.empty() ? "" : " " + h.name) +
             (h.guid.empty() || h.guid == h.name ? "" : " {" + h.guid + "}") + ", length " +
             Hex(h.length));
        for (auto& f : h.fields) {
            line("      " + f.name + " = " + f.value);
        }
    }
    if (!r.allocations.empty()) {
        line("");
        line("Pages allocated");
        for (auto& a : r.allocations) {
            line("  " + Hex(a.address, 8) + "  " + std::to_string(a.pages) +
                 " page(s), memory type " + std::to_string(a.memoryType) +
                 (a.memoryType == 10 ? " (ACPI NVS)" : ""));
        }
    }
    for (auto& s : r.sections) {
        line("");
        line(s.title);
        for (auto& l : TextLines(s.data)) {
            line("  " + l);
        }
    }
    line("");
    line("Accesses per device (reads / writes)");
    for (auto& c : r.accessesPerDevice) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "  %-32s %8llu / %llu", c.device.c_str(),
                      (unsigned long long)c.reads, (unsigned long long)c.writes);
        line(buf);
    }
    line("");
    line("Trace: " + std::to_string(r.traceEntries) + " entries (socsim --trace prints them)");
    return o;
}

nlohmann::json JsonReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    return RenderJson(BuildReport(board, engine, outcome));
}

std::string TextReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    return RenderText(BuildReport(board, engine, outcome));
}

} // namespace sim
