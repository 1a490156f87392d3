// Turning a memory map into few variable-MTRR blocks. Pure computation on arrays the caller
// owns; touches no register.
#pragma once

#include <stdint.h>

#include "mtrr/MtrrModel.h"
#include "pi/Types.h"

// One entry of the range list: a sorted, gap-free list covering [0, 2^width).
struct TypedRange {
    uint64_t Base;
    uint64_t Length; // never 0
    uint32_t Type;
};

// A type argument of AppendBlock: type the piece, part by part, as the range list has it.
constexpr uint32_t MtrrTypeFromRanges = 7;

// Pieces recurse through AppendBlock into PlanRangeBlocks for their own, stronger, types; a
// plan nested deeper than the address width is refused so that the stack stays bounded, and
// this is the deepest that any width allows.
constexpr uint32_t MaxPlanNesting = MaxPhysAddrWidth;

// Gives [Base, Base + Length) the type Type. EFI_INVALID_PARAMETER (nothing changed) when the
// range is empty or not inside the list's coverage; EFI_OUT_OF_RESOURCES (nothing changed)
// when the result would not fit in Capacity entries.
EFI_STATUS SetTypeInRangeList(TypedRange* Ranges, uint32_t Capacity, uint32_t* Count, uint64_t Base,
                              uint64_t Length, uint32_t Type);

// The whole of [Base, Base + Length) lies in consecutive entries each stronger than Type.
bool CoveredByStrongerTypes(const TypedRange* Ranges, uint32_t Count, uint64_t Type, uint64_t Base,
                            uint64_t Length);

// Number of blocks of the additive cover of [Base, Base + Length); Length is not 0.
uint32_t AdditiveBlockCount(uint64_t Base, uint64_t Length, uint64_t ZeroAlignment);

// Type, here and below, is a memory-type code, which a block keeps in 32 bits.
// Appends the blocks that give [Base, Base + Length) the type Type, widened over stronger
// neighbours where that saves blocks. Any failure is reported; blocks appended before it stay.
EFI_STATUS PlanRangeBlocks(const TypedRange* Ranges, uint32_t RangeCount, MtrrBlock* Blocks,
                           uint32_t Capacity, uint32_t* BlockCount, uint64_t Base, uint64_t Length,
                           uint64_t Type, uint64_t ZeroAlignment);

// Appends one block, or with MtrrTypeFromRanges the blocks of each part of a piece (Ranges
// may be null otherwise). A block with the same Base and Length as one in the list, whatever
// its type, is not added again.
EFI_STATUS AppendBlock(const TypedRange* Ranges, uint32_t RangeCount, MtrrBlock* Blocks,
                       uint32_t Capacity, uint32_t* BlockCount, uint64_t Base, uint64_t Length,
                       uint64_t Type, uint64_t ZeroAlignment);
