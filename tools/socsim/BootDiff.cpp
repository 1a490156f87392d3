/*
 * Compares two boot records and lists where they differ, as plain text or as JSON. Small functions
 * turn each part of a record (runs, HOBs, polls and so on) into pairs of a key and a text, and
 * Compare matches the two sides by key, so there two values are equal exactly when their texts
 * are. The final MTRR memory maps are swept range by range instead. DiffRecords runs the
 * comparisons in a fixed order and gathers their results, with notes on what was not compared,
 * into one BootDifferences, which DiffText and DiffJson only read.
 */
#include "tools/socsim/BootDiff.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace socsim {

using sim::ReportValue;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The caller owns the counter and starts it at 0 for its own section, so a section with many
// differences cannot use up the room of the next one. The unlisted count, in contrast, is one sum
// over all sections.
void Add(BootDifferences& d, Difference x, size_t& listed) {
    if (listed < BootDifferences::MaxListed) {
        d.differences.push_back(std::move(x));
        ++listed;
    } else {
        ++d.unlisted;
    }
}

// Compares two sides item by item, in the order of the keys' first appearance.
void Compare(BootDifferences& d, const std::string& section, const Pairs& a, const Pairs& b) {
    // The views and pointers refer into a and b, which must stay unchanged while the maps are in
    // use. A key that occurs twice on one side keeps its last value: k=1 then k=2 on A against k=2
    // on B gives no difference.
    std::map<std::string_view, const std::string*> ma, mb;
    for (auto& [k, v] : a) {
        ma[k] = &v;
    }
    for (auto& [k, v] : b) {
        mb[k] = &v;
    }
    // Walking A and then B visits the keys found only in B last. The set makes sure that a key
    // present on both sides, or repeated on one, is judged once.
    std::set<std::string_view> seen;
    size_t listed = 0;
    for (const Pairs* side : {&a, &b}) {
        for (auto& [k, v] : *side) {
            if (!seen.insert(k).second) {
                continue;
            }
            auto ia = ma.find(k), ib = mb.find(k);
            const bool inA = ia != ma.end(), inB = ib != mb.end();
            // The presence test must come first: when the key is missing on one side, that
            // iterator is the end and must not be dereferenced. Both cannot be missing, as the key
            // was taken from one of the sides.
            if (inA != inB || *ia->second != *ib->second) {
                Add(d, {section, k, inA ? *ia->second : "", inB ? *ib->second : ""}, listed);
            }
        }
    }
}

// The rounding also decides what counts as equal, since the texts are compared. 1234567 ns gives
// "1.235 ms" with three decimals and "1.2346 ms" with four, while 1000100 ns and 1000200 ns both
// give "1.000 ms" and so do not differ.
std::string Ms(uint64_t ns, int decimals = 3) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f ms", decimals, double(ns) / 1e6);
    return buf;
}

// A run that did not happen gets a text of its own, so it differs from every status but equals
// another run that did not happen.
std::string StatusText(const std::optional<EFI_STATUS>& s) {
    return s ? HexText(*s, 8) : "(the run did not happen)";
}

Pairs EntryStatus(const sim::BootRecord& r) {
    return {{"pre_memory", StatusText(r.outcome.preMemoryStatus)},
            {"post_memory", StatusText(r.outcome.postMemoryStatus)}};
}

// The key holds the position and the name, so a different run at the same position shows up as two
// one-sided entries, not as one changed run. Pass the same engineFigures for both sides, or every
// run they share will differ by its text.
Pairs Runs(const sim::BootRecord& r, bool engineFigures) {
    Pairs p;
    for (size_t i = 0; i < r.runs.size(); ++i) {
        const sim::RunStats& s = r.runs[i];
        std::string v =
            "status " + HexText(s.status, 8) + ", " + Ms(s.startNs, 4) + " to " + Ms(s.endNs, 4);
        if (engineFigures) {
            v += ", " + std::to_string(s.instructions) + " instructions, peak stack " +
                 std::to_string(s.peakStackBytes) + " bytes";
        }
        p.push_back({std::to_string(i + 1) + " " + s.name, v});
    }
    for (const sim::RunNotRun& n : r.outcome.notRun) {
        p.push_back({n.name + " (not run)", n.why});
    }
    if (r.outcome.stopped) {
        p.push_back({"stopped", "in the " + r.outcome.stopped->run + " at " +
                                    Ms(r.outcome.stopped->timeNs) + ": " +
                                    r.outcome.stopped->what});
    }
    return p;
}

