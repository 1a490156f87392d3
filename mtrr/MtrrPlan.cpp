#include "mtrr/MtrrPlan.h"

#include "chipset/BaseMemory.h"
#include "mtrr/MtrrExactPlan.h"

EFI_STATUS BuildRangeListFromSlots(const MtrrBlock* OldBlocks, uint32_t SlotCount,
                                   TypedRange* Ranges, uint32_t* RangeCount) {
    // Later passes overwrite earlier ones, so UC wins over everything and WT over WB in whatever
    // order the slots come. WB on [0, 4 GiB) with UC on [3 GiB, 4 GiB) leaves WB on [0, 3 GiB).
    for (uint32_t Pass = 0; Pass < 3; ++Pass) {
        for (uint32_t n = 0; n < SlotCount; ++n) {
            const MtrrBlock& Block = OldBlocks[n];
            if (Block.Active == 0) {
                continue;
            }
            bool InPass = Pass == 0   ? Block.Type == MtrrWriteBack
                          : Pass == 1 ? Block.Type != MtrrWriteBack && Block.Type != MtrrUncacheable
                                      : Block.Type == MtrrUncacheable;
            if (!InPass) {
                continue;
            }
            // Each block adds at most two entries, so a list that starts with one needs at most 2
            // * SlotCount + 1.
            EFI_STATUS Status = SetTypeInRangeList(Ranges, 2 * SlotCount + 1, RangeCount,
                                                   Block.Base, Block.Length, uint32_t(Block.Type));
            if (EFI_ERROR(Status)) {
                return EFI_DEVICE_ERROR;
            }
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS MtrrPlanRequest(MtrrPlanner Planner, const MtrrSlotValue* Slots, uint32_t SlotCount,
                           uint64_t DefaultType, uint32_t PhysAddrWidth, uint64_t Base,
                           uint64_t Length, uint64_t Type, MtrrBlock* Blocks,
                           uint32_t* BlockCount) {
    *BlockCount = 0;
    if (PhysAddrWidth < 32 || PhysAddrWidth > MaxPhysAddrWidth || SlotCount > MaxMtrrSlots) {
        return EFI_UNSUPPORTED;
    }
    const uint64_t PhysAddrMask = (uint64_t(1) << PhysAddrWidth) - 1;
    const uint64_t PhysFrameMask = PhysAddrMask & ~uint64_t(0xFFF);
    // Both values must fit the frame mask before they are added, so the sum cannot wrap. At width
    // 36, Base 0xFFFFFF000 with Length 0x1000 ends exactly at 2^36 and passes.
    if (Length == 0 || ((Base | Length) & ~PhysFrameMask) != 0 ||
        Base + Length > PhysAddrMask + 1) {
        return EFI_UNSUPPORTED;
    }
    if (Base + Length <= FixedRangeLimit) {
        return EFI_SUCCESS; // the fixed ranges take all of it
    }
    if (Base < FixedRangeLimit) {
        // Length shrinks before Base moves because it needs the old Base: 0xC0000 with Length
        // 0x80000 becomes 0x100000 with 0x40000.
        Length -= FixedRangeLimit - Base;
        Base = FixedRangeLimit;
    }
    if (!IsMtrrMemoryType(DefaultType) || !IsMtrrMemoryType(Type)) {
        return EFI_DEVICE_ERROR;
    }
    for (uint32_t n = 0; n < SlotCount; ++n) {
        // Decoding would turn a mask with holes into a misleading length, so the raw slots are
        // checked before it.
        if (!MtrrSlotIsRepresentable(&Slots[n], PhysAddrMask, PhysFrameMask)) {
            return EFI_DEVICE_ERROR;
        }
    }
    MtrrBlock OldBlocks[MaxMtrrSlots];
    DecodeMtrrSlots(Slots, SlotCount, PhysAddrMask, PhysFrameMask, OldBlocks);
    TypedRange Ranges[2 * MaxMtrrSlots + 2];
    uint32_t RangeCount = 1;
    Ranges[0] = {0, PhysAddrMask + 1, uint32_t(DefaultType)};
    EFI_STATUS Status = BuildRangeListFromSlots(OldBlocks, SlotCount, Ranges, &RangeCount);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const uint32_t Usable = SlotCount > 1 ? SlotCount - 2 : 0;
    (void)SetTypeInRangeList(Ranges, 2 * Usable + 2, &RangeCount, 0, FixedRangeLimit,
                             MtrrUncacheable);
    Status = SetTypeInRangeList(Ranges, 2 * Usable + 2, &RangeCount, Base, Length, uint32_t(Type));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const uint64_t ZeroAlignment = ZeroAlignmentOf(PhysAddrMask);
    ZeroMem(Blocks, sizeof(MtrrBlock) * MaxMtrrSlots);
    if (Planner == MtrrPlanner::Exact) {
        Status = PlanExactBlocks(Ranges, RangeCount, DefaultType, ZeroAlignment, Blocks, Usable,
                                 BlockCount, nullptr);
    } else {
        // One place more than Usable leaves room for a block on [0, 1 MiB) that is dropped below:
        // with 10 slots Usable is 8 and up to 9 blocks may be appended.
        Status = PlanGreedyBlocks(Ranges, RangeCount, DefaultType, ZeroAlignment, Blocks,
                                  Usable + 1, BlockCount);
    }
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The fixed ranges type these addresses, so the block would take up a slot for nothing. The
    // exact planner emits no block for this node.
    if (*BlockCount > 0 && Blocks[0].Base == 0 && Blocks[0].Length == FixedRangeLimit) {
        CopyMem(&Blocks[0], &Blocks[1], sizeof(MtrrBlock) * (*BlockCount - 1));
        *BlockCount -= 1;
    }
    // A greedy plan from which nothing was dropped can still be one block over.
    return *BlockCount > Usable ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
