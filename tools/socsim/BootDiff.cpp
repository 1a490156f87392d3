#include "tools/socsim/BootDiff.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tools/socsim/JsonText.h"
#include "tools/socsim/ReportView.h"

namespace socsim {

using nlohmann::json;

namespace {

using Items = std::map<std::string, std::string>;

// Compares two sides item by item, in the order of the keys' first appearance.
void Compare(BootDifferences& d, const std::string& section,
             const std::vector<std::pair<std::string, std::string>>& a,
             const std::vector<std::pair<std::string, std::string>>& b) {
    Items ma(a.begin(), a.end()), mb(b.begin(), b.end());
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (auto* side : {&a, &b}) {
        for (auto& [k, v] : *side) {
            if (seen.insert(k).second) {
                order.push_back(k);
            }
        }
    }
    for (const std::string& k : order) {
        const std::string va = ma.count(k) ? ma[k] : "", vb = mb.count(k) ? mb[k] : "";
        if (ma.count(k) != mb.count(k) || va != vb) {
            d.differences.push_back({section, k, va, vb});
        }
    }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Text(const json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_number_unsigned() || v.is_number_integer()) {
        return HexText(ReportNumber(v, ""));
    }
    return JsonText(v);
}

const json& Get(const json& report, const char* key) {
    static const json kNull;
    auto it = report.find(key);
    return it == report.end() ? kNull : *it;
}

Pairs EntryStatus(const json& r) {
    Pairs p;
    const json& s = Get(r, "entry_status");
    if (s.is_object()) {
        for (auto& [k, v] : s.items()) {
            p.push_back({k, HexText(ReportNumber(v, "entry_status." + k), 8)});
        }
    }
    return p;
}

Pairs Runs(const BootView& v) {
    Pairs p;
    for (size_t i = 0; i < v.runs.size(); ++i) {
        char span[64];
        std::snprintf(span, sizeof span, ", %.4f ms to %.4f ms", double(v.runs[i].startNs) / 1e6,
                      double(v.runs[i].endNs) / 1e6);
        p.push_back({std::to_string(i + 1) + " " + v.runs[i].name,
                     "status " + HexText(v.runs[i].status, 8) + span});
    }
    return p;
}

Pairs Progress(const BootView& v) {
    Pairs p;
    for (size_t i = 0; i < v.progress.size(); ++i) {
        char at[48];
        std::snprintf(at, sizeof at, " at %.3f ms", double(v.progress[i].timeNs) / 1e6);
        p.push_back(
            {"code " + std::to_string(i + 1), HexText(v.progress[i].code, 3) + " (written " +
                                                  HexText(v.progress[i].value, 8) + ")" + at});
    }
    return p;
}

Pairs Hobs(const json& r) {
    Pairs p;
    const json& hobs = Get(r, "hobs");
    if (!hobs.is_array()) {
        return p;
    }
    for (size_t i = 0; i < hobs.size(); ++i) {
        const json& h = hobs[i];
        const std::string name = h.value("type_name", "?") +
                                 (h.contains("name") ? " " + Text(h["name"]) : std::string());
        const std::string key = "HOB " + std::to_string(i + 1) + " (" + name + ")";
        p.push_back({key, name});
        for (const char* member : {"address", "length", "guid"}) {
            if (h.contains(member)) {
                p.push_back({key + " " + member, Text(h[member])});
            }
        }
        if (h.contains("fields") && h["fields"].is_object()) {
            for (auto& [k, v] : h["fields"].items()) {
                p.push_back({key + " " + k, Text(v)});
            }
        }
    }
    return p;
}

std::string Space(const std::string& kind) {
    const size_t dash = kind.find('-');
    return dash == std::string::npos ? "" : kind.substr(0, dash);
}

// The value of every register at the end of the boot: the last access to it, read or write.
Pairs Registers(const BootView& v) {
    std::map<std::string, std::string> last;
    std::vector<std::string> order;
    for (const AccessView& a : v.accesses) {
        const std::string space = Space(a.kind);
        if (space != "mmio" && space != "io" && space != "msr" && space != "cr") {
            continue;
        }
        const std::string key = a.track + " " + space + " " + HexText(a.address);
        if (last.count(key) == 0) {
            order.push_back(key);
        }
        last[key] = HexText(a.value, int(2 * std::max(1u, a.width)));
    }
    Pairs p;
    for (const std::string& k : order) {
        p.push_back({k, last[k]});
    }
    return p;
}

const MtrrStateView* FinalMtrr(const BootView& v) {
    for (const MtrrStateView& s : v.mtrrStates) {
        if (s.moment == "end of boot") {
            return &s;
        }
    }
    return v.mtrrStates.empty() ? nullptr : &v.mtrrStates.back();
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
// of types runs on.
void EffectiveTypes(BootDifferences& d, const MtrrStateView& a, const MtrrStateView& b) {
    std::set<uint64_t> bounds;
    for (auto* s : {&a, &b}) {
        for (const TypedRange& r : s->map) {
            bounds.insert(r.base);
            bounds.insert(r.end);
        }
    }
    auto typeAt = [](const MtrrStateView& s, uint64_t at) -> std::string {
        for (const TypedRange& r : s.map) {
            if (r.base <= at && at < r.end) {
                return r.type;
            }
        }
        return "";
    };
    struct Run {
        uint64_t base, end;
        std::string ta, tb;
    };
    std::vector<Run> runs;
    for (auto it = bounds.begin(); std::next(it) != bounds.end(); ++it) {
        const uint64_t from = *it, to = *std::next(it);
        const std::string ta = typeAt(a, from), tb = typeAt(b, from);
        if (ta == tb) {
            continue;
        }
        if (!runs.empty() && runs.back().end == from && runs.back().ta == ta &&
            runs.back().tb == tb) {
            runs.back().end = to;
        } else {
            runs.push_back({from, to, ta, tb});
        }
    }
    for (const Run& r : runs) {
        d.differences.push_back({"effective types", HexText(r.base) + "-" + HexText(r.end - 1),
                                 r.ta.empty() ? "(outside the address space)" : r.ta,
                                 r.tb.empty() ? "(outside the address space)" : r.tb});
    }
}

Pairs Allocations(const json& r) {
    Pairs p;
    const json& all = Get(r, "allocations");
    if (!all.is_array()) {
        return p;
    }
    for (size_t i = 0; i < all.size(); ++i) {
        const json& a = all[i];
        const std::string at = "allocations[" + std::to_string(i) + "]";
        p.push_back({"allocation " + std::to_string(i + 1),
                     HexText(ReportNumber(a.value("address", json()), at + ".address"), 8) + ", " +
                         std::to_string(ReportNumber(a.value("pages", json()), at + ".pages")) +
                         " page(s), memory type " +
                         std::to_string(
                             ReportNumber(a.value("memory_type", json()), at + ".memory_type"))});
    }
    return p;
}

} // namespace

BootDifferences DiffReports(const json& a, const json& b) {
    return DiffReports(a, ReadBootView(a), b, ReadBootView(b));
}

BootDifferences DiffReports(const json& a, const BootView& va, const json& b, const BootView& vb) {
    BootDifferences d;
    Compare(d, "entry status", EntryStatus(a), EntryStatus(b));
    Compare(d, "runs", Runs(va), Runs(vb));
    Compare(d, "progress codes", Progress(va), Progress(vb));
    Compare(d, "HOBs", Hobs(a), Hobs(b));
    if (va.hasTrace && vb.hasTrace) {
        Compare(d, "registers", Registers(va), Registers(vb));
    } else {
        d.notCompared.push_back(std::string("final register values: the report of ") +
                                (va.hasTrace ? "B" : "A") +
                                " holds no trace (save it with --json --trace)");
    }
    const MtrrStateView *fa = FinalMtrr(va), *fb = FinalMtrr(vb);
    if (fa && fb) {
        if (fa->hasSlots && fb->hasSlots) {
            Compare(d, "MTRRs", Slots(*fa), Slots(*fb));
        } else {
            d.notCompared.push_back("final variable MTRRs: a report does not list the slots");
        }
        EffectiveTypes(d, *fa, *fb);
    } else if (fa || fb) {
        d.notCompared.push_back(std::string("final MTRRs: the report of ") + (fa ? "B" : "A") +
                                " has no MTRR state");
    }
    Compare(d, "allocations", Allocations(a), Allocations(b));
    return d;
}

std::string DiffText(const BootDifferences& d, const std::string& a, const std::string& b) {
    std::string o = "A: " + a + "\nB: " + b + "\n";
    std::string section;
    for (const Difference& x : d.differences) {
        if (x.section != section) {
            section = x.section;
            o += "\n" + section + "\n";
        }
        o += "  " + x.item + "\n      A: " + (x.a.empty() ? "(none)" : x.a) +
             "\n      B: " + (x.b.empty() ? "(none)" : x.b) + "\n";
    }
    for (const std::string& n : d.notCompared) {
        o += "\nnot compared: " + n + "\n";
    }
    o += "\n" +
         (d.differences.empty() ? std::string("no differences")
                                : std::to_string(d.differences.size()) + " difference" +
                                      (d.differences.size() == 1 ? "" : "s")) +
         "\n";
    return o;
}

json DiffJson(const BootDifferences& d, const std::string& a, const std::string& b) {
    json out = {{"schema", "socsim-diff/1"},
                {"a", a},
                {"b", b},
                {"equal", d.differences.empty()},
                {"differences", json::array()},
                {"not_compared", d.notCompared}};
    for (const Difference& x : d.differences) {
        out["differences"].push_back({{"section", x.section},
                                      {"item", x.item},
                                      {"a", x.a.empty() ? json() : json(x.a)},
                                      {"b", x.b.empty() ? json() : json(x.b)}});
    }
    return out;
}

} // namespace socsim
