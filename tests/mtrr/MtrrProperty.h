// Generated memory maps, slot states and requests for MtrrSetRangeType, each call checked
// against the memory types the processor gives afterwards. Shared by the test suite and the
// long soak.
#pragma once

#include <cstdint>
#include <string>

#include "MtrrTestPlatform.h"

namespace mtrrtest {

struct PropertyStats {
    uint64_t cases = 0;
    uint64_t calls = 0;
    uint64_t success = 0;
    uint64_t wrote = 0; // successful calls that wrote MSRs
    uint64_t outOfResources = 0;
    uint64_t outOfResourcesDisjointFits = 0; // a plain cover of the new map would have fit
    uint64_t unsupported = 0;
    uint64_t invalidParameter = 0;
    uint64_t deviceError = 0;
    uint64_t fullStates = 0; // calls made with every slot in use
    // Both planners on the state and request of each call that reaches the variable slots.
    uint64_t planned = 0;
    uint64_t greedyFits = 0, exactFits = 0;
    uint64_t exactFewer = 0;       // both fit, the exact planner with fewer blocks
    uint64_t greedyBlocks = 0;     // over the calls that both fit
    uint64_t exactBlocks = 0;      // over the same calls
    uint64_t largestGain = 0;      // blocks saved on one call
    uint64_t refusedExactFits = 0; // the greedy planner refuses, the exact one fits
    uint64_t beyondReadSlots = 0;  // calls refused for a block beyond slot 31
};

// Builds case `seed` on the platform (which must be the active one), makes its calls and
// checks each. Returns "" when every check holds, else a description of the first failure.
std::string RunPropertyCase(MtrrTestPlatform& p, uint64_t seed, PropertyStats& stats);

std::string FormatStats(const PropertyStats& stats);

} // namespace mtrrtest
