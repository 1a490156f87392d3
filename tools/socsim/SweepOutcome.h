// What a sweep keeps of one finished boot, read from the simulator's own data (the board, its
// trace and HOB list, the engine's runs, the core's allocations, the processor's MTRRs): the one
// place that knows how a boot is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/Engine.h"

namespace socsim::sweep {

struct RunOutcome {
    std::string name;               // "pre-memory run", "post-memory run", "notification"
    std::optional<uint64_t> status; // nullopt: the run did not happen
};

struct BootRecord {
    std::string exit = "completed"; // "completed", "stopped" (a bound or a fault), "crashed"
    std::string error;              // why it stopped or crashed
    std::vector<RunOutcome> runs;   // always the three, in order
    std::vector<uint32_t> progressCodes;
    std::vector<std::string> hobs; // "DebugUnitHob: Window0Base=0x7C000000 ..." one a HOB
    std::map<std::string, uint64_t> finalRegisters; // "mmio 0xD0A9253C", "cr4" -> last written
    std::map<std::string, uint64_t> mtrrs;          // "msr 0x200" -> value at the end
    bool interruptsEnabledAtEnd = false;
    std::vector<std::string> allocations;     // "0x7E000000 1 page(s), type 10"
    std::vector<std::string> unclaimedWrites; // "mmio 0xD0A9253C = 0xFFFFFFFF"
    std::string hobListProblem;               // empty: the list is well formed
    // The boot's own statement of the post-memory run's status when that run did not happen
    // (a record that would show a failure as a success).
    std::optional<uint64_t> statusOfRunThatDidNotHappen;
    std::vector<std::string> waitsRanOut;
    // How long each wait on the PM timer took in virtual time ("100001 us"): a timer that
    // steps can end a wait early or late with nothing else to show it.
    std::vector<std::string> timerWaits;
    // The MTRR writes the processor refused or took outside the update bracket.
    std::vector<std::string> mtrrFaults;
    std::set<std::string> devicesWritten; // every device the boot wrote to
    std::set<std::string> runsMarked;     // the runs whose start the trace records
    uint64_t traceEntries = 0;
    uint64_t traceDigest = 0; // of every hardware access in order, for comparing engines
};

// The record of a boot that ran to its end.
BootRecord RecordBoot(sim::Board& board, const sim::Engine& engine,
                      const sim::BootOutcome& outcome);

// The name of each HOB of the boot's list (its GUID's or its type's) by its address.
std::map<uint64_t, std::string> HobNames(sim::Board& board);

// What changed from the fault-free boot: one line per difference, in a fixed order.
std::vector<std::string> Changes(const BootRecord& faultFree, const BootRecord& faulty);

// A run's status as the table shows it: "0x00000000", or "not run".
std::string StatusText(const std::optional<uint64_t>& status);

} // namespace socsim::sweep
