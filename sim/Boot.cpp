#include "sim/Boot.h"

#include "chipset/IpcMailbox.h"
#include "chipset/Sideband.h"
#include "sim/Guids.h"
#include "sim/Report.h"

namespace sim {

std::vector<PollRun> LongPolls(const Trace& trace) {
    std::vector<PollRun> out;
    for (const TraceEntry& e : trace.entries) {
        if (e.count < PollRun::ReportedReads ||
            (e.kind != AccessKind::MmioRead && e.kind != AccessKind::IoRead)) {
            continue;
        }
        PollRun r{e, ""};
        if (e.count == SidebandMessageWaitReads) {
            r.waitRanOut = "the sideband message wait (" + GroupedCount(e.count) + " reads)";
        } else if (e.count == IpcMailboxWaitReads) {
            r.waitRanOut = "the IPC mailbox wait (" + GroupedCount(e.count) + " reads)";
        }
        out.push_back(std::move(r));
    }
    return out;
}

namespace {
void ReportPollsAndMemory(Board& board, std::vector<ReportSection>& out) {
    ReportSection polls{
        "polls", "Polls (one register read again and again)", {}, nlohmann::json::array()};
    for (const PollRun& r : LongPolls(board.platform->trace)) {
        const TraceEntry& e = r.entry;
        polls.lines.push_back(FormatEntry(e) +
                              (r.waitRanOut.empty() ? "" : "; ran out: " + r.waitRanOut));
        nlohmann::json j = TraceEntryJson(e);
        j["wait_ran_out"] =
            r.waitRanOut.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.waitRanOut);
        polls.data.push_back(j);
    }
    if (!polls.lines.empty()) {
        out.push_back(std::move(polls));
    }
    ReportSection memory{
        "unmapped_memory", "Memory the module was given outside RAM", {}, nlohmann::json::array()};
    for (const Platform::UnmappedRead& u : board.platform->unmappedReads()) {
        memory.lines.push_back(
            Hex(u.address, 8) + ": " + std::to_string(u.unmappedBytes) + " of the " +
            std::to_string(u.length) +
            " bytes the module may read there lie outside RAM and read all ones");
        memory.data.push_back(
            {{"address", u.address}, {"length", u.length}, {"unmapped_bytes", u.unmappedBytes}});
    }
    if (!memory.lines.empty()) {
        out.push_back(std::move(memory));
    }
}
} // namespace

BootOutcome RunBoot(Board& board, Engine& engine) {
    Platform& p = *board.platform;
    PeiCore& core = *board.core;
    BootOutcome out;
    if (!board.pollReporter) {
        board.reporters.push_back(ReportPollsAndMemory);
        board.pollReporter = true;
    }
    engine.Attach(p, core);

    p.Record(AccessKind::Marker, "pre-memory run (from flash)");
    out.preMemoryStatus = engine.RunEntryPoint();

    p.Record(AccessKind::Marker, "other modules run before memory is installed");
    for (auto& work : board.beforeMemoryInstalled) {
        work(board);
    }
    for (auto& snap : board.snapshots) {
        snap(board, "before memory is installed");
    }

    p.Record(AccessKind::Marker, "permanent memory installed");
    core.InstallPermanentMemory();
    const uint32_t ppi = core.AllocateCoreData(16);
    core.InstallPpi(guids::PermanentMemoryInstalledPpi, ppi, 0, "PEI core");

    if (core.shadowed) {
        p.Record(AccessKind::Marker, "post-memory run (from permanent memory)");
        out.postMemoryStatus = engine.RunEntryPoint();
    } else {
        p.Record(AccessKind::Marker, "the module did not ask to run again from memory");
    }
    for (auto& snap : board.snapshots) {
        snap(board, "end of boot");
    }
    p.Record(AccessKind::Marker, "end of PEI");
    return out;
}

} // namespace sim
