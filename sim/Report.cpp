/*
 * Turns the state a finished boot leaves on the board into one BootRecord, which the JSON and text
 * forms are then made from. BuildRecord gathers it: figures derived from the trace, the HOB list
 * read back out of simulated RAM, the core's allocations, and the sections that the board's
 * reporters append. JsonReport and TextReport both go through BuildRecord, so the two forms draw
 * on the same data. The engine is only read, while the board is passed on to each reporter.
 */
#include "sim/Report.h"

#include <nlohmann/json.hpp>

#include "pi/Hob.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

namespace {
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
        // Fields below the header's size are skipped because address, type and length already sit
        // in the HobView. The Holds test comes before any read, so a HOB cut shorter than its
        // table lists just the fields it has room for.
        if (f.offset >= records::HobHeader.size && hob.Holds(f.name)) {
            v.fields.push_back(
                {f.name, f.IsGuid() ? FormatGuid(hob.Guid(f.name)) : Hex(hob.Get(f.name))});
        }
    }
}

std::vector<PollRecord> Polls(const Trace& trace) {
    std::vector<PollRecord> out;
    for (const PollRun& r : LongPolls(trace)) {
        TraceEntry first = r.first;
        // Where it polled; how long and how it ended are the poll's own fields.
        first.count = 1;
        first.fold = Fold::Run;
        first.lastValue = 0;
        first.lastTimeNs = 0;
        first.note = InternedString();
        out.push_back(
            {first, r.poll.reads, r.poll.pauses, r.lastTimeNs, r.lastValue, r.waitRanOut});
    }
    return out;
}
} // namespace

std::vector<HobView> ReadHobList(Board& board) {
    std::vector<HobView> out;
    Platform& p = *board.platform;
    for (const HobLocation& at : WalkHobList(p, board.core->hobListBase())) {
        HobView v{at.address, at.type, at.length, HobTypeName(at.type), "", "", {}};
        // A broken entry ends the list: it is still reported, with an error field, but its length
        // must not reach RamPointer or the decoding below.
        if (at.broken) {
            v.fields.push_back({"error", "HOB runs out of RAM or is shorter than its header"});
            out.push_back(v);
            break;
        }
        const uint8_t* h = p.RamPointer(at.address, at.length);
        const RecordLayout& layout = HobLayout(h, at.type, at.length);
        // A GUID HOB too short to contain its Name keeps the empty name and guid it was built
        // with.
        if (v.type == EFI_HOB_TYPE_GUID_EXTENSION &&
            RecordView(records::GuidHob, h, v.length).Holds("Name")) {
            const EFI_GUID g = RecordView(records::GuidHob, h, v.length).Guid("Name");
            v.name = GuidName(g);
            v.guid = FormatGuid(g);
        }
        // The layouts are compared by address, not by content, so HobLayout has to return the
        // shared tables themselves; a copy would pass both tests. These two add nothing here: the
        // header is shown apart and the GUID was read above.
        if (&layout != &records::HobHeader && &layout != &records::GuidHob) {
            Decode(v, layout, h);
        }
        out.push_back(v);
    }
    return out;
}

BootRecord BuildRecord(Board& board, const Engine& engine, const BootOutcome& outcome) {
    BootRecord r;
    const Trace& trace = board.platform->trace;
    r.platform = board.platformName;
    r.engine = engine.Name();
    r.virtualTimeNs = board.platform->timeNs;
    r.outcome = outcome;
    r.runs = engine.stats;
    r.progressCodes = ProgressCodes(trace.entries);
    r.services = ServiceCalls(trace.entries);
    r.hobs = ReadHobList(board);
    for (const PageAllocation& a : board.core->allocations()) {
        r.allocations.push_back({a.address, a.pages, a.memoryType});
    }
    r.accessesPerDevice = CountByDevice(trace.entries);
    r.finalRegisters = FinalRegisters(trace.entries);
    r.polls = Polls(trace);
    for (const Platform::UnmappedRead& u : board.platform->unmappedReads()) {
        r.unmappedMemory.push_back({u.address, u.length, u.unmappedBytes});
    }
    r.traceEntries = trace.entries.size();
    // Reporters run in the order they were registered, and that order is the order of their
    // sections in the record.
    for (auto& reporter : board.reporters) {
        reporter(board, r.sections);
    }
    r.hasTrace = true;
    r.trace = trace.entries;
    return r;
}

nlohmann::json JsonReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    return nlohmann::json::parse(RecordJson(BuildRecord(board, engine, outcome), false));
}

std::string TextReport(Board& board, const Engine& engine, const BootOutcome& outcome) {
    return RenderText(BuildRecord(board, engine, outcome));
}

nlohmann::json ToJson(const ReportValue& value) {
    return nlohmann::json::parse(ValueJson(value));
}

nlohmann::json TraceEntryDocument(const TraceEntry& entry) {
    return nlohmann::json::parse(TraceEntryJson(entry));
}

} // namespace sim
