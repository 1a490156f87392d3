// Included first by each file of the frozen copy: its functions take names of their own, so
// that the bench links the copy beside the library and every call inside the copy reaches
// the copy.
#pragma once

#define IsMtrrMemoryType BaselineIsMtrrMemoryType
#define TypeIsStronger BaselineTypeIsStronger
#define MtrrAvailable BaselineMtrrAvailable
#define MtrrSlotCount BaselineMtrrSlotCount
#define UsableSlotCount BaselineUsableSlotCount
#define GetPhysAddrMasks BaselineGetPhysAddrMasks
#define ZeroAlignmentOf BaselineZeroAlignmentOf
#define EncodeMtrrBlock BaselineEncodeMtrrBlock
#define ReadMtrrSlots BaselineReadMtrrSlots
#define DecodeMtrrSlots BaselineDecodeMtrrSlots
#define MtrrSlotIsRepresentable BaselineMtrrSlotIsRepresentable
#define BeginMtrrUpdate BaselineBeginMtrrUpdate
#define EndMtrrUpdate BaselineEndMtrrUpdate
#define DisableCaching BaselineDisableCaching
#define EnableCaching BaselineEnableCaching
#define SetTypeInRangeList BaselineSetTypeInRangeList
#define CoveredByStrongerTypes BaselineCoveredByStrongerTypes
#define AdditiveBlockCount BaselineAdditiveBlockCount
#define PlanRangeBlocks BaselinePlanRangeBlocks
#define AppendBlock BaselineAppendBlock
#define BuildRangeListFromSlots BaselineBuildRangeListFromSlots
#define PlanGreedyBlocks BaselinePlanGreedyBlocks
#define MtrrPlanRequest BaselineMtrrPlanRequest
#define PlanExactBlocks BaselinePlanExactBlocks
#define MtrrSetRangeType BaselineMtrrSetRangeType
#define MtrrSetRangeTypeWithPlanner BaselineMtrrSetRangeTypeWithPlanner