// Codes are matched by position alone. One additional code early on one side shifts all later
// ones, and each of those is then compared with its neighbour. The time is part of the text, so
// the same code written at another time is a difference too.
Pairs Progress(const sim::BootRecord& r) {
    Pairs p;
    for (size_t i = 0; i < r.progressCodes.size(); ++i) {
        const sim::ProgressCodeView& c = r.progressCodes[i];
        p.push_back({"code " + std::to_string(i + 1), HexText(c.value & 0xFFF, 3) + " (written " +
                                                          HexText(c.value, 8) + ") at " +
                                                          Ms(c.timeNs)});
    }
    return p;
}

Pairs Services(const sim::BootRecord& r) {
    Pairs p;
    for (size_t i = 0; i < r.services.size(); ++i) {
        const sim::ServiceRecord& s = r.services[i];
        p.push_back(
            {"call " + std::to_string(i + 1) + " " + s.call.name,
             sim::ServiceText(s.call) + " = " + HexText(s.status, 8) + " at " + Ms(s.timeNs)});
    }
    return p;
}

// Each HOB becomes several pairs, so that a change in one field is listed alone.
Pairs Hobs(const sim::BootRecord& r) {
    Pairs p;
    for (size_t i = 0; i < r.hobs.size(); ++i) {
        const sim::HobView& h = r.hobs[i];
        const std::string name = h.typeName + (h.name.empty() ? "" : " " + h.name);
        // The name is part of the key of every field. When the two sides hold different kinds of
        // HOB at one position, their fields are listed as one-sided and unlike fields are never
        // set against each other.
        const std::string key = "HOB " + std::to_string(i + 1) + " (" + name + ")";
        p.push_back({key, name});
        p.push_back({key + " address", HexText(h.address)});
        p.push_back({key + " length", HexText(h.length)});
        if (!h.guid.empty()) {
            p.push_back({key + " guid", h.guid});
        }
        for (const sim::HobField& f : h.fields) {
            p.push_back({key + " " + f.name, f.value});
        }
    }
    return p;
}

Pairs Allocations(const sim::BootRecord& r) {
    Pairs p;
    for (size_t i = 0; i < r.allocations.size(); ++i) {
        const sim::AllocationRecord& a = r.allocations[i];
        p.push_back({"allocation " + std::to_string(i + 1),
                     HexText(a.address, 8) + ", " + std::to_string(a.pages) +
                         " page(s), memory type " + std::to_string(a.memoryType)});
    }
    return p;
}

// Keyed by device, space and address, so the order in which the registers are listed does not
// matter.
Pairs Registers(const sim::BootRecord& r) {
    Pairs p;
    for (const sim::FinalRegister& f : r.finalRegisters) {
        // The digits follow the register's width in bytes: 4 gives 2 * 4 = 8, and a width of 0 is
        // treated as 1 and gives 2.
        p.push_back({f.device + " " + f.space + " " + HexText(f.address),
                     HexText(f.value, int(2 * std::max(1, int(f.width))))});
    }
    return p;
}

// The kind of access, the address and the device belong to the key, the counts and times to the
// value. A poll of another register at the same position is therefore two one-sided entries, while
// a longer wait on the same one is a single changed entry.
Pairs Polls(const sim::BootRecord& r) {
    Pairs p;
    for (size_t i = 0; i < r.polls.size(); ++i) {
        const sim::PollRecord& x = r.polls[i];
        p.push_back({"poll " + std::to_string(i + 1) + " " + sim::AccessKindName(x.first.kind) +
                         " " + HexText(x.first.address) +
                         (x.first.device.empty() ? "" : " [" + x.first.device + "]"),
                     std::to_string(x.reads) + " reads, " + std::to_string(x.pauses) + " pauses, " +
                         Ms(x.first.timeNs) + " to " + Ms(x.lastTimeNs) + ", last value " +
                         HexText(x.lastValue) +
                         (x.waitRanOut.empty() ? "" : "; the wait ran out: " + x.waitRanOut)});
    }
    return p;
}

