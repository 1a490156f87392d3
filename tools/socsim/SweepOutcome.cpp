/*
 * Boils a finished simulated boot down to a BootRecord and words the differences between two such
 * records. The recording makes one pass over the trace for accesses, progress codes and timer
 * waits, then reads the HOB list, page allocations, interrupt flag and MTRRs from the board as
 * they stand. It therefore has to run after the boot has ended and before the board is used again.
 * Most findings are stored as ready-made text, so the comparison works on strings and needs no
 * board, and a change of wording here shows up as a difference against records made earlier.
 */
#include "tools/socsim/SweepOutcome.h"

#include <algorithm>
#include <cstdio>

#include "sim/Records.h"
#include "sim/Report.h"
#include "sim/Trace.h"

namespace socsim::sweep {

namespace {

using sim::Hex;

// Only these kinds reach devicesWritten, finalRegisters and unclaimedWrites, so a new kind of
// write has to be added here to be recorded.
bool IsWrite(sim::AccessKind k) {
    return k == sim::AccessKind::MmioWrite || k == sim::AccessKind::IoWrite ||
           k == sim::AccessKind::CrWrite;
}

// Names a register as "mmio 0xD0A9253C", or with "io" or "cr" in front. It is the key of
// finalRegisters and the form that the acceptedUnclaimed patterns are written in, so they have to
// change with it.
std::string Place(const sim::TraceEntry& e) {
    if (e.kind == sim::AccessKind::CrWrite) {
        return "cr" + std::to_string(e.address);
    }
    const bool io = e.kind == sim::AccessKind::IoWrite || e.kind == sim::AccessKind::IoRead;
    return std::string(io ? "io " : "mmio ") + Hex(e.address, io ? 4 : 8);
}

// One FNV-1a step for each byte of v, lowest byte first. Taking the bytes by shifting keeps the
// digest the same on hosts of either byte order.
uint64_t Mix(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    }
    return h;
}

// The HOB list from the handoff HOB: every HOB at least its header long, 8-byte lengths, ended
// by the end-of-list HOB where the handoff HOB says the list ends.
std::string HobListProblem(sim::Board& board) {
    sim::Platform& p = *board.platform;
    const uint32_t first = board.core->hobListBase();
    const std::vector<sim::HobLocation> hobs = sim::WalkHobList(p, first);
    if (hobs.empty()) {
        return "no HOB at the start of the list";
    }
    for (const sim::HobLocation& h : hobs) {
        if (h.broken) {
            return "the HOB at " + Hex(h.address, 8) + " is broken (length " + Hex(h.length) + ")";
        }
        // The end-of-list HOB (type 0xFFFF) is exempt. For the others a length of 0x18 passes,
        // while 0x1C is refused because 28 leaves 4 when divided by 8.
        if (h.type != 0xFFFF && (h.length < 8 || h.length % 8 != 0)) {
            return "the HOB at " + Hex(h.address, 8) + " has length " + Hex(h.length) +
                   ", not a multiple of 8 of at least 8";
        }
    }
    if (hobs.back().type != 0xFFFF) {
        return "the list has no end-of-list HOB";
    }
    if (hobs.back().address != board.core->hobListEnd()) {
        return "the end-of-list HOB is at " + Hex(hobs.back().address, 8) + ", the core's at " +
               Hex(board.core->hobListEnd(), 8);
    }
    return "";
}

// Changes compares HOBs by this text alone, so whatever is left out of the line can change
// unnoticed.
std::string HobLine(const sim::HobView& h) {
    std::string s = h.name.empty() ? h.typeName : h.name;
    for (const sim::HobField& f : h.fields) {
        s += " " + f.name + "=" + f.value;
    }
    return s;
}

} // namespace

std::map<uint64_t, std::string> HobNames(sim::Board& board) {
    std::map<uint64_t, std::string> out;
    for (const sim::HobView& h : sim::ReadHobList(board)) {
        out[h.address] = h.name.empty() ? h.typeName : h.name;
    }
    return out;
}

std::string StatusText(const std::optional<uint64_t>& status) {
    return status ? Hex(*status, 8) : "not run";
}

