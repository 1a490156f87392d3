// Giving a physical address range one memory type through the processor's MTRRs.
#pragma once

#include <stdint.h>

#include "mtrr/MtrrModel.h"
#include "mtrr/MtrrPlan.h"
#include "pi/Types.h"

// EFI_SUCCESS: the MTRRs now give the range the type (or already did; nothing written).
// EFI_INVALID_PARAMETER: Length 0, or Type is not a memory type.
// EFI_UNSUPPORTED: Base or Length not a multiple of 4 KiB, the range not inside the physical
//   address space, or its part below 1 MiB not in whole fixed-range units; or a valid block in
//   a slot beyond the first MaxMtrrSlots, which the call can neither read nor empty.
// EFI_DEVICE_ERROR: the current MTRRs cannot be read back into a memory map (a slot whose
//   mask is not contiguous, whose base is not a multiple of its length or whose type is not a
//   memory type, or a default type that is not a memory type).
// EFI_OUT_OF_RESOURCES: the new map needs more blocks than the usable slots, more ranges than
//   the range list holds (twice the usable slots and two), or (greedy planner) plans nested
//   deeper than the address width.
// The blocks come from the planner the build names (MTRR_PLANNER, mtrr/MtrrPlan.h).
// Every status other than EFI_SUCCESS leaves all MTRRs as they were.
EFI_STATUS MtrrSetRangeType(uint64_t Base, uint64_t Length, MtrrMemoryType Type);

// The same with the planner named, for benchmarks and tests that compare the planners on one
// processor; MtrrSetRangeType is this with the build's planner.
EFI_STATUS MtrrSetRangeTypeWithPlanner(MtrrPlanner Planner, uint64_t Base, uint64_t Length,
                                       MtrrMemoryType Type);
