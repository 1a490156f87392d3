// What must happen under each kind of fault, as data: which runs may not happen, which HOBs
// must not appear, which devices the steps that cannot work leave alone, and which outcomes
// are known and accepted (writes to nothing that the module is not meant to avoid).
#pragma once

#include <string>
#include <vector>

#include "tools/socsim/SweepCases.h"
#include "tools/socsim/SweepOutcome.h"

namespace socsim::sweep {

struct Expectation {
    std::string cases;                         // a pattern of case ids; '*' stands for any text
    std::string labelContains;                 // and the point's label holds this ("" for any)
    std::vector<std::string> hobsAbsent;       // HOB names that must not be in the list
    std::vector<std::string> runsAbsent;       // runs that must not happen
    std::vector<std::string> devicesUntouched; // device-name prefixes nothing is written to
    // Writes to nothing that are a known, accepted outcome of this fault ("mmio 0xD0A9253C";
    // '*' for any text, "mmio 0xE00680*" for a function's configuration space).
    std::vector<std::string> acceptedUnclaimed;
    // Invariants the fault itself breaks, not the module ("hob-list" for a broken HOB that
    // another module left).
    std::vector<std::string> acceptedInvariants;
    std::string why; // shown with the cell
};

// The table the sweep checks against (SweepExpectations.cpp).
const std::vector<Expectation>& DefaultExpectations();

bool MatchesPattern(const std::string& pattern, const std::string& text);

struct Violation {
    std::string invariant; // "bound", "crash", "hob-list", "unclaimed-write", ...
    std::string detail;
};

// The invariants every boot must keep, and the expectations that apply to the case, against the
// platform's fault-free boot (a HOB list it already breaks, HOBs other modules already left).
// `accepted` receives the notes of accepted outcomes that applied.
std::vector<Violation> CheckInvariants(const FaultCase& c, const BootRecord& record,
                                       const BootRecord& faultFree,
                                       const std::vector<Expectation>& expectations,
                                       std::vector<std::string>& accepted);

} // namespace socsim::sweep