BootRecord RecordBoot(sim::Board& board, const sim::Engine& engine,
                      const sim::BootOutcome& outcome) {
    BootRecord r;
    const sim::Trace& trace = board.platform->trace;
    // A run happened when the engine ran it; what sim::BootOutcome holds for a run that did
    // not happen is not a status.
    r.runs = {{"pre-memory run", std::nullopt},
              {"post-memory run", std::nullopt},
              {"notification", std::nullopt}};
    for (const sim::RunStats& s : engine.stats) {
        for (RunOutcome& run : r.runs) {
            // The first statistics entry of a name wins; a later one finds the status already set.
            if (run.name == s.name && !run.status) {
                run.status = s.status;
            }
        }
    }
    // Index 1 is the post-memory run, which ties this to the order of the list above.
    if (!r.runs[1].status) {
        r.statusOfRunThatDidNotHappen = outcome.postMemoryStatus;
    }
    uint64_t digest = 0xCBF29CE484222325ull;
    std::vector<std::pair<uint64_t, uint64_t>> waits; // virtual start and end of each
    bool inWait = false;
    for (const sim::TraceEntry& e : trace.entries) {
        // RAM accesses are neither counted nor digested, and they do not end a timer wait either.
        if (sim::IsRamAccess(e.kind)) {
            continue;
        }
        ++r.traceEntries;
        // The fields are packed side by side so that they do not overlap: width 4, unclaimed and
        // count 3 add 0x400, 0x10000 and 0x300000000 to the kind.
        digest = Mix(digest, uint64_t(e.kind) | uint64_t(e.width) << 8 |
                                 uint64_t(e.unclaimed) << 16 | uint64_t(e.count) << 32);
        digest = Mix(Mix(Mix(digest, e.address), e.value), e.timeNs);
        digest = Mix(digest, e.LastValue());
        if (e.kind == sim::AccessKind::IoWrite && e.address == 0x80) {
            // One entry can stand for several equal writes, and each of them is a progress code of
            // its own.
            for (uint32_t n = 0; n < e.count; ++n) {
                r.progressCodes.push_back(uint32_t(e.value));
            }
        }
        if (e.kind == sim::AccessKind::Marker) {
            const std::string& m = e.marker.str();
            for (const char* run : {"pre-memory run", "post-memory run", "notification"}) {
                if (m.compare(0, std::char_traits<char>::length(run), run) == 0) {
                    r.runsMarked.insert(run);
                }
            }
        }
        // A wait is the run of timer readings with only pauses between them (a timer that steps
        // splits it into several entries).
        const bool timerRead = e.kind == sim::AccessKind::IoRead && e.device == "pm-timer";
        // A reading inside a wait moves its end; otherwise it opens a new wait, unless its fold is
        // Run. With readings from 1000 to 4000 ns, a pause, and a last reading at 11000 ns, there
        // is one wait of 10 us.
        if (timerRead && inWait) {
            waits.back().second = e.LastTimeNs();
        } else if (timerRead && e.fold != sim::Fold::Run) {
            waits.emplace_back(e.timeNs, e.LastTimeNs());
        }
        if (e.kind != sim::AccessKind::Pause) {
            // A pause leaves inWait as it is, which joins the readings on both sides of it; any
            // other access that is not a timer reading clears it.
            inWait = timerRead && (inWait || e.fold != sim::Fold::Run);
        }
        if (IsWrite(e.kind)) {
            if (!e.device.empty()) {
                r.devicesWritten.insert(e.device.str());
            }
            r.finalRegisters[Place(e)] = e.value;
            if (e.unclaimed) {
                r.unclaimedWrites.push_back(Place(e) + " = " + Hex(e.value, 2 * e.width));
            }
        }
    }
    r.traceDigest = digest;
    for (auto [from, to] : waits) {
        // The division drops the remainder, so 1999 ns reads as "1 us".
        r.timerWaits.push_back(std::to_string((to - from) / 1000) + " us");
    }
    for (const sim::HobView& h : sim::ReadHobList(board)) {
        // The handoff HOB's fields follow the others (where the list ends): left out.
        if (h.type != 1) {
            r.hobs.push_back(HobLine(h));
        }
    }
    r.hobListProblem = HobListProblem(board);
    for (const sim::PageAllocation& a : board.core->allocations()) {
        r.allocations.push_back(Hex(a.address, 8) + " " + std::to_string(a.pages) +
                                " page(s), type " + std::to_string(a.memoryType));
    }
    r.interruptsEnabledAtEnd = board.platform->cpu.interruptsEnabled;
    const sim::MtrrUnit& mtrr = board.platform->cpu.mtrr;
    // Each variable range takes two registers, base then mask: slot 3 is 0x206 and 0x207. If the
    // unit does not handle 0x2FF, the map stays empty.
    if (mtrr.Handles(0x2FF)) {
        r.mtrrs["msr 0x2FF"] = mtrr.Read(0x2FF);
        for (uint32_t n = 0; n < mtrr.SlotCount(); ++n) {
            r.mtrrs["msr " + Hex(0x200 + 2 * n, 3)] = mtrr.SlotBase(n);
            r.mtrrs["msr " + Hex(0x201 + 2 * n, 3)] = mtrr.SlotMask(n);
        }
    }
    for (const sim::MtrrFault& f : mtrr.faults) {
        r.mtrrFaults.push_back("msr " + Hex(f.msr, 3) + " = " + Hex(f.value) + ": " + f.reason);
    }
    for (const sim::PollRun& poll : sim::LongPolls(trace)) {
        if (!poll.waitRanOut.empty()) {
            r.waitsRanOut.push_back(poll.waitRanOut);
        }
    }
    return r;
}

