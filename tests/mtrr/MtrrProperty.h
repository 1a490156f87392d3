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
};

// Builds case `seed` on the platform (which must be the active one), makes its calls and
// checks each. Returns "" when every check holds, else a description of the first failure.
std::string RunPropertyCase(MtrrTestPlatform& p, uint64_t seed, PropertyStats& stats);

std::string FormatStats(const PropertyStats& stats);

} // namespace mtrrtest