// The address and length are the key, so entries that repeat both on one side fall together in
// Compare, which keeps the last.
Pairs Unmapped(const sim::BootRecord& r) {
    Pairs p;
    for (const sim::UnmappedMemory& u : r.unmappedMemory) {
        p.push_back({HexText(u.address, 8) + ", length " + HexText(u.length),
                     std::to_string(u.unmappedBytes) + " bytes outside RAM"});
    }
    return p;
}

Pairs AccessCounts(const sim::BootRecord& r) {
    Pairs p;
    for (const sim::DeviceAccessCounts& c : r.accessesPerDevice) {
        p.push_back({c.device,
                     std::to_string(c.reads) + " reads, " + std::to_string(c.writes) + " writes"});
    }
    return p;
}

// Flatten descends into lists and records that have content, so the two container kinds arrive
// here only when empty. Their texts keep an empty list apart from an empty record and from a
// missing value.
std::string ScalarText(const ReportValue& v) {
    switch (v.kind()) {
    case ReportValue::Kind::Null:
        return "null";
    case ReportValue::Kind::Flag:
        return v.flag() ? "true" : "false";
    case ReportValue::Kind::Number:
        return HexText(v.number());
    case ReportValue::Kind::Text:
        return v.text();
    case ReportValue::Kind::List:
        return "[]";
    case ReportValue::Kind::Record:
        return "{}";
    }
    return "";
}

// Every value of a model's section under its path; the MTRR memory maps and slots are left to
// the comparisons made for them.
void Flatten(const ReportValue& v, const std::string& path, bool mtrr, unsigned depth, Pairs& out) {
    if (v.kind() == ReportValue::Kind::List && !v.items().empty()) {
        for (size_t i = 0; i < v.items().size(); ++i) {
            Flatten(v.items()[i], path + "[" + std::to_string(i) + "]", mtrr, depth + 1, out);
        }
        return;
    }
    if (v.kind() == ReportValue::Kind::Record && !v.members().empty()) {
        for (auto& [k, m] : v.members()) {
            // Depth 1 is the level just below the section's root, such as one element of a
            // top-level list: "[0].slots" is skipped there, but a "slots" member of the root
            // itself, at depth 0, is not.
            if (mtrr && depth == 1 && (k == "memory_map" || k == "slots")) {
                continue;
            }
            // The root has an empty path, so its members get no leading dot: a list under x in the
            // root record yields "x[0]", "x[1]" and so on.
            Flatten(m, path.empty() ? k : path + "." + k, mtrr, depth + 1, out);
        }
        return;
    }
    out.push_back({path.empty() ? "(value)" : path, ScalarText(v)});
}

// A section that a record lacks yields no pairs, so each value of the other side is then listed as
// one-sided.
Pairs SectionValues(const sim::BootRecord& r, const std::string& key) {
    Pairs p;
    for (const sim::ReportSection& s : r.sections) {
        if (s.key == key) {
            Flatten(s.data, "", key == "mtrr", 0, p);
        }
    }
    return p;
}

// Takes the first state marked as the end of boot, or else the last one recorded, and null when
// there is none. The pointer refers into the vector, which must outlive it.
const MtrrStateView* FinalMtrr(const std::vector<MtrrStateView>& states) {
    for (const MtrrStateView& s : states) {
        if (s.moment == "end of boot") {
            return &s;
        }
    }
    return states.empty() ? nullptr : &states.back();
}

Pairs Slots(const MtrrStateView& s) {
    Pairs p;
    for (const MtrrSlotView& slot : s.slots) {
        p.push_back({"slot " + std::to_string(slot.slot),
                     HexText(slot.base) + " mask " + HexText(slot.mask) + " (" +
                         SizeText(slot.size) + ") " + slot.type});
    }
    return p;
}