// Reads from a to b, and is empty when nothing compared here differs. The trace digest, unclaimed
// writes, devices written and HOB list problem are not compared, so an empty result does not mean
// identical traces.
std::vector<std::string> Changes(const BootRecord& a, const BootRecord& b) {
    std::vector<std::string> out;
    if (a.exit != b.exit) {
        out.push_back("exit: " + a.exit + " -> " + b.exit);
    }
    for (size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) {
        if (a.runs[i].status != b.runs[i].status) {
            out.push_back("run " + a.runs[i].name + ": " + StatusText(a.runs[i].status) + " -> " +
                          StatusText(b.runs[i].status));
        }
    }
    if (a.progressCodes != b.progressCodes) {
        std::string s = "progress codes:";
        for (uint32_t c : b.progressCodes) {
            s += " " + Hex(c, 3);
        }
        out.push_back(s);
    }
    if (a.interruptsEnabledAtEnd != b.interruptsEnabledAtEnd) {
        out.push_back(std::string("interrupts at the end: ") +
                      (b.interruptsEnabledAtEnd ? "enabled" : "disabled"));
    }
    if (a.waitsRanOut != b.waitsRanOut) {
        std::string s = "waits that ran out:";
        for (const std::string& w : b.waitsRanOut) {
            s += " [" + w + "]";
        }
        out.push_back(b.waitsRanOut.empty() ? "waits that ran out: none" : s);
    }
    const auto list = [&](const char* what, const std::vector<std::string>& x) {
        std::string s = what;
        for (const std::string& w : x) {
            s += " [" + w + "]";
        }
        out.push_back(x.empty() ? std::string(what) + " none" : s);
    };
    if (a.timerWaits != b.timerWaits) {
        list("waits on the PM timer:", b.timerWaits);
    }
    if (a.mtrrFaults != b.mtrrFaults) {
        list("MTRR faults:", b.mtrrFaults);
    }
    // HOBs by line: the ones gone, then the ones new or different.
    for (const std::string& h : a.hobs) {
        // Lines are matched by presence, not by position. A HOB with one changed field appears
        // twice, as gone with the old value and as new with the other.
        if (std::find(b.hobs.begin(), b.hobs.end(), h) == b.hobs.end()) {
            out.push_back("HOB gone: " + h);
        }
    }
    for (const std::string& h : b.hobs) {
        if (std::find(a.hobs.begin(), a.hobs.end(), h) == a.hobs.end()) {
            out.push_back("HOB new: " + h);
        }
    }
    // The first pass reports keys that are missing from y or differ, the second those only y has.
    // From {A=1, B=2} to {B=3, C=4} gives A not written, B 2 to 3, then C newly written.
    const auto values = [&](const char* what, const std::map<std::string, uint64_t>& x,
                            const std::map<std::string, uint64_t>& y) {
        for (const auto& [k, v] : x) {
            auto it = y.find(k);
            if (it == y.end()) {
                out.push_back(std::string(what) + " " + k + ": " + Hex(v) + " -> not written");
            } else if (it->second != v) {
                out.push_back(std::string(what) + " " + k + ": " + Hex(v) + " -> " +
                              Hex(it->second));
            }
        }
        for (const auto& [k, v] : y) {
            if (x.count(k) == 0) {
                out.push_back(std::string(what) + " " + k + ": not written -> " + Hex(v));
            }
        }
    };
    values("register", a.finalRegisters, b.finalRegisters);
    values("MTRR", a.mtrrs, b.mtrrs);
    if (a.allocations != b.allocations) {
        std::string s = "allocations:";
        for (const std::string& al : b.allocations) {
            s += " [" + al + "]";
        }
        out.push_back(b.allocations.empty() ? "allocations: none" : s);
    }
    return out;
}

} // namespace socsim::sweep
