/*
 * Builds the typed values, the derived tables and the text of a boot's record. The functions that
 * take a trace rely on its folding, where one entry stands for count accesses, and turn it into
 * progress codes, service calls, counts per device and last register values. RenderText prints
 * those lists as it finds them in the BootRecord, so they must be filled before it is called; the
 * verdict it computes itself through VerdictOf. Values of device sections form a tree of
 * ReportValue, which TextLines flattens into indented lines.
 */
#include "sim/BootRecord.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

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
// Starts from Dec so that the kind is Number; the form changes how the text shows it, while
// number() stays the same.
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

// The first Add turns a null value into a record, so a default-constructed value can be filled
// directly. The reference returned points into a vector: another Add to the same record may move
// the members and leave it dangling, so finish filling one member before adding the next. Keys are
// not compared with those already there.
ReportValue& ReportValue::Add(std::string key, ReportValue value) {
    if (kind_ == Kind::Null) {
        kind_ = Kind::Record;
    }
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
}

// As with Add, a null value becomes a list on the first Push, and a later Push to the same list
// may invalidate the reference returned.
ReportValue& ReportValue::Push(ReportValue value) {
    if (kind_ == Kind::Null) {
        kind_ = Kind::List;
    }
    items_.push_back(std::move(value));
    return items_.back();
}

// A linear search in insertion order, so with a repeated key the first member is found. The
// pointer is good until the record's members change.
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

// Null counts as a scalar: it takes one line and prints as "none".
bool IsScalar(const ReportValue& v) {
    return v.kind() != ReportValue::Kind::List && v.kind() != ReportValue::Kind::Record;
}

// Meant for values IsScalar accepts; a list or a record falls through to an empty string.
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
    // The size test keeps a key that is nothing but "_ns" from becoming empty. A member
    // "timeout_ns" made with Ns(1500000) shows as "timeout = 1.500 ms", while a decimal number
    // under the same key keeps its suffix.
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
            // The opening bracket is already in out, so a size above 1 means that an item has been
            // written and a comma is due.
            out += (out.size() > 1 ? ", " : "") + InlineText(item);
        }
        return out + "]";
    }
    if (v.kind() == ReportValue::Kind::Record) {
        std::string out;
        for (auto& [k, m] : v.members()) {
            // A nested record gets braces because its "key value" pairs would otherwise run into
            // those of the record around it. A list brings its own brackets.
            const std::string text = IsScalar(m) || m.kind() == ReportValue::Kind::List
                                         ? InlineText(m)
                                         : "{" + InlineText(m) + "}";
            out += (out.empty() ? "" : ", ") + TextKey(k, m) + " " + text;
        }
        return out;
    }
    return ScalarText(v);
}

// True for an empty list too, so AppendLines writes such a member as "key = []" on its own line.
bool AllScalars(const ReportValue& list) {
    for (auto& item : list.items()) {
        if (!IsScalar(item)) {
            return false;
        }
    }
    return true;
}

// Recurses through records, two spaces deeper for each level. A list at this level gives one line
// per item, however deep the item is, since InlineText folds it. A record {a: 1, b: {c: 2}} gives
// "a = 1", "b:" and "  c = 2".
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
            // Only records and lists with a non-scalar item get here, so the key has no "_ns" to
            // lose and TextKey is not needed.
            out.push_back(indent + k + ":");
            AppendLines(m, indent + "  ", out);
        }
    }
}

std::string StatusText(uint64_t status) {
    return Hex(status, 8);
}

