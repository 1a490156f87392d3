// The block planners behind MtrrSetRangeType, the choice the build makes between them, and a
// planning of a request from slot contents that touches no register (for tools and tests).
#pragma once

#include <stdint.h>

#include "BuildSettings.h"
#include "mtrr/MtrrCompute.h"
#include "mtrr/MtrrModel.h"
#include "pi/Types.h"

enum class MtrrPlanner : uint32_t {
    Greedy, // the bounded greedy search, range by range
    Exact,  // the fewest blocks for the whole map
};

constexpr MtrrPlanner MtrrBuildPlanner =
    MtrrPlannerIsExact ? MtrrPlanner::Exact : MtrrPlanner::Greedy;

inline const char* MtrrPlannerName(MtrrPlanner Planner) {
    return Planner == MtrrPlanner::Exact ? "exact" : "greedy";
}

// Lays the active blocks over the range list in the processor's order of precedence: first
// the WB blocks, then those neither UC nor WB (in slot order), then the UC blocks.
// EFI_DEVICE_ERROR when a block does not fit the list's coverage or its room (2 x SlotCount + 1).
EFI_STATUS BuildRangeListFromSlots(const MtrrBlock* OldBlocks, uint32_t SlotCount,
                                   TypedRange* Ranges, uint32_t* RangeCount);

// The greedy planner over the whole list: PlanRangeBlocks for every range whose type is not
// the default, in address order.
EFI_STATUS PlanGreedyBlocks(const TypedRange* Ranges, uint32_t RangeCount, uint64_t DefaultType,
                            uint64_t ZeroAlignment, MtrrBlock* Blocks, uint32_t Capacity,
                            uint32_t* BlockCount);

// What MtrrSetRangeType computes for the variable slots when it runs with Planner on slots
// holding Slots (SlotCount of them, at most MaxMtrrSlots) and the default type DefaultType:
// the blocks (BlockCount of them, after [0, 1 MiB) is dropped; room for MaxMtrrSlots) for
// the part of [Base, Base + Length) from 1 MiB up. The status is the one the call would
// return for its variable part: EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR (the slots
// cannot be read back into a map) or EFI_UNSUPPORTED (a range outside the address space).
EFI_STATUS MtrrPlanRequest(MtrrPlanner Planner, const MtrrSlotValue* Slots, uint32_t SlotCount,
                           uint64_t DefaultType, uint32_t PhysAddrWidth, uint64_t Base,
                           uint64_t Length, uint64_t Type, MtrrBlock* Blocks, uint32_t* BlockCount);
