#include "sim/Boot.h"

#include <cstdio>

#include "chipset/IpcMailbox.h"
#include "chipset/Sideband.h"
#include "module/PmTimer.h"
#include "sim/Guids.h"
#include "sim/Report.h"

namespace sim {

std::vector<PollRun> LongPolls(const Trace& trace) {
    std::vector<PollRun> out;
    const auto& entries = trace.entries;
    for (size_t i = 0; i < entries.size();) {
        const std::optional<Poll> poll = PollAt(entries, i, PollRun::ReportedReads);
        if (!poll) {
            ++i;
            continue;
        }
        const TraceEntry& last = entries[poll->last];
        PollRun r{entries[i], *poll, last.LastTimeNs(), last.value, ""};
        // The module's waits that end on a count of reads.
        if (poll->reads == SidebandMessageWaitReads) {
            r.waitRanOut = "the sideband message wait (" + GroupedCount(poll->reads) + " reads)";
        } else if (poll->reads == IpcMailboxWaitReads) {
            r.waitRanOut = "the IPC mailbox wait (" + GroupedCount(poll->reads) + " reads)";
        } else if (r.first.kind == AccessKind::IoRead && r.first.address == PmTimerPort &&
                   poll->unchangedAtEnd == uint64_t(PmTimerStalledReads) + 1) {
            r.waitRanOut = "the power-management timer wait, the timer stalled (" +
                           GroupedCount(PmTimerStalledReads) + " unchanged readings)";
        }
        out.push_back(std::move(r));
        i = poll->last + 1;
    }
    return out;
}

namespace {
void ReportPollsAndMemory(Board& board, std::vector<ReportSection>& out) {
    ReportSection polls{
        "polls", "Polls (one register read again and again)", {}, nlohmann::json::array()};
    for (const PollRun& r : LongPolls(board.platform->trace)) {
        const TraceEntry& e = r.first;
        char at[32], span[64];
        std::snprintf(at, sizeof at, "%.3f ms", double(e.timeNs) / 1e6);
        std::snprintf(span, sizeof span, " over %.3f ms", double(r.lastTimeNs - e.timeNs) / 1e6);
        polls.lines.push_back(std::string(at) + "  " + AccessKindName(e.kind) + " " +
                              Hex(e.address) + (e.device.empty() ? "" : " [" + e.device + "]") +
                              (e.registerName.empty() ? "" : " " + e.registerName) + ": " +
                              GroupedCount(r.poll.reads) + " reads" + span + ", first " +
                              Hex(e.value) + ", last " + Hex(r.lastValue) +
                              (r.waitRanOut.empty() ? "" : "; ran out: " + r.waitRanOut));
        nlohmann::json j = TraceEntryJson(e);
        j.erase("count");
        j.erase("last_time_ns");
        j["reads"] = r.poll.reads;
        j["pauses"] = r.poll.pauses;
        j["last_time_ns"] = r.lastTimeNs;
        j["last_value"] = r.lastValue;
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
