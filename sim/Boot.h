// A whole boot of the simulated platform: the pre-memory run, what other modules do before
// memory, permanent memory installed, the post-memory run and the notification.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/BootRecord.h"
#include "sim/Engine.h"
#include "sim/PeiCore.h"
#include "sim/Platform.h"

namespace sim {

class ConfigDocument;
class SidebandFabric;
class HostBridge;
struct RecordLayout;

// A record the simulator laid out in RAM for the module to read (a policy table or block, the
// shared data record): what a traced RAM access there is named by. The layouts are tried in
// order for the field that holds the address.
struct RamRecord {
    uint32_t base = 0, size = 0;
    std::string name;
    std::vector<const RecordLayout*> layouts;
};

// Everything a scenario consists of, built from a platform file.
struct Board {
    std::unique_ptr<Platform> platform;
    std::unique_ptr<PeiCore> core;
    RamRegion* carRegion = nullptr;       // cache-as-RAM: stack, HOBs, IDT, records
    RamRegion* permanentMemory = nullptr; // where AllocatePages takes pages from
    // Work of other firmware modules between the pre-memory run and memory installation.
    std::vector<std::function<void(Board&)>> beforeMemoryInstalled;
    // Snapshots taken around the notification, for the report.
    std::vector<std::function<void(Board&, const std::string& when)>> snapshots;
    // Extra sections of the report, added by device models (after the boot).
    std::vector<std::function<void(Board&, std::vector<ReportSection>&)>> reporters;
    std::string platformName;
    // Models that other models reach at set-up (null when the platform has none).
    SidebandFabric* sideband = nullptr;
    HostBridge* hostBridge = nullptr;
    std::vector<RamRecord> ramRecords;
};

// A long poll in the trace (1000 reads or more); waitRanOut names the module's wait that it
// ran to its bound, if it did.
struct PollRun {
    static constexpr uint64_t ReportedReads = PollRecord::ReportedReads;
    TraceEntry first; // the first read (a run when it repeated)
    Poll poll;
    uint64_t lastTimeNs = 0;
    uint64_t lastValue = 0;
    std::string waitRanOut;
};
std::vector<PollRun> LongPolls(const Trace& trace);

// Builds the board from a parsed platform file. Throws ConfigError for a bad file.
Board BuildBoard(ConfigDocument& doc, std::string platformName);

// Runs the boot. A boot that is stopped (the module hangs, the image faults) returns with
// `stopped` set and the runs it never reached listed as not run.
BootOutcome RunBoot(Board& board, Engine& engine);

} // namespace sim
