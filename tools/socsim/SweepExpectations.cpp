#include "tools/socsim/SweepExpectations.h"

#include <algorithm>

namespace socsim::sweep {

const std::vector<Expectation>& DefaultExpectations() {
    const std::string blockBits = "the block-bit fix-ups read all ones through the fixed window "
                                  "nothing decodes and write 0xFFFFFFFF back; the sideband-window "
                                  "HOBs still name 0xD0000000";
    const std::vector<std::string> blockBitWrites = {"mmio 0xD0A9253C", "mmio 0xD0A9213C",
                                                     "mmio 0xD0A9233C"};
    static const std::vector<Expectation> table = {
        // HOBs the module creates: one refused, or placed in no list, is not in the list, and
        // what depends on it does not happen.
        {.cases = "create-hob#*/*",
         .labelContains = "resource descriptor",
         .hobsAbsent = {"resource descriptor"}},
        {.cases = "create-hob#*/*",
         .labelContains = "memory allocation",
         .hobsAbsent = {"memory allocation"}},
        {.cases = "create-hob#*/*",
         .labelContains = ": DebugUnitHob)",
         .hobsAbsent = {"DebugUnitHob", "DebugUnitMemoryHob"}},
        {.cases = "create-hob#*/out-of-resources",
         .labelContains = ": DebugUnitHob)",
         .devicesUntouched = {"debug-unit"},
         .why = "without its HOB the debug unit is left as it is and the notification finds "
                "nothing"},
        {.cases = "create-hob#*/device-error",
         .labelContains = ": DebugUnitHob)",
         .devicesUntouched = {"debug-unit"},
         .why = "without its HOB the debug unit is left as it is and the notification finds "
                "nothing"},
        {.cases = "create-hob#*/*",
         .labelContains = ": DebugUnitMemoryHob)",
         .hobsAbsent = {"DebugUnitMemoryHob"}},
        // A policy the module cannot find leaves its step undone.
        {.cases = "locate-ppi#*/*",
         .labelContains = "RootPortPolicyPpi",
         .devicesUntouched = {"root-port"},
         .why = "without the root-port policy there are no ports to fix up"},
        {.cases = "policy-table:RootPortPolicyPpi/ppi-absent", .devicesUntouched = {"root-port"}},
        {.cases = "policy-table:RootPortPolicyPpi/count-zero", .devicesUntouched = {"root-port"}},
        {.cases = "policy-table:RootPortPolicyPpi/size-header-only",
         .devicesUntouched = {"root-port"}},
        {.cases = "policy-block:RootPortResetConfig/absent", .devicesUntouched = {"root-port"}},
        {.cases = "policy-block:RootPortResetConfig/short", .devicesUntouched = {"root-port"}},
        {.cases = "policy-block:RootPortResetConfig/wrong-guid", .devicesUntouched = {"root-port"}},
        // On this platform the first SiliconPolicyPpi lookup is the debug unit's, the second the
        // graphics step's.
        {.cases = "locate-ppi#2/*",
         .labelContains = "SiliconPolicyPpi",
         .hobsAbsent = {"DebugUnitHob", "DebugUnitMemoryHob"},
         .devicesUntouched = {"debug-unit"},
         .why = "without its policy the debug unit is left as it is"},
        {.cases = "locate-ppi#3/*",
         .labelContains = "SiliconPolicyPpi",
         .devicesUntouched = {"graphics"}},
        {.cases = "policy-block:DebugUnitConfig/absent",
         .hobsAbsent = {"DebugUnitHob", "DebugUnitMemoryHob"},
         .devicesUntouched = {"debug-unit"}},
        {.cases = "policy-block:DebugUnitConfig/short",
         .hobsAbsent = {"DebugUnitHob", "DebugUnitMemoryHob"},
         .devicesUntouched = {"debug-unit"}},
        {.cases = "policy-block:DebugUnitConfig/wrong-guid",
         .hobsAbsent = {"DebugUnitHob", "DebugUnitMemoryHob"},
         .devicesUntouched = {"debug-unit"}},
        {.cases = "policy-block:GraphicsConfig/absent", .devicesUntouched = {"graphics"}},
        {.cases = "policy-block:GraphicsConfig/wrong-guid", .devicesUntouched = {"graphics"}},
        {.cases = "policy-table:SiliconPolicyPpi/ppi-absent",
         .hobsAbsent = {"DebugUnitHob", "DebugUnitMemoryHob"},
         .devicesUntouched = {"debug-unit", "graphics"}},
        // No run from memory: no notification, nothing of it.
        {.cases = "register-for-shadow#1/*",
         .hobsAbsent = {"DebugUnitMemoryHob"},
         .runsAbsent = {"post-memory run", "notification"},
         .why = "the module did not run from memory, so that run and the notification have no "
                "status"},
        {.cases = "notify-ppi#*/*",
         .hobsAbsent = {"DebugUnitMemoryHob"},
         .runsAbsent = {"notification"}},
        {.cases = "get-hob-list/null-list", .hobsAbsent = {"DebugUnitMemoryHob"}},
        {.cases = "services-pointer/null", .hobsAbsent = {"DebugUnitMemoryHob"}},
        // Without MTRRs the notification cannot make the windows uncacheable: it stops there.
        {.cases = "cpu-features/no-mtrr", .hobsAbsent = {"DebugUnitMemoryHob"}},
        // A HOB cut shorter than its header, left by another module, breaks the list itself.
        {.cases = "hob-walk/short-hob-first",
         .acceptedInvariants = {"hob-list"},
         .why = "the list is broken by the HOB another module left before the module's"},
        // The fix-ups reach port 0xA9 through the fixed window at its base, which they take
        // for granted: with the bridge hidden at reset or its window elsewhere, nothing
        // decodes there, and the writes reach nothing on this board.
        {.cases = "sideband-bridge/hidden-at-reset",
         .acceptedUnclaimed = blockBitWrites,
         .why = blockBits},
        {.cases = "sideband-bridge/bar-at-0xC0000000",
         .acceptedUnclaimed = blockBitWrites,
         .why = blockBits},
        // Nothing answers at 0:13:0: its configuration writes are dropped, and every sideband
        // read gives all ones, so the unit is taken to be off as with 0x97:0x9700 all ones.
        {.cases = "sideband-bridge/absent",
         .acceptedUnclaimed = {"mmio 0xE00680*", "mmio 0xD36A0108", "mmio 0xD36A010C",
                               "mmio 0xD36A0208", "mmio 0xD36A020C"},
         .why = "nothing answers at 0:13:0: its configuration writes reach nothing, the sideband "
                "reads give all ones, the unit is turned off but its HOB keeps EnableMode 1 and "
                "the notification programs window registers nothing decodes"},
        // Outcomes kept as the module is meant to behave, shown by their cells.
        {.cases = "ipc-command:0xEB/5/*",
         .why = "0xEB/6 still sends a word built from the zeroed buffer (bit 24 and every bit "
                "outside 28:27 written as 0)"},
        // Processor registers whose writes do not stick or that read a stated value: the module
        // does not read back what it wrote.
        {.cases = "msr:*/writes-ignored",
         .why = "the module does not read the MTRRs back after writing them: writes that do not "
                "stick still end in success and DebugUnitMemoryHob"},
        {.cases = "msr:*/reads-zero",
         .why = "the module plans from the MTRRs as they read: a slot that reads 0 is taken as "
                "free, and what it writes follows from that"},
        {.cases = "control-register:cr0/writes-ignored",
         .why = "the module does not read CR0 back: the MTRR writes happen with caching on (the "
                "processor flags each) and the notification returns success"},
        {.cases = "control-register:cr4/writes-ignored",
         .why = "CR4 keeps its value at entry: the module does not read back the bits it sets"},
        // A timer that steps back by more than half its range looks like one that jumped ahead.
        {.cases = "pm-timer-wait#*/steps-back-over-half-range",
         .why = "a step back of more than half the counter range is a step ahead to the wait's "
                "comparison modulo 2^24: the wait ends early, as it is meant to"},
        // RAM another agent rewrites: the notification reads DebugUnitHob once, after the runs.
        {.cases = "ram:DebugUnitHob.Window0Base/zero-between-runs",
         .hobsAbsent = {"DebugUnitMemoryHob"}},
        {.cases = "ram:DebugUnitHob.Window1Base/zero-between-runs",
         .why = "only Window0Base is checked for 0: window 1 is pointed at address 0, as the "
                "module is meant to"},
        {.cases = "ram:DebugUnitHob.Window1Base/moved-between-runs",
         .why = "the uncacheable range starts at Window0Base and spans both sizes: window 1 moved "
                "away from window 0 stays outside it, as the module is meant to"},
        {.cases = "ram:DebugUnitHob.*/moved-during-mtrr-update",
         .why = "the notification read the HOB before the change: the MTRRs and window registers "
                "keep the bases it read, and only the HOB shows the new one"},
        {.cases = "sideband-read:0x97:0x9700#1/*",
         .acceptedUnclaimed = {"mmio 0xD36A0108", "mmio 0xD36A010C", "mmio 0xD36A0208",
                               "mmio 0xD36A020C"},
         .why = "the pre-memory run turns the debug unit off (0xED) but its HOB keeps "
                "EnableMode 1, so the notification makes the windows uncacheable and programs "
                "window registers of a unit that does not decode them, and returns success"},
    };
    return table;
}

bool MatchesPattern(const std::string& pattern, const std::string& text) {
    // Glob with '*' only: each piece between stars in order, the first at the start and the
    // last at the end.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

namespace {
bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The expectations of the case, or of each single case of a pair.
std::vector<const Expectation*> Applying(const FaultCase& c,
                                         const std::vector<Expectation>& expectations) {
    std::vector<std::pair<std::string, std::string>> singles; // id, label
    if (c.parts.empty()) {
        singles.emplace_back(c.id, c.label);
    } else {
        const size_t split = c.label.find("; ");
        singles.emplace_back(c.parts[0], c.label.substr(0, split));
        singles.emplace_back(c.parts[1],
                             split == std::string::npos ? "" : c.label.substr(split + 2));
    }
    std::vector<const Expectation*> out;
    for (const Expectation& e : expectations) {
        for (auto& [id, label] : singles) {
            if (MatchesPattern(e.cases, id) &&
                (e.labelContains.empty() || label.find(e.labelContains) != std::string::npos)) {
                out.push_back(&e);
                break;
            }
        }
    }
    return out;
}
} // namespace

std::vector<Violation> CheckInvariants(const FaultCase& c, const BootRecord& r,
                                       const BootRecord& faultFree,
                                       const std::vector<Expectation>& expectations,
                                       std::vector<std::string>& accepted) {
    std::vector<Violation> out;
    if (r.exit == "stopped") {
        out.push_back({"bound", r.error});
    } else if (r.exit == "crashed") {
        out.push_back({"crash", r.error});
    } else if (r.exit == "not stated") {
        out.push_back({"overlay", r.error});
    }
    if (r.exit != "completed") {
        return out;
    }
    const std::vector<const Expectation*> apply = Applying(c, expectations);
    const auto acceptedInvariant = [&](const std::string& name) {
        return std::any_of(apply.begin(), apply.end(), [&](const Expectation* e) {
            return std::find(e->acceptedInvariants.begin(), e->acceptedInvariants.end(), name) !=
                   e->acceptedInvariants.end();
        });
    };
    // A list the platform itself breaks (a HOB another module left) is not the module's doing:
    // on such a platform the invariant says nothing.
    if (!r.hobListProblem.empty() && faultFree.hobListProblem.empty() &&
        !acceptedInvariant("hob-list")) {
        out.push_back({"hob-list", r.hobListProblem});
    }
    // A run with a status is one the trace shows starting.
    for (const RunOutcome& run : r.runs) {
        if (run.status && r.runsMarked.count(run.name) == 0) {
            out.push_back({"failure-as-success", run.name + " has status " +
                                                     StatusText(run.status) +
                                                     " but the trace shows no such run"});
        }
    }
    // The entry point returns success in every run that happens.
    for (const RunOutcome& run : r.runs) {
        if (run.name != "notification" && run.status && *run.status != 0) {
            out.push_back({"entry-status", run.name + " returned " + StatusText(run.status)});
        }
    }
    for (const std::string& w : r.unclaimedWrites) {
        bool known = false;
        for (const Expectation* e : apply) {
            for (const std::string& a : e->acceptedUnclaimed) {
                known = known || MatchesPattern(a + " = *", w);
            }
        }
        if (!known) {
            out.push_back({"unclaimed-write", "a write to nothing: " + w});
        }
    }
    for (const Expectation* e : apply) {
        if (!c.parts.empty()) {
            // In a pair one fault may undo what the other's expectation takes for granted
            // (the copy in memory taking itself for the run from flash redoes the steps): only
            // what is accepted carries over.
            if (!e->why.empty()) {
                accepted.push_back(e->why);
            }
            continue;
        }
        // The module's own HOB of that name is missing: fewer of them than in the fault-free
        // boot (others may be there, left by other modules).
        const auto count = [](const BootRecord& b, const std::string& name) {
            return std::count_if(b.hobs.begin(), b.hobs.end(), [&](const std::string& h) {
                return StartsWith(h, name + " ") || h == name;
            });
        };
        for (const std::string& name : e->hobsAbsent) {
            if (count(r, name) >= std::max<ptrdiff_t>(count(faultFree, name), 1)) {
                out.push_back({"expectation", "HOB " + name + " must not appear"});
            }
        }
        for (const std::string& name : e->runsAbsent) {
            for (const RunOutcome& run : r.runs) {
                if (run.name == name && run.status) {
                    out.push_back({"expectation", name + " must not happen"});
                }
            }
        }
        for (const std::string& device : e->devicesUntouched) {
            for (const std::string& d : r.devicesWritten) {
                if (StartsWith(d, device)) {
                    out.push_back({"expectation", "a write to " + d +
                                                      ", which this fault leaves "
                                                      "alone"});
                    break;
                }
            }
        }
        if (!e->why.empty()) {
            accepted.push_back(e->why);
        }
    }
    std::sort(out.begin(), out.end(), [](const Violation& a, const Violation& b) {
        return std::tie(a.invariant, a.detail) < std::tie(b.invariant, b.detail);
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Violation& a, const Violation& b) {
                              return a.invariant == b.invariant && a.detail == b.detail;
                          }),
              out.end());
    return out;
}

} // namespace socsim::sweep
