/*
 * Runs a board's boot in a fixed order and draws conclusions from its trace. RunBoot records
 * markers as it goes, calls the board's hooks between and after the entry-point runs, and turns a
 * BootError into a stop in the outcome. LongPolls and WhyNoPostMemoryRun work from the recorded
 * trace alone.
 */
#include "sim/Boot.h"

#include <cstdio>

#include "chipset/IpcMailbox.h"
#include "chipset/Sideband.h"
#include "module/PmTimer.h"
#include "sim/Guids.h"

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
        PollRun r{entries[i], *poll, last.LastTimeNs(), last.LastValue(), ""};
        // The module's waits that end on a count of reads.
        if (poll->reads == SidebandMessageWaitReads) {
            r.waitRanOut = "the sideband message wait (" + GroupedCount(poll->reads) + " reads)";
        } else if (poll->reads == IpcMailboxWaitReads) {
            r.waitRanOut = "the IPC mailbox wait (" + GroupedCount(poll->reads) + " reads)";
        } else if (r.first.kind == AccessKind::IoRead && r.first.address == PmTimerPort &&
                   poll->unchangedAtEnd == uint64_t(PmTimerStalledReads) + 1) {
            // This wait is recognised by the unchanged readings at the end of the poll, not by its
            // total reads, since the timer may have advanced before it stalled. The message gives
            // the bound itself, one less than the count compared.
            r.waitRanOut = "the power-management timer wait, the timer stalled (" +
                           GroupedCount(PmTimerStalledReads) + " unchanged readings)";
        }
        out.push_back(std::move(r));
        // Resuming after the poll's last entry keeps any read from being reported in two polls.
        i = poll->last + 1;
    }
    return out;
}

namespace {
// Why the module did not run again from memory: what RegisterForShadow said before memory.
std::string WhyNoPostMemoryRun(const Trace& trace) {
    for (const TraceEntry& e : trace.entries) {
        // The text must match the marker that RunBoot records just before installing memory;
        // otherwise later calls would be searched as well.
        if (e.kind == AccessKind::Marker && e.marker == "permanent memory installed") {
            break;
        }
        if (e.kind == AccessKind::Service && e.service && e.service->name == "RegisterForShadow" &&
            e.value != EFI_SUCCESS) {
            return "RegisterForShadow returned " + Hex(e.value, 8) +
                   " before memory was installed, so the module was not run from memory";
        }
    }
    return "the module did not call RegisterForShadow before memory was installed";
}
} // namespace

BootOutcome RunBoot(Board& board, Engine& engine) {
    Platform& p = *board.platform;
    PeiCore& core = *board.core;
    BootOutcome out;
    engine.Attach(p, core);
    // The part of the boot under way, for a stop.
    std::string part = "pre-memory run";
    try {
        p.Record(AccessKind::Marker, "pre-memory run (from flash)");
        out.preMemoryStatus = engine.RunEntryPoint();

        part = "work of other modules before memory";
        p.Record(AccessKind::Marker, "other modules run before memory is installed");
        for (auto& work : board.beforeMemoryInstalled) {
            work(board);
        }
        // The order of snapshots matters: AddMtrrReport takes its second state as the one before
        // memory and its last as the end of the boot, and compares them only when it has at least
        // three. A boot stopped earlier therefore gets no such comparison.
        for (auto& snap : board.snapshots) {
            snap(board, "before memory is installed");
        }

        part = "memory installation";
        p.Record(AccessKind::Marker, "permanent memory installed");
        core.InstallPermanentMemory();
        const uint32_t ppi = core.AllocateCoreData(16);
        core.InstallPpi(guids::PermanentMemoryInstalledPpi, ppi, 0, "PEI core");

        if (core.shadowed) {
            part = "post-memory run";
            p.Record(AccessKind::Marker, "post-memory run (from permanent memory)");
            out.postMemoryStatus = engine.RunEntryPoint();
        } else {
            p.Record(AccessKind::Marker, "the module did not ask to run again from memory");
            out.notRun.push_back({"post-memory run", WhyNoPostMemoryRun(p.trace)});
        }
        part = "end of the boot";
        for (auto& snap : board.snapshots) {
            snap(board, "end of boot");
        }
        p.Record(AccessKind::Marker, "end of PEI");
    } catch (const BootError& e) {
        out.stopped = BootStop{part, p.timeNs, e.what()};
        // In these two parts the second run had either begun or already been listed as not run, so
        // adding it here would be wrong or a duplicate.
        if (part != "post-memory run" && part != "end of the boot") {
            out.notRun.push_back({"post-memory run", "the boot was stopped before it"});
        }
    }
    return out;
}

} // namespace sim
