#include "tools/socsim/ReportView.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace socsim {

using nlohmann::json;

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& expected) {
    throw ReportError(path + ": expected " + expected);
}

const json& Member(const json& object, const std::string& key, const std::string& path) {
    if (!object.is_object()) {
        Fail(path, "an object");
    }
    auto it = object.find(key);
    if (it == object.end()) {
        throw ReportError((path.empty() ? "" : path + ".") + key + ": missing");
    }
    return *it;
}

std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

uint64_t NumberAt(const json& object, const std::string& key, const std::string& path) {
    return ReportNumber(Member(object, key, path), Join(path, key));
}

std::string TextAt(const json& object, const std::string& key, const std::string& path) {
    const json& v = Member(object, key, path);
    if (!v.is_string()) {
        Fail(Join(path, key), "a string");
    }
    return v.get<std::string>();
}

const json& ArrayAt(const json& object, const std::string& key, const std::string& path) {
    const json& v = Member(object, key, path);
    if (!v.is_array()) {
        Fail(Join(path, key), "an array");
    }
    return v;
}

std::string Item(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// What each progress code of the pre-memory run announces: the step that follows it. A code
// written inside a step (the root-port sequence writes 0xB10 itself) is a mark only; 0xA7F
// ends the run.
struct StepName {
    uint32_t code;
    const char* name;
};
constexpr StepName kSteps[] = {
    {0x000, "PublishSidebandWindow"},
    {0xB00, "ProgramSidebandBridgeBar"},
    {0xB02, "ProgramSmbusBase, EnsurePort80Decode, ApplyEarlyFixups"},
    {0xB7F, "SequenceRootPortReset"},
    {0xA00, "ConfigureDebugUnit"},
    {0xA50, "ConfigureGraphicsMemory"},
};
constexpr uint32_t kEndOfRunCode = 0xA7F;

const char* StepAfter(uint32_t code) {
    for (const StepName& s : kSteps) {
        if (s.code == code) {
            return s.name;
        }
    }
    return nullptr;
}

void ReadSteps(BootView& v) {
    for (const RunSpan& run : v.runs) {
        if (run.name != "pre-memory run" || run.endNs < run.startNs) {
            continue;
        }
        std::vector<StepSpan> steps;
        auto close = [&](uint64_t at) {
            if (!steps.empty() && steps.back().endNs == UINT64_MAX) {
                steps.back().endNs = std::max(at, steps.back().startNs);
            }
        };
        steps.push_back({StepAfter(0), 0, run.startNs, UINT64_MAX, run.name});
        for (const ProgressMark& p : v.progress) {
            if (p.timeNs < run.startNs || p.timeNs > run.endNs) {
                continue;
            }
            const char* name = StepAfter(p.code);
            if (name != nullptr && p.code != 0) {
                close(p.timeNs);
                steps.push_back({name, p.code, p.timeNs, UINT64_MAX, run.name});
            } else if (p.code == kEndOfRunCode) {
                close(p.timeNs);
            }
        }
        close(run.endNs);
        v.steps.insert(v.steps.end(), steps.begin(), steps.end());
    }
}

const RunSpan* RunAt(const BootView& v, uint64_t timeNs) {
    // The innermost run: the one that started last and has not ended.
    const RunSpan* best = nullptr;
    for (const RunSpan& r : v.runs) {
        if (r.startNs <= timeNs && timeNs <= r.endNs && (!best || r.startNs >= best->startNs)) {
            best = &r;
        }
    }
    return best;
}

void ReadWindows(BootView& v, const json& report) {
    const json& sections = Member(report, "sections", "");
    if (auto du = sections.find("debug_unit"); du != sections.end() && du->is_object()) {
        for (int w = 0; w < 2; ++w) {
            const std::string key = "window" + std::to_string(w);
            if (du->contains(key + "_base") && du->contains(key + "_bytes")) {
                const uint64_t base = NumberAt(*du, key + "_base", "sections.debug_unit");
                const uint64_t size = NumberAt(*du, key + "_bytes", "sections.debug_unit");
                if (size != 0) {
                    v.windows.push_back({"debug window " + std::to_string(w), base, size});
                }
            }
        }
    }
    // The sideband window as the module published it, else as the bridge decodes it.
    const json& hobs = ArrayAt(report, "hobs", "");
    for (size_t i = 0; i < hobs.size(); ++i) {
        const json& h = hobs[i];
        if (h.is_object() && h.value("type_name", "") == "resource descriptor" &&
            h.contains("fields") && h["fields"].contains("PhysicalStart") &&
            h["fields"].contains("ResourceLength")) {
            const std::string path = Item("hobs", i) + ".fields";
            v.windows.push_back({"sideband window", NumberAt(h["fields"], "PhysicalStart", path),
                                 NumberAt(h["fields"], "ResourceLength", path)});
            return;
        }
    }
    if (auto sb = sections.find("sideband"); sb != sections.end() && sb->contains("bar")) {
        const uint64_t bar = NumberAt(*sb, "bar", "sections.sideband");
        if (bar != 0) {
            v.windows.push_back({"sideband window", bar, 0x1000000});
        }
    }
}

void ReadMtrr(BootView& v, const json& report) {
    const json& sections = Member(report, "sections", "");
    auto mtrr = sections.find("mtrr");
    if (mtrr == sections.end()) {
        return;
    }
    if (!mtrr->is_object()) {
        Fail("sections.mtrr", "an object");
    }
    for (auto& [moment, state] : mtrr->items()) {
        // The moments hold a memory map; other members say how the update was planned.
        if (!state.is_object() || !state.contains("memory_map")) {
            continue;
        }
        const std::string path = "sections.mtrr." + moment;
        MtrrStateView s;
        s.moment = moment;
        const json& map = ArrayAt(state, "memory_map", path);
        for (size_t i = 0; i < map.size(); ++i) {
            const std::string at = Item(path + ".memory_map", i);
            TypedRange r{NumberAt(map[i], "base", at), NumberAt(map[i], "end", at),
                         TextAt(map[i], "type", at)};
            if (r.end <= r.base || (!s.map.empty() && r.base != s.map.back().end)) {
                Fail(at, "a range that follows the one before it, end above base");
            }
            s.map.push_back(r);
        }
        if (s.map.empty() || s.map.front().base != 0) {
            Fail(path + ".memory_map", "ranges from address 0");
        }
        s.limit = s.map.back().end;
        if (state.contains("slots")) {
            s.hasSlots = true;
            const json& slots = ArrayAt(state, "slots", path);
            for (size_t i = 0; i < slots.size(); ++i) {
                const std::string at = Item(path + ".slots", i);
                MtrrSlotView slot{uint32_t(NumberAt(slots[i], "slot", at)),
                                  NumberAt(slots[i], "base", at), NumberAt(slots[i], "mask", at), 0,
                                  TextAt(slots[i], "type", at)};
                slot.size = ((~slot.mask) & (s.limit - 1)) + 1;
                slot.size &= ~uint64_t(0xFFF);
                s.slots.push_back(slot);
            }
        }
        v.mtrrStates.push_back(std::move(s));
    }
    // The report keeps its moments in the order the boot reached them; JSON objects do not.
    static const char* const kOrder[] = {"at the start of the boot", "before memory is installed",
                                         "end of boot"};
    auto rank = [](const std::string& m) {
        for (size_t i = 0; i < std::size(kOrder); ++i) {
            if (m == kOrder[i]) {
                return int(i);
            }
        }
        return int(std::size(kOrder));
    };
    std::stable_sort(v.mtrrStates.begin(), v.mtrrStates.end(),
                     [&](auto& a, auto& b) { return rank(a.moment) < rank(b.moment); });
}

void ReadTrace(BootView& v, const json& report) {
    auto trace = report.find("trace");
    if (trace == report.end()) {
        return;
    }
    if (!trace->is_array()) {
        Fail("trace", "an array");
    }
    v.hasTrace = true;
    for (size_t i = 0; i < trace->size(); ++i) {
        const json& e = (*trace)[i];
        const std::string at = Item("trace", i);
        const std::string kind = TextAt(e, "kind", at);
        if (kind == "service" || kind == "marker") {
            continue;
        }
        AccessView a{kind,
                     unsigned(NumberAt(e, "width", at)),
                     NumberAt(e, "address", at),
                     NumberAt(e, "value", at),
                     NumberAt(e, "time_ns", at),
                     0,
                     e.contains("count") ? NumberAt(e, "count", at) : 1,
                     AccessTrack(kind, e.contains("device") ? TextAt(e, "device", at) : ""),
                     ""};
        a.pauses = e.contains("pauses") ? NumberAt(e, "pauses", at) : 0;
        // Only a poll whose every reading changed carries its last one.
        a.eachReadChanges = e.contains("last_value");
        a.lastValue = a.eachReadChanges ? NumberAt(e, "last_value", at) : a.value;
        // What the access reached, where the report names it.
        for (const char* key : {"register", "note"}) {
            if (a.note.empty() && e.contains(key) && e[key].is_string()) {
                a.note = e[key].get<std::string>();
            }
        }
        a.lastTimeNs = e.contains("last_time_ns") ? NumberAt(e, "last_time_ns", at) : a.timeNs;
        if (a.lastTimeNs < a.timeNs) {
            Fail(at + ".last_time_ns", "a time not before time_ns");
        }
        AddAccess(v, std::move(a));
    }
}

} // namespace