// Address ranges where the two final memory maps give different types, merged where the pair
// of types runs on. Both maps run upwards from 0 without gaps, so one sweep walks them.
void EffectiveTypes(BootDifferences& d, const MtrrStateView& a, const MtrrStateView& b) {
    // The range is half-open: end is the first address after it.
    struct Run {
        uint64_t base, end;
        std::string ta, tb;
    };
    std::vector<Run> runs;
    size_t ia = 0, ib = 0;
    uint64_t at = 0;
    const std::string outside = "(outside the address space)";
    // Goes on until both maps are used up. The one that ends first counts as outside the address
    // space from there on, so maps of different size differ over the rest.
    while (ia < a.map.size() || ib < b.map.size()) {
        const std::string& ta = ia < a.map.size() ? a.map[ia].type : outside;
        const std::string& tb = ib < b.map.size() ? b.map[ib].type : outside;
        const uint64_t endA = ia < a.map.size() ? a.map[ia].end : UINT64_MAX;
        const uint64_t endB = ib < b.map.size() ? b.map[ib].end : UINT64_MAX;
        // Each step ends at the nearer boundary, so both types are constant within it. If A has
        // one range up to 0x3000 and B has ranges up to 0x1000 and 0x3000, the steps are 0 to
        // 0x1000 and 0x1000 to 0x3000.
        const uint64_t to = std::min(endA, endB);
        if (ta != tb) {
            // A run is extended only if it ends exactly where this step starts. A stretch of equal
            // types in between moves at on but not the run's end, so the next difference opens a
            // new run.
            if (!runs.empty() && runs.back().end == at && runs.back().ta == ta &&
                runs.back().tb == tb) {
                runs.back().end = to;
            } else {
                runs.push_back({at, to, ta, tb});
            }
        }
        // Both sides move on when they share the boundary; advancing only one would leave a step
        // of zero length.
        ia += endA == to ? 1 : 0;
        ib += endB == to ? 1 : 0;
        at = to;
    }
    size_t listed = 0;
    for (const Run& r : runs) {
        // The end is printed as the last address inside the range: 0 to 0x1000 is shown as ending
        // at 0xFFF.
        Add(d, {"effective types", HexText(r.base) + "-" + HexText(r.end - 1), r.ta, r.tb}, listed);
    }
}

// Adds the name of the boot to the error, since the message alone would not tell which of the two
// reports is at fault.
std::vector<MtrrStateView> StatesOf(const sim::BootRecord& r, const std::string& name) {
    try {
        return MtrrStates(r);
    } catch (const ReportError& e) {
        throw ReportError(name + ": " + e.what());
    }
}

} // namespace

