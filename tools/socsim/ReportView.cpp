/*
 * Turns a boot record into the plain structs that the outputs draw. ViewOfRecord leads: it copies
 * runs and progress codes first, because ReadSteps cuts the runs at those codes and RunAt searches
 * the runs, then adds waits, MTRR states, windows and, last, the trace through AddAccess. Section
 * data is read through small checked accessors that carry a dotted path, so a ReportError can name
 * the member at fault. An absent section leaves its part of the view empty, while a needed member
 * that is missing or of the wrong kind throws.
 */
#include "tools/socsim/ReportView.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace socsim {

using sim::ReportValue;

namespace {

// Being [[noreturn]], it can end a function that returns a value, as in TextNumber and
// ValueNumber.
[[noreturn]] void Fail(const std::string& path, const std::string& expected) {
    throw ReportError(path + ": expected " + expected);
}

std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

std::string Item(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Tells two failures apart: a value that is not an object, reported at `path`, and an absent key,
// reported at the joined path. The result refers into the record, which must outlive it.
const ReportValue& Member(const ReportValue& object, const std::string& key,
                          const std::string& path) {
    if (object.kind() != ReportValue::Kind::Record) {
        Fail(path, "an object");
    }
    const ReportValue* m = object.Find(key);
    if (m == nullptr) {
        throw ReportError(Join(path, key) + ": missing");
    }
    return *m;
}

// Takes hex or decimal text as well as a number, since ValueNumber does the conversion.
uint64_t NumberAt(const ReportValue& object, const std::string& key, const std::string& path) {
    return ValueNumber(Member(object, key, path), Join(path, key));
}

std::string TextAt(const ReportValue& object, const std::string& key, const std::string& path) {
    const ReportValue& v = Member(object, key, path);
    if (v.kind() != ReportValue::Kind::Text) {
        Fail(Join(path, key), "a string");
    }
    return v.text();
}

const ReportValue& ArrayAt(const ReportValue& object, const std::string& key,
                           const std::string& path) {
    const ReportValue& v = Member(object, key, path);
    if (v.kind() != ReportValue::Kind::List) {
        Fail(Join(path, key), "an array");
    }
    return v;
}

// The first section with the key wins. Null means the record has no such section, which callers
// treat as nothing to show and not as an error.
const ReportValue* Section(const sim::BootRecord& r, const std::string& key) {
    for (const sim::ReportSection& s : r.sections) {
        if (s.key == key) {
            return &s.data;
        }
    }
    return nullptr;
}

// What each progress code of the pre-memory run announces: the step that follows it. A code
// written inside a step (the root-port sequence writes 0xB10 itself) is a mark only; 0xA7F
// ends the run.
struct StepName {
    uint32_t code;
    const char* name;
};
// The entry for 0x000 names the step a run opens with. ReadSteps looks it up directly and never
// matches it against a mark.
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

// Cuts each pre-memory run into consecutive steps at its progress marks. For a run from 100 to 900
// with 0xB00 at 200 and 0xA7F at 800, the first step spans 100 to 200, ProgramSidebandBridgeBar
// spans 200 to 800, and 800 to 900 belongs to no step. Needs v.runs and v.progress filled.
void ReadSteps(BootView& v) {
    for (const RunSpan& run : v.runs) {
        if (run.name != "pre-memory run" || run.endNs < run.startNs) {
            continue;
        }
        std::vector<StepSpan> steps;
        // An end of UINT64_MAX marks the step still open, so closing again, as at the end of the
        // run after 0xA7F, changes nothing. The max keeps a step from ending before it starts.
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
            // A code without a table entry leaves the current step running.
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

// Both ends of a run count as inside it. Of runs with the same start the later in the list wins,
// and null means that no run covers the time.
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

// Collects the address windows to mark on the map. A debug window needs both its base and its size
// in the section, and one of size 0 is left out.
void ReadWindows(BootView& v, const sim::BootRecord& r) {
    if (const ReportValue* du = Section(r, "debug_unit");
        du != nullptr && du->kind() == ReportValue::Kind::Record) {
        for (int w = 0; w < 2; ++w) {
            const std::string key = "window" + std::to_string(w);
            if (du->Find(key + "_base") && du->Find(key + "_bytes")) {
                const uint64_t base = NumberAt(*du, key + "_base", "sections.debug_unit");
                const uint64_t size = NumberAt(*du, key + "_bytes", "sections.debug_unit");
                if (size != 0) {
                    v.windows.push_back({"debug window " + std::to_string(w), base, size});
                }
            }
        }
    }
    // The sideband window as the module published it, else as the bridge decodes it.
    for (size_t i = 0; i < r.hobs.size(); ++i) {
        const sim::HobView& h = r.hobs[i];
        const std::string *start = nullptr, *length = nullptr;
        for (const sim::HobField& f : h.fields) {
            // The fields may come in either order: each pointer keeps what it has until a field of
            // its name turns up.
            start = f.name == "PhysicalStart" ? &f.value : start;
            length = f.name == "ResourceLength" ? &f.value : length;
        }
        if (h.typeName == "resource descriptor" && start && length) {
            const std::string path = Item("hobs", i) + ".fields";
            v.windows.push_back({"sideband window", TextNumber(*start, path + ".PhysicalStart"),
                                 TextNumber(*length, path + ".ResourceLength")});
            // The first resource descriptor with both fields settles the window, so the bridge's
            // BAR below is only the fallback.
            return;
        }
    }
    if (const ReportValue* sb = Section(r, "sideband"); sb != nullptr && sb->Find("bar")) {
        const uint64_t bar = NumberAt(*sb, "bar", "sections.sideband");
        // A BAR of 0 gives no window. The section is read for the base alone, so the length is the
        // fixed 0x1000000 (16 MiB).
        if (bar != 0) {
            v.windows.push_back({"sideband window", bar, 0x1000000});
        }
    }
}

} // namespace

// Reads each member of the section that has a memory map, and checks that the map covers the space
// from 0 to `limit` without gap or overlap.
std::vector<MtrrStateView> MtrrStates(const sim::BootRecord& r) {
    std::vector<MtrrStateView> out;
    const ReportValue* mtrr = Section(r, "mtrr");
    if (mtrr == nullptr) {
        return out;
    }
    if (mtrr->kind() != ReportValue::Kind::Record) {
        Fail("sections.mtrr", "an object");
    }
    for (auto& [moment, state] : mtrr->members()) {
        // The moments hold a memory map; other members say how the update was planned.
        if (state.kind() != ReportValue::Kind::Record || !state.Find("memory_map")) {
            continue;
        }
        const std::string path = "sections.mtrr." + moment;
        MtrrStateView s;
        s.moment = moment;
        const ReportValue& map = ArrayAt(state, "memory_map", path);
        for (size_t i = 0; i < map.items().size(); ++i) {
            const std::string at = Item(path + ".memory_map", i);
            const ReportValue& m = map.items()[i];
            TypedRange range{NumberAt(m, "base", at), NumberAt(m, "end", at),
                             TextAt(m, "type", at)};
            // A range must be non-empty and begin exactly where the last one ended: after one that
            // ends at 0xA0000, the next has to start at 0xA0000.
            if (range.end <= range.base || (!s.map.empty() && range.base != s.map.back().end)) {
                Fail(at, "a range that follows the one before it, end above base");
            }
            s.map.push_back(range);
        }
        if (s.map.empty() || s.map.front().base != 0) {
            Fail(path + ".memory_map", "ranges from address 0");
        }
        // Set before the slots are read, because their sizes are worked out from it.
        s.limit = s.map.back().end;
        if (state.Find("slots")) {
            s.hasSlots = true;
            const ReportValue& slots = ArrayAt(state, "slots", path);
            for (size_t i = 0; i < slots.items().size(); ++i) {
                const std::string at = Item(path + ".slots", i);
                const ReportValue& m = slots.items()[i];
                MtrrSlotView slot{uint32_t(NumberAt(m, "slot", at)), NumberAt(m, "base", at),
                                  NumberAt(m, "mask", at), 0, TextAt(m, "type", at)};
                // The clear mask bits below the limit give the length less one. With a limit of
                // 0x1000000000 and a mask of 0xF80000000 that is 0x7FFFFFFF, so the size is
                // 0x80000000 (2 GiB). Using limit - 1 as a bit mask relies on the limit being a
                // power of two.
                slot.size = ((~slot.mask) & (s.limit - 1)) + 1;
                slot.size &= ~uint64_t(0xFFF);
                s.slots.push_back(slot);
            }
        }
        out.push_back(std::move(s));
    }
    // The moments in the order the boot reached them, whatever order a saved report has.
    static const char* const kOrder[] = {"at the start of the boot", "before memory is installed",
                                         "end of boot"};
    // An unknown moment ranks after the known ones, and the stable sort keeps such moments in the
    // order the section has them.
    auto rank = [](const std::string& m) {
        for (size_t i = 0; i < std::size(kOrder); ++i) {
            if (m == kOrder[i]) {
                return int(i);
            }
        }
        return int(std::size(kOrder));
    };
    std::stable_sort(out.begin(), out.end(),
                     [&](auto& a, auto& b) { return rank(a.moment) < rank(b.moment); });
    return out;
}

// `digits` is a minimum width filled with zeros: 0xB0 with 3 digits gives "0x0B0", with 0 it gives
// "0xB0".
std::string HexText(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, (unsigned long long)value);
    return buf;
}

// Moves to a larger unit only while the division is exact, so nothing is rounded: 0x180000 gives
// "1536 KiB", and 0x1801, which no unit divides, is written in hex as bytes.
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

// Accepts digits only, without sign or spaces. An empty text and a bare "0x" are refused, as is
// one with more digits than 64 bits can need (16 in hex, 20 in decimal).
uint64_t TextNumber(const std::string& s, const std::string& path) {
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
            // Tests for overflow before multiplying. For 18446744073709551616 the last digit is 6
            // and v is 1844674407370955161, one above (UINT64_MAX - 6) / 10, so it is refused;
            // with a last digit of 5 it just fits.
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
    Fail(path, "an unsigned integer");
}

uint64_t ValueNumber(const ReportValue& value, const std::string& path) {
    if (value.kind() == ReportValue::Kind::Number) {
        return value.number();
    }
    if (value.kind() == ReportValue::Kind::Text) {
        return TextNumber(value.text(), path);
    }
    Fail(path, "an unsigned integer");
}

// The device list is searched only when the track changes, since the previous access has already
// put its own track there. That holds as long as accesses are appended only here. The move comes
// last because the lines above still read `a`.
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

// The order matters: ReadSteps and RunAt find nothing until the runs and progress codes are in
// place.
BootView ViewOfRecord(const sim::BootRecord& r) {
    BootView v;
    v.platform = r.platform;
    v.engine = r.engine;
    v.verdict = sim::VerdictOf(r).summary;
    v.virtualTimeNs = r.virtualTimeNs;
    for (const sim::RunStats& s : r.runs) {
        v.runs.push_back({s.name, s.status, s.startNs, s.endNs});
    }
    for (const sim::ProgressCodeView& c : r.progressCodes) {
        v.progress.push_back({c.value & 0xFFF, c.value, c.timeNs});
    }
    ReadSteps(v);
    if (const ReportValue* pm = Section(r, "pm_timer");
        pm != nullptr && pm->Find("root_port_wait")) {
        const ReportValue& w = *pm->Find("root_port_wait");
        const std::string at = "sections.pm_timer.root_port_wait";
        // A null member means there is no wait to draw.
        if (w.kind() != ReportValue::Kind::Null) {
            const uint64_t from = NumberAt(w, "from_ns", at), to = NumberAt(w, "to_ns", at);
            if (to > from) {
                const RunSpan* run = RunAt(v, from);
                v.waits.push_back({"root-port reset wait on the PM timer", from, to,
                                   run ? run->name : std::string("pre-memory run")});
            }
        }
    }
    v.mtrrStates = MtrrStates(r);
    ReadWindows(v, r);
    v.hasTrace = r.hasTrace;
    for (const sim::TraceEntry& e : r.trace) {
        if (e.kind == sim::AccessKind::Service || e.kind == sim::AccessKind::Marker) {
            continue;
        }
        const std::string kind = sim::AccessKindName(e.kind);
        AccessView a{kind,
                     e.width,
                     e.address,
                     e.value,
                     e.timeNs,
                     e.LastTimeNs(),
                     e.count,
                     AccessTrack(kind, e.device),
                     e.registerName.empty() ? e.note : e.registerName};
        a.pauses = e.Pauses();
        a.lastValue = e.LastValue();
        a.eachReadChanges = e.fold == sim::Fold::PausedChanging;
        AddAccess(v, std::move(a));
    }
    return v;
}

// The pointers refer into view.mtrrStates, so the view must outlive the result and its states must
// not be added to or reordered meanwhile.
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
