// The fewest variable-MTRR blocks that give a range list its memory types. Pure computation
// on arrays the caller owns; touches no register.
#pragma once

#include <stdint.h>

#include "mtrr/MtrrCompute.h"
#include "mtrr/MtrrModel.h"
#include "pi/Types.h"

// Appends to Blocks the least number of naturally aligned power-of-two blocks (at least 4 KiB,
// at most ZeroAlignment) under which every address from 1 MiB up has the type the range list
// gives it: uncovered addresses take DefaultType, UC wins over every other type, WT over WB,
// equal types agree, and no address at or above 1 MiB is covered by any other mixture. Below
// 1 MiB the fixed ranges decide, so the blocks may type it in any way.
//
// Ranges is sorted, gap-free and covers [0, 2 * ZeroAlignment) on 4 KiB boundaries.
// EFI_OUT_OF_RESOURCES (nothing appended) when the fewest blocks exceed the room left;
// EFI_INVALID_PARAMETER (nothing appended) when the list is not of that form.
//
// Work: each node of the aligned power-of-two tree that a range boundary splits is evaluated
// once for seven inherited states; the boundaries split at most ranges x (width - 12) nodes.
// Choosing the blocks reads back the choices the evaluation kept (for up to 128 split nodes,
// far more than realistic maps split); a map that splits more evaluates again the subtree
// below each node on the way down, at most ranges x (width - 12)^2 node evaluations (about
// 106,000 for 66 ranges at width 52). NodeSteps, when not null, receives the count.
EFI_STATUS PlanExactBlocks(const TypedRange* Ranges, uint32_t RangeCount, uint64_t DefaultType,
                           uint64_t ZeroAlignment, MtrrBlock* Blocks, uint32_t Capacity,
                           uint32_t* BlockCount, uint32_t* NodeSteps);