BootDifferences DiffRecords(const sim::BootRecord& a, const sim::BootRecord& b,
                            const std::string& nameA, const std::string& nameB) {
    BootDifferences d;
    // Read before any comparison, so a report whose MTRR states cannot be read throws before work
    // is done on the rest. The vectors must live to the end of the MTRR comparison, because fa and
    // fb point into them.
    const std::vector<MtrrStateView> sa = StatesOf(a, nameA), sb = StatesOf(b, nameB);
    Compare(d, "verdict", {{"verdict", sim::VerdictOf(a).summary}},
            {{"verdict", sim::VerdictOf(b).summary}});
    Compare(d, "entry status", EntryStatus(a), EntryStatus(b));
    // Instruction counts and peak stack are compared only between boots on the same engine;
    // otherwise they are left out of both sides and a note says so.
    const bool sameEngine = a.engine == b.engine;
    Compare(d, "runs", Runs(a, sameEngine), Runs(b, sameEngine));
    if (!sameEngine) {
        d.notCompared.push_back("the instructions and peak stack of each run: the boots ran on "
                                "different engines");
    }
    Compare(d, "virtual time", {{"end of PEI", Ms(a.virtualTimeNs)}},
            {{"end of PEI", Ms(b.virtualTimeNs)}});
    Compare(d, "progress codes", Progress(a), Progress(b));
    Compare(d, "services", Services(a), Services(b));
    Compare(d, "HOBs", Hobs(a), Hobs(b));
    Compare(d, "allocations", Allocations(a), Allocations(b));
    Compare(d, "registers", Registers(a), Registers(b));
    const MtrrStateView *fa = FinalMtrr(sa), *fb = FinalMtrr(sb);
    // When neither report has an MTRR state there is nothing to compare and no note is added. When
    // only one has, the note names the other.
    if (fa && fb) {
        if (fa->hasSlots && fb->hasSlots) {
            Compare(d, "MTRRs", Slots(*fa), Slots(*fb));
        } else {
            d.notCompared.push_back("the final variable MTRRs: the report of " +
                                    (fa->hasSlots ? nameB : nameA) + " does not list the slots");
        }
        // Needs only the memory maps, so it runs even when one report does not list its slots.
        EffectiveTypes(d, *fa, *fb);
    } else if (fa || fb) {
        d.notCompared.push_back("the final MTRRs: the report of " + (fa ? nameB : nameA) +
                                " has no MTRR state");
    }
    Compare(d, "polls", Polls(a), Polls(b));
    Compare(d, "unmapped memory", Unmapped(a), Unmapped(b));
    Compare(d, "accesses per device", AccessCounts(a), AccessCounts(b));
    // The models' sections, each under its key, in the order the sides list them.
    std::vector<std::string> keys;
    // Sections that only B has come after all of A's, and a key that occurs on both sides is
    // compared once.
    std::set<std::string> seen;
    for (const sim::BootRecord* r : {&a, &b}) {
        for (const sim::ReportSection& s : r->sections) {
            if (seen.insert(s.key).second) {
                keys.push_back(s.key);
            }
        }
    }
    for (const std::string& key : keys) {
        Compare(d, "sections." + key, SectionValues(a, key), SectionValues(b, key));
    }
    d.notCompared.push_back("the trace entry by entry: what it comes to is compared (the final "
                            "register values, progress codes, service calls, polls, accesses "
                            "per device)");
    d.notCompared.push_back("the platform and engine names: they name the two sides");
    return d;
}

// Only the differences, the unlisted count and the notes come from d; a and b are the labels
// printed for the two sides.
std::string DiffText(const BootDifferences& d, const std::string& a, const std::string& b) {
    std::string o = "A: " + a + "\nB: " + b + "\n";
    std::string section;
    for (const Difference& x : d.differences) {
        // A heading is written whenever the section changes. This gives one heading per section
        // because DiffRecords adds the differences of a section one after another.
        if (x.section != section) {
            section = x.section;
            o += "\n" + section + "\n";
        }
        o += "  " + x.item + "\n      A: " + (x.a.empty() ? "(none)" : x.a) +
             "\n      B: " + (x.b.empty() ? "(none)" : x.b) + "\n";
    }
    if (d.unlisted != 0) {
        o += "\n" + std::to_string(d.unlisted) + " more differences not listed (at most " +
             std::to_string(BootDifferences::MaxListed) + " are listed per section)\n";
    }
    o += "\n";
    for (const std::string& n : d.notCompared) {
        o += "not compared: " + n + "\n";
    }
    // The total includes the differences that were counted but not listed, so it can exceed the
    // number of entries printed above.
    const uint64_t total = d.differences.size() + d.unlisted;
    o += "\n" +
         (total == 0 ? std::string("no differences")
                     : std::to_string(total) + " difference" + (total == 1 ? "" : "s")) +
         "\n";
    return o;
}

// The differences start as an explicit empty array, so the member is an array even when the boots
// are equal.
nlohmann::json DiffJson(const BootDifferences& d, const std::string& a, const std::string& b) {
    nlohmann::json out = {{"schema", "socsim-diff/2"},
                          {"a", a},
                          {"b", b},
                          {"equal", d.equal()},
                          {"differences", nlohmann::json::array()},
                          {"unlisted", d.unlisted},
                          {"not_compared", d.notCompared}};
    // An empty text becomes null, the counterpart of "(none)" in DiffText.
    for (const Difference& x : d.differences) {
        out["differences"].push_back({{"section", x.section},
                                      {"item", x.item},
                                      {"a", x.a.empty() ? nlohmann::json() : nlohmann::json(x.a)},
                                      {"b", x.b.empty() ? nlohmann::json() : nlohmann::json(x.b)}});
    }
    return out;
}

} // namespace socsim
