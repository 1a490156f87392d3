// socsim sweep: the platform booted once fault-free, then once for every fault at every place
// it can strike (SweepCases), in parallel, each boot checked against the invariants and the
// expectations (SweepExpectations), gathered into one outcome table: text, JSON, an SVG matrix.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "tools/socsim/SweepCases.h"
#include "tools/socsim/SweepExpectations.h"
#include "tools/socsim/SweepOutcome.h"

namespace socsim::sweep {

// Bad input to the sweep (exit status 2: nothing ran).
class SweepInputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Shard {
    size_t index = 0, count = 1;
};

struct SweepOptions {
    std::string platformPath;    // empty: the built-in default platform
    std::string engine = "host"; // "host", "emulated" or "both"
    double emulatedSample = 0;   // with the host engine: the share of cases run on both
    unsigned jobs = 1;
    bool skipLong = false;
    bool pairs = false;
    std::string pointFilter; // a pattern of point ids the cases are taken from ("" for all)
    std::optional<Shard> shard;
    // For tests: a change to each board before it boots (a faulty model), by engine name.
    std::function<void(sim::Board&, const std::string& engine)> boardHook;
    std::vector<Expectation> expectations = DefaultExpectations();
};

struct CaseResult {
    FaultCase fault;
    std::string outcomeClass; // "unchanged", "changed", "accepted", "violation", "skipped"
    BootRecord record;
    bool ranOnBoth = false;
    std::vector<std::string> changes;
    std::vector<Violation> violations;
    std::vector<std::string> accepted; // notes of known outcomes that apply
    std::string overlayText;
};

struct SweepResult {
    std::string platform, engine;
    bool skipLong = false, pairs = false;
    std::string pointFilter;
    size_t casesTotal = 0; // before sharding
    std::optional<Shard> shard;
    BootRecord faultFree;
    std::vector<CaseResult> cases; // sorted by id
};

// The platform read and booted fault-free, its cases enumerated; nothing else runs yet.
struct SweepPlan {
    std::unique_ptr<sim::ConfigDocument> document;
    std::string platformName, platformBase; // base as a case file names it
    BootRecord faultFree;
    std::vector<FaultCase> cases; // all of them, sorted by id
};

// Throws SweepInputError for a platform that cannot be read or built, or whose fault-free
// boot does not end.
SweepPlan PlanSweep(const SweepOptions& options);

// The cases of the plan that the options select (shard, point filter), each booted.
SweepResult RunSweep(const SweepPlan& plan, const SweepOptions& options);

// One case booted on one engine, as the sweep boots it.
BootRecord BootCase(const SweepPlan& plan, const FaultCase& c, const std::string& engine,
                    const SweepOptions& options);

// Whether the case's id falls into the sampled share (a fraction 0 to 1), the same on every
// machine.
bool InEmulatedSample(const std::string& id, double share);

nlohmann::json SweepJson(const SweepResult& result);
std::string SweepText(const SweepResult& result);
std::string SweepSvg(const nlohmann::json& sweep);

// Joins the JSON of the shards of one sweep into the JSON of the whole sweep, the same bytes a
// single run writes. Throws SweepInputError naming the file for shards that do not fit.
nlohmann::json MergeShards(const std::vector<std::pair<std::string, nlohmann::json>>& shards);

// What differs from a saved sweep (its JSON): one line per new violation or changed cell.
std::vector<std::string> CompareWithBaseline(const nlohmann::json& current,
                                             const nlohmann::json& saved);

// "I/N" with I < N.
std::optional<Shard> ParseShard(const std::string& text);

// socsim sweep's command line (argv[0] is "sweep").
int SweepMain(int argc, char** argv);

} // namespace socsim::sweep