std::string HexText(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, (unsigned long long)value);
    return buf;
}

std::string SizeText(uint64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    uint64_t n = bytes;
    while (n >= 1024 && n % 1024 == 0 && unit < 5) {
        n /= 1024;
        ++unit;
    }
    if (unit == 0 && bytes >= 1024) {
        return HexText(bytes) + " bytes";
    }
    return std::to_string(n) + " " + kUnits[unit];
}

uint64_t ReportNumber(const json& value, const std::string& path) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        return uint64_t(value.get<int64_t>());
    }
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const size_t from = hex ? 2 : 0;
        if (s.size() > from && s.size() - from <= (hex ? 16u : 20u)) {
            uint64_t v = 0;
            bool ok = true;
            for (size_t i = from; i < s.size() && ok; ++i) {
                const char c = s[i];
                int d = c >= '0' && c <= '9'          ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
                const uint64_t base = hex ? 16 : 10;
                if (d < 0 || v > (UINT64_MAX - uint64_t(d)) / base) {
                    ok = false;
                } else {
                    v = v * base + uint64_t(d);
                }
            }
            if (ok) {
                return v;
            }
        }
    }
    Fail(path, "an unsigned integer");
}

void AddAccess(BootView& v, AccessView a) {
    if (v.accesses.empty() || v.accesses.back().track != a.track) {
        if (std::find(v.devices.begin(), v.devices.end(), a.track) == v.devices.end()) {
            v.devices.push_back(a.track);
        }
    }
    if (a.count > 1 && a.lastTimeNs > a.timeNs) {
        v.waits.push_back({std::to_string(a.count) + " polls of " + HexText(a.address) +
                               (a.note.empty() ? "" : " (" + a.note + ")"),
                           a.timeNs, a.lastTimeNs, a.track});
    }
    v.accesses.push_back(std::move(a));
}