// One poll on one line: where, how often, until when, and how it ended.
std::string PollText(const PollRecord& p) {
    std::string s = FormatMs(p.first.timeNs) + "  " + AccessKindName(p.first.kind) + " " +
                    Hex(p.first.address) +
                    (p.first.device.empty() ? "" : " [" + p.first.device + "]");
    if (!p.first.registerName.empty()) {
        s += " " + p.first.registerName;
    }
    s += ": read " + GroupedCount(p.reads) + " times";
    if (p.pauses != 0) {
        s += " with " + GroupedCount(p.pauses) + " pause(s)";
    }
    s += " until " + FormatMs(p.lastTimeNs) + ", last value " + Hex(p.lastValue);
    // An empty waitRanOut is the sign that the poll ended on a value; VerdictOf applies the same
    // test.
    s += p.waitRanOut.empty() ? "; it ended on a value" : "; the wait ran out: " + p.waitRanOut;
    return s;
}
} // namespace

const char* VerdictResultName(Verdict::Result result) {
    switch (result) {
    case Verdict::Result::Completed:
        return "completed";
    case Verdict::Result::WaitsRanOut:
        return "waits-ran-out";
    case Verdict::Result::Stopped:
        return "stopped";
    }
    return "?";
}

// The waits that ran out are collected first, so a stopped boot carries them too although its
// summary names only the stop. A stop outranks them and returns early. Otherwise the result
// depends on the waits alone: a run with a nonzero status or one that did not happen lengthens the
// summary but leaves the result as it is.
Verdict VerdictOf(const BootRecord& r) {
    Verdict v;
    for (const PollRecord& p : r.polls) {
        if (!p.waitRanOut.empty()) {
            v.waitsRanOut.push_back(p.waitRanOut);
        }
    }
    if (r.outcome.stopped) {
        const BootStop& s = *r.outcome.stopped;
        v.result = Verdict::Result::Stopped;
        v.summary =
            "the boot was stopped in the " + s.run + " at " + FormatMs(s.timeNs) + ": " + s.what;
        return v;
    }
    if (v.waitsRanOut.empty()) {
        v.summary = "the boot completed";
    } else {
        v.result = Verdict::Result::WaitsRanOut;
        // Two waits "a" and "b" give "the boot completed with 2 waits that ran out: a; b".
        v.summary = "the boot completed with " + std::to_string(v.waitsRanOut.size()) +
                    (v.waitsRanOut.size() == 1 ? " wait that ran out: " : " waits that ran out: ");
        for (size_t i = 0; i < v.waitsRanOut.size(); ++i) {
            v.summary += (i ? "; " : "") + v.waitsRanOut[i];
        }
    }
    // What went wrong on the way is said with it: a run that failed or did not happen.
    for (const RunStats& s : r.runs) {
        if (s.status != 0) {
            v.summary += "; the " + s.name + " returned " + StatusText(s.status);
        }
    }
    for (const RunNotRun& n : r.outcome.notRun) {
        v.summary += "; the " + n.name + " did not happen (" + n.why + ")";
    }
    return v;
}

std::vector<std::string> TextLines(const ReportValue& v) {
    std::vector<std::string> out;
    AppendLines(v, "", out);
    return out;
}

// Expands the folded writes to port 0x80 into one view per write, with times spread evenly from
// the entry's first to its last. An entry with count 3 from 1000 ns to 1500 ns has a step of 500 /
// 2 = 250 and gives 1000, 1250 and 1500. The division drops its remainder, so the last time can
// fall a few nanoseconds short. A single write takes step 0, which avoids a division by zero.
std::vector<ProgressCodeView> ProgressCodes(const std::vector<TraceEntry>& trace) {
    std::vector<ProgressCodeView> out;
    for (auto& e : trace) {
        // The same code written again at once is a run: each write counts.
        const uint64_t step = e.count > 1 ? (e.lastTimeNs - e.timeNs) / (e.count - 1) : 0;
        // The tests of kind and port stand in the loop condition, so an entry of another sort runs
        // the body zero times.
        for (uint64_t n = 0; e.kind == AccessKind::IoWrite && e.address == 0x80 && n < e.count;
             ++n) {
            out.push_back({uint32_t(e.value), e.timeNs + n * step});
        }
    }
    return out;
}

