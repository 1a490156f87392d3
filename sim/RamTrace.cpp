// The module's own loads and stores of RAM, traced when the platform file asks ([trace] ram):
// each access is named by the record field it reaches (a policy block's field, a HOB's field,
// the shared data record), and the report lists what the module read and wrote, field by
// field. Only the emulated engine sees such accesses: the host engine runs the module natively,
// so its plain pointer reads are invisible there and the report says so.
#include <algorithm>
#include <map>
#include <memory>

#include "pi/Hob.h"
#include "sim/Devices.h"
#include "sim/Records.h"
#include "sim/Report.h"

namespace sim {

namespace {

// The field of the layout that holds the byte at `offset`, as "Name" or "Name[i]".
std::string FieldAt(const RecordLayout& layout, uint32_t offset) {
    for (const RecordField& f : layout.fields) {
        for (uint32_t i = 0; i < f.count; ++i) {
            if (offset >= f.At(i) && offset < f.At(i) + f.width) {
                return f.count > 1 ? f.name + "[" + std::to_string(i) + "]" : f.name;
            }
        }
    }
    return "";
}

std::string Named(const std::string& record, const std::vector<const RecordLayout*>& layouts,
                  uint32_t offset) {
    for (const RecordLayout* layout : layouts) {
        const std::string field = FieldAt(*layout, offset);
        if (!field.empty()) {
            return record + "." + field;
        }
    }
    return record + " +" + Hex(offset);
}

struct RamNames {
    Platform* platform;
    PeiCore* core;
    std::vector<RamRecord> records;

    std::string InHobList(uint64_t address) const {
        const uint32_t first = core->hobListBase();
        if (address < first) {
            return "";
        }
        int number = 0;
        for (const HobLocation& h : WalkHobList(*platform, first)) {
            ++number;
            if (address < h.address ||
                address >= uint64_t(h.address) + std::max<uint16_t>(h.length, 1)) {
                continue;
            }
            const std::string hob = "HOB " + std::to_string(number);
            if (h.broken) {
                return hob + " (broken) +" + Hex(address - h.address);
            }
            const uint8_t* bytes = platform->RamPointer(h.address, h.length);
            const RecordLayout& layout = HobLayout(bytes, h.type, h.length);
            // A GUID HOB is named by its record table, not by the bytes of its name: the
            // module may be writing them.
            return Named(hob + " " + layout.name, {&layout, &records::GuidHob, &records::HobHeader},
                         uint32_t(address - h.address));
        }
        return "";
    }

    std::string operator()(uint64_t address, unsigned /*width*/) const {
        // Later records lie inside earlier ones (a block inside its table): the last one wins.
        for (auto r = records.rbegin(); r != records.rend(); ++r) {
            if (address >= r->base && address < uint64_t(r->base) + r->size) {
                return Named(r->name, r->layouts, uint32_t(address - r->base));
            }
        }
        const uint64_t idt = platform->cpu.idtBase;
        if (address + 4 >= idt && address < idt) {
            return "PEI services pointer (below the IDT)";
        }
        std::string hob = InHobList(address);
        if (!hob.empty()) {
            return hob;
        }
        for (const PageAllocation& a : core->allocations()) {
            if (address >= a.address && address < a.address + a.pages * 0x1000ull) {
                return "pages allocated at " + Hex(a.address) + " +" + Hex(address - a.address);
            }
        }
        return "";
    }
};

struct Tally {
    std::string what;
    uint64_t address = 0;
    uint64_t reads = 0, writes = 0;
    uint64_t value = 0;
    unsigned width = 0;
};

void Report(Board& b, std::vector<ReportSection>& out) {
    Platform& p = *b.platform;
    ReportValue data = ReportValue::Record();
    data.Add("traced", ReportValue::Flag(p.ramTraced));
    if (!p.ramTraced) {
        data.Add("why", ReportValue::Text("the host engine runs the module natively and cannot "
                                          "see its loads and stores; boot with --engine emulated"));
        out.push_back({"ram_accesses", "RAM accesses of the module", std::move(data)});
        return;
    }
    // Field by field in the order the module first reached them; what no record names is
    // counted per RAM region.
    std::vector<Tally> tallies;
    std::map<std::string, size_t> index;
    uint64_t reads = 0, writes = 0;
    for (const TraceEntry& e : p.trace.entries) {
        if (!IsRamAccess(e.kind)) {
            continue;
        }
        const bool write = e.kind == AccessKind::RamWrite;
        (write ? writes : reads) += e.count;
        // A byte of a record that no field names counts for the record as a whole (a buffer
        // the module fills).
        std::string what =
            e.registerName.empty() ? e.device + " (no record named)" : e.registerName.str();
        what = what.substr(0, what.find(" +0x"));
        auto [it, added] = index.try_emplace(what, tallies.size());
        if (added) {
            tallies.push_back({what, e.address});
        }
        Tally& t = tallies[it->second];
        // A wide field the module reaches in pieces is listed at its lowest address reached.
        t.address = std::min(t.address, e.address);
        (write ? t.writes : t.reads) += e.count;
        t.value = e.value;
        t.width = e.width;
    }
    data.Add("reads", ReportValue::Dec(reads));
    data.Add("writes", ReportValue::Dec(writes));
    ReportValue& fields = data.Add("fields", ReportValue::List());
    for (const Tally& t : tallies) {
        ReportValue& f = fields.Push(ReportValue::Record());
        f.Add("what", ReportValue::Text(t.what));
        f.Add("address", ReportValue::Hex(t.address, 8));
        f.Add("reads", ReportValue::Dec(t.reads));
        f.Add("writes", ReportValue::Dec(t.writes));
        f.Add("last_value", ReportValue::Hex(t.value, int(2 * t.width)));
    }
    out.push_back({"ram_accesses", "RAM accesses of the module", std::move(data)});
}

} // namespace

void AddRamTrace(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("trace");
    Platform& p = *board.platform;
    p.ramTraceRequested = s.Bool("ram", false);
    if (!p.ramTraceRequested) {
        return;
    }
    auto names = std::make_shared<RamNames>(RamNames{&p, board.core.get(), board.ramRecords});
    p.ramLabel = [names](uint64_t address, unsigned width) { return (*names)(address, width); };
    board.reporters.push_back(Report);
}

} // namespace sim
