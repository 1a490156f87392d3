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
        PollRun r{entries[i], *poll, last.LastTimeNs(), last.LastValue(), ""};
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
// The first access of a poll, as the trace holds it.
ReportValue PollEntry(const TraceEntry& e) {
    ReportValue v = ReportValue::Record();
    v.Add("time_ns", ReportValue::Ns(e.timeNs));
    v.Add("kind", ReportValue::Text(AccessKindName(e.kind)));
    v.Add("width", ReportValue::Dec(e.width));
    v.Add("address", ReportValue::Hex(e.address));
    v.Add("device", ReportValue::Text(e.device));
    if (!e.registerName.empty()) {
        v.Add("register", ReportValue::Text(e.registerName));
    }
    v.Add("value", ReportValue::Hex(e.value));
    if (e.unclaimed) {
        v.Add("unclaimed", ReportValue::Flag(true));
    }
    if (e.pci) {
        ReportValue& pci = v.Add("pci", ReportValue::Record());
        pci.Add("bus", ReportValue::Dec(e.pci->bus));
        pci.Add("device", ReportValue::Dec(e.pci->device));
        pci.Add("function", ReportValue::Dec(e.pci->function));
        pci.Add("offset", ReportValue::Hex(e.pci->offset, 3));
        pci.Add("claimed", ReportValue::Flag(e.pci->claimed));
    }
    if (e.sideband) {
        ReportValue& sb = v.Add("sideband", ReportValue::Record());
        sb.Add("port", ReportValue::Hex(e.sideband->port, 2));
        sb.Add("offset", ReportValue::Hex(e.sideband->offset));
        sb.Add("path", ReportValue::Text(e.sideband->path));
        if (e.sideband->path == "messages") {
            sb.Add("opcode", ReportValue::Dec(e.sideband->opcode));
            sb.Add("function_id", ReportValue::Hex(e.sideband->functionId, 2));
            sb.Add("byte_enables", ReportValue::Hex(e.sideband->byteEnables, 1));
        }
    }
    return v;
}

void ReportPollsAndMemory(Board& board, std::vector<ReportSection>& out) {
    ReportSection polls{"polls", "Polls (one register read again and again)", ReportValue::List()};
    for (const PollRun& r : LongPolls(board.platform->trace)) {
        ReportValue& poll = polls.data.Push(PollEntry(r.first));
        poll.Add("reads", ReportValue::Dec(r.poll.reads));
        poll.Add("pauses", ReportValue::Dec(r.poll.pauses));
        poll.Add("last_time_ns", ReportValue::Ns(r.lastTimeNs));
        poll.Add("last_value", ReportValue::Hex(r.lastValue));
        // The wait of the module that ran out, where the poll is one; none otherwise.
        poll.Add("wait_ran_out",
                 r.waitRanOut.empty() ? ReportValue() : ReportValue::Text(r.waitRanOut));
    }
    if (!polls.data.items().empty()) {
        out.push_back(std::move(polls));
    }
    // Memory the module was given whose bytes lie partly outside RAM (they read all ones).
    ReportSection memory{"unmapped_memory", "Memory the module was given outside RAM",
                         ReportValue::List()};
    for (const Platform::UnmappedRead& u : board.platform->unmappedReads()) {
        ReportValue& m = memory.data.Push(ReportValue::Record());
        m.Add("address", ReportValue::Hex(u.address, 8));
        m.Add("length", ReportValue::Hex(u.length));
        m.Add("unmapped_bytes", ReportValue::Dec(u.unmappedBytes));
    }
    if (!memory.data.items().empty()) {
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