// For a service entry the trace's value field is the status the call returned. An entry of that
// kind without call details is passed over.
std::vector<ServiceRecord> ServiceCalls(const std::vector<TraceEntry>& trace) {
    std::vector<ServiceRecord> out;
    for (auto& e : trace) {
        if (e.kind == AccessKind::Service && e.service) {
            out.push_back({*e.service, e.value, e.timeNs});
        }
    }
    return out;
}

// Splits the processor by kind of access; a "cpu" access of a kind not named here stays under
// plain "cpu". FinalRegisters uses the result as part of its key, so a changed name regroups its
// rows.
std::string AccessTrack(AccessKind kind, const std::string& device) {
    if (device.empty()) {
        return "(nothing)";
    }
    if (device == "cpu") {
        if (kind == AccessKind::MsrRead || kind == AccessKind::MsrWrite) {
            return "cpu MSRs";
        }
        if (kind == AccessKind::CrRead || kind == AccessKind::CrWrite) {
            return "cpu control registers";
        }
    }
    return device;
}

std::vector<DeviceAccessCounts> CountByDevice(const std::vector<TraceEntry>& trace) {
    // Polling loops make long runs of one device: the last one's counts are kept at hand.
    std::map<std::string, DeviceAccessCounts> m;
    std::string lastDevice;
    // Points into the map. Inserting into a std::map does not move its other elements, so the
    // pointer survives the additions below; a container that moves its elements would break this.
    DeviceAccessCounts* last = nullptr;
    for (auto& e : trace) {
        const bool read = e.kind == AccessKind::MmioRead || e.kind == AccessKind::IoRead ||
                          e.kind == AccessKind::MsrRead;
        const bool write = e.kind == AccessKind::MmioWrite || e.kind == AccessKind::IoWrite ||
                           e.kind == AccessKind::MsrWrite || e.kind == AccessKind::CrWrite;
        // Kinds on neither list, CrRead among them, are left out of the counts.
        if (!read && !write) {
            continue;
        }
        std::string dev = e.device.empty() ? "(nothing)" : e.device;
        if (dev == "cpu") {
            // Only MSR accesses and CR writes are expected under "cpu" here, so what is not a CR
            // write counts as an MSR access. The names match those of AccessTrack.
            dev = e.kind == AccessKind::CrWrite ? "cpu control registers" : "cpu MSRs";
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
    // The map is ordered by name, which gives the vector its order by device.
    return out;
}

// Keeps one row per track, space and address. The first access fixes the row's place and later
// ones overwrite its width and value, so a write of 0x1 followed by a read of 0x3 leaves one row
// with 0x3. Width is not part of the key: a byte and a dword access to the same address share a
// row.
std::vector<FinalRegister> FinalRegisters(const std::vector<TraceEntry>& trace) {
    std::vector<FinalRegister> out;
    // Holds indexes into out rather than pointers, because push_back may move the rows.
    std::map<std::tuple<std::string, std::string, uint64_t>, size_t> at;
    for (const TraceEntry& e : trace) {
        const char* space = nullptr;
        switch (e.kind) {
        case AccessKind::MmioRead:
        case AccessKind::MmioWrite:
            space = "mmio";
            break;
        case AccessKind::IoRead:
        case AccessKind::IoWrite:
            space = "io";
            break;
        case AccessKind::MsrRead:
        case AccessKind::MsrWrite:
            space = "msr";
            break;
        case AccessKind::CrRead:
        case AccessKind::CrWrite:
            space = "cr";
            break;
        default:
            // Inside the switch, continue acts on the loop over the trace, so entries that touch
            // no register are skipped.
            continue;
        }
        FinalRegister f{AccessTrack(e.kind, e.device), space, e.address, e.width, e.value};
        // The index stored is the place the row is about to take, so a key that was added must be
        // followed by exactly one push_back.
        auto [it, added] = at.try_emplace({f.device, f.space, f.address}, out.size());
        if (added) {
            out.push_back(std::move(f));
        } else {
            out[it->second].width = f.width;
            out[it->second].value = f.value;
        }
    }
    return out;
}

// Writes the parts in a fixed order. Most headings appear even when their list is empty;
// allocations, polls and unmapped memory are left out altogether when there are none.
std::string RenderText(const BootRecord& r) {
    std::string o;
    auto line = [&](const std::string& s) { o += s + "\n"; };
    line("Boot report: " + r.platform + " (" + r.engine + " engine)");
    line("Verdict: " + VerdictOf(r).summary);
    line("Virtual time at the end of PEI: " + FormatMs(r.virtualTimeNs));
    auto status = [](const std::optional<EFI_STATUS>& s) {
        return s ? StatusText(*s) : std::string("nothing (the run did not happen)");
    };
    line("Entry point returned " + status(r.outcome.preMemoryStatus) + " from flash and " +
         status(r.outcome.postMemoryStatus) + " from memory");
    line("");
    line("Runs");
    for (auto& s : r.runs) {
        std::string l = "  " + s.name + ": status " + StatusText(s.status);
        // An instruction count of 0 is taken as not measured, and the peak stack is then left out
        // with it.
        if (s.instructions) {
            l += ", " + std::to_string(s.instructions) + " instructions, peak stack " +
                 std::to_string(s.peakStackBytes) + " bytes";
        }
        line(l);
    }
    if (r.outcome.stopped) {
        line("  " + r.outcome.stopped->run + ": stopped at " + FormatMs(r.outcome.stopped->timeNs) +
             ": " + r.outcome.stopped->what);
    }
    for (auto& n : r.outcome.notRun) {
        line("  " + n.name + ": did not run: " + n.why);
    }
    line("");
    line("Progress codes (port 0x80)");
    for (auto& c : r.progressCodes) {
        char buf[96];
        // The code is the low 12 bits, shown next to the whole write: 0x12345ABC prints as 0xABC
        // (written 0x12345ABC).
        std::snprintf(buf, sizeof buf, "  %12s  0x%03X  (written 0x%08X)",
                      FormatMs(c.timeNs).c_str(), c.value & 0xFFF, c.value);
        line(buf);
    }
    line("");
    line("PEI services called");
    for (auto& s : r.services) {
        line("  " + FormatMs(s.timeNs) + "  " + ServiceText(s.call) + "  = " +
             StatusText(s.status));
    }
    line("");
    line("HOB list");
    for (auto& h : r.hobs) {
        // A GUID whose name is its own text is printed once, not again in braces.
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
    if (!r.polls.empty()) {
        line("");
        line("Polls (one register read again and again)");
        for (const PollRecord& p : r.polls) {
            line("  " + PollText(p));
        }
    }
    if (!r.unmappedMemory.empty()) {
        line("");
        line("Memory the module was given outside RAM");
        for (const UnmappedMemory& u : r.unmappedMemory) {
            line("  " + Hex(u.address, 8) + ", length " + Hex(u.length) + ": " +
                 std::to_string(u.unmappedBytes) + " bytes outside RAM read all ones");
        }
    }
    line("");
    line("Final register values (the last access to each)");
    for (const FinalRegister& f : r.finalRegisters) {
        // Asks for two hex digits per byte of the last access, so a width of 4 gives 8 digits. A
        // width of 0 is treated as 1.
        line("  " + f.device + " " + f.space + " " + Hex(f.address) + " = " +
             Hex(f.value, 2 * std::max(1, int(f.width))));
    }
    line("");
    line("Accesses per device (reads / writes)");
    for (auto& c : r.accessesPerDevice) {
        char buf[160];
        // %-32s pads short names but does not cut long ones; snprintf bounds the whole line by
        // buf, so a very long name would cost the counts after it.
        std::snprintf(buf, sizeof buf, "  %-32s %8llu / %llu", c.device.c_str(),
                      (unsigned long long)c.reads, (unsigned long long)c.writes);
        line(buf);
    }
    line("");
    line("Trace: " + std::to_string(r.traceEntries) + " entries (socsim --trace prints them)");
    return o;
}

} // namespace sim
