// The MTRR computation as it stood before its planners were made faster, frozen in
// bench/baseline/ (the sources unchanged but for the planner that MtrrSetRangeType takes as an
// argument) and compiled only into the bench under names of its own, so that one run measures
// the old code beside the new. The processor model, the seam and the records are shared.
#pragma once

#include <stdint.h>

#include "mtrr/MtrrCompute.h"
#include "mtrr/MtrrModel.h"
#include "mtrr/MtrrPlan.h"
#include "pi/Types.h"

EFI_STATUS BaselineMtrrSetRangeTypeWithPlanner(MtrrPlanner Planner, uint64_t Base, uint64_t Length,
                                               MtrrMemoryType Type);
EFI_STATUS BaselinePlanGreedyBlocks(const TypedRange* Ranges, uint32_t RangeCount,
                                    uint64_t DefaultType, uint64_t ZeroAlignment, MtrrBlock* Blocks,
                                    uint32_t Capacity, uint32_t* BlockCount);
EFI_STATUS BaselinePlanExactBlocks(const TypedRange* Ranges, uint32_t RangeCount,
                                   uint64_t DefaultType, uint64_t ZeroAlignment, MtrrBlock* Blocks,
                                   uint32_t Capacity, uint32_t* BlockCount, uint32_t* NodeSteps);