std::string AccessTrack(const std::string& kind, const std::string& device) {
    if (device.empty()) {
        return "(nothing)";
    }
    if (device == "cpu") {
        if (kind == "msr-read" || kind == "msr-write") {
            return "cpu MSRs";
        }
        if (kind == "cr-read" || kind == "cr-write") {
            return "cpu control registers";
        }
    }
    return device;
}

void RequireBootReport(const json& report) {
    if (!report.is_object()) {
        throw ReportError("not a socsim boot report: expected a JSON object");
    }
    auto schema = report.find("schema");
    if (schema == report.end() || !schema->is_string() ||
        schema->get<std::string>().rfind("socsim-report/", 0) != 0) {
        throw ReportError("schema: expected \"socsim-report/1\" (not a socsim boot report)");
    }
}

BootView ReadBootView(const json& report) {
    RequireBootReport(report);
    BootView v;
    v.platform = TextAt(report, "platform", "");
    v.engine = TextAt(report, "engine", "");
    v.virtualTimeNs = NumberAt(report, "virtual_time_ns", "");
    const json& runs = ArrayAt(report, "runs", "");
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string at = Item("runs", i);
        RunSpan r{TextAt(runs[i], "name", at), NumberAt(runs[i], "status", at), 0, 0};
        // Reports saved before runs had times show the runs without a span.
        if (runs[i].contains("start_ns") || runs[i].contains("end_ns")) {
            r.startNs = NumberAt(runs[i], "start_ns", at);
            r.endNs = NumberAt(runs[i], "end_ns", at);
            if (r.endNs < r.startNs) {
                Fail(at + ".end_ns", "a time not before start_ns");
            }
        }
        v.runs.push_back(r);
    }
    const json& codes = ArrayAt(report, "progress_codes", "");
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::string at = Item("progress_codes", i);
        const uint64_t value = NumberAt(codes[i], "value", at);
        v.progress.push_back(
            {uint32_t(value & 0xFFF), uint32_t(value), NumberAt(codes[i], "time_ns", at)});
    }
    ReadSteps(v);
    const json& sections = Member(report, "sections", "");
    if (auto pm = sections.find("pm_timer");
        pm != sections.end() && pm->contains("root_port_wait")) {
        const json& w = (*pm)["root_port_wait"];
        const std::string at = "sections.pm_timer.root_port_wait";
        const uint64_t from = NumberAt(w, "from_ns", at), to = NumberAt(w, "to_ns", at);
        if (to > from) {
            const RunSpan* run = RunAt(v, from);
            v.waits.push_back({"root-port reset wait on the PM timer", from, to,
                               run ? run->name : std::string("pre-memory run")});
        }
    }
    ReadMtrr(v, report);
    ReadWindows(v, report);
    ReadTrace(v, report);
    return v;
}

std::vector<std::pair<const MtrrStateView*, std::string>> PictureStates(const BootView& view) {
    std::vector<std::pair<const MtrrStateView*, std::string>> out;
    for (const MtrrStateView& s : view.mtrrStates) {
        if (s.moment == "before memory is installed") {
            out.push_back({&s, "as memory initialisation left them (before memory is installed)"});
        } else if (s.moment == "end of boot") {
            out.push_back({&s, "after the notification (end of boot)"});
        }
    }
    if (out.empty()) {
        for (const MtrrStateView& s : view.mtrrStates) {
            out.push_back({&s, s.moment});
        }
    }
    return out;
}

} // namespace socsim
