#include "mtrr/MtrrSetRangeType.h"

#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "mtrr/MtrrCompute.h"
#include "mtrr/MtrrExactPlan.h"
#include "mtrr/MtrrPlan.h"

namespace {

// Holds the 2 * Usable + 2 ranges the later steps allow, as long as Usable is at most
// MaxMtrrSlots; the 2 * SlotCount + 1 ranges of the first step fit as well.
constexpr uint32_t RangeListRoom = 2 * MaxMtrrSlots + 2;

struct FixedRangeState {
    uint64_t Value[FixedRangeMsrCount];
    BOOLEAN Modified[FixedRangeMsrCount];
};

// Consumes the part of [*Base, *Base + *Length) below 1 MiB into the fixed-range values;
// *Base is below 1 MiB.
EFI_STATUS WalkFixedRanges(uint64_t* Base, uint64_t* Length, uint32_t Type,
                           FixedRangeState* Fixed) {
    // Below 1 MiB and in power-of-two units: 32-bit arithmetic and masks suffice.
    uint32_t At = uint32_t(*Base);
    const uint32_t Below =
        *Length < FixedRangeLimit - At ? uint32_t(*Length) : FixedRangeLimit - At;
    const uint32_t End = At + Below;
    // The entries are in address order without gaps: each one the range reaches takes the
    // part of it up to the entry's end, which must start and stop on whole units.
    uint32_t EntryEnd = 0;
    for (uint32_t Index = 0; Index < FixedRangeMsrCount && At < End; ++Index) {
        const FixedRangeUnits& Entry = FixedRangeUnitTable[Index];
        const uint32_t UnitSize = uint32_t(1) << Entry.UnitShift;
        const uint32_t EntryBase = EntryEnd;
        EntryEnd += 8 * UnitSize;
        if (At >= EntryEnd) {
            continue;
        }
        const uint32_t Stop = End < EntryEnd ? End : EntryEnd;
        if (((At | Stop) & (UnitSize - 1)) != 0) {
            return EFI_UNSUPPORTED;
        }
        // Each entry is reached once in a walk, and read then.
        Fixed->Value[Index] = ReadMsr64(Entry.Msr);
        // Unit k is typed by bits 8k+7:8k, byte k of the value on this little-endian processor.
        uint64_t New = Fixed->Value[Index];
        uint8_t* Units = reinterpret_cast<uint8_t*>(&New);
        for (; At < Stop; At += UnitSize) {
            Units[(At - EntryBase) >> Entry.UnitShift] = uint8_t(Type);
        }
        if (New != Fixed->Value[Index]) {
            Fixed->Value[Index] = New;
            Fixed->Modified[Index] = 1;
        }
    }
    *Base += Below;
    *Length -= Below;
    return EFI_SUCCESS;
}

// Active is not compared; the caller tests it on both blocks beforehand.
bool SameBlock(const MtrrBlock& A, const MtrrBlock& B) {
    return A.Base == B.Base && A.Length == B.Length && A.Type == B.Type;
}

// Keeps blocks that are in place, puts the others into free slots, then moves blocks out of
// the two highest slots; marks every slot whose contents change.
void FitBlocksIntoSlots(MtrrBlock* OldBlocks, uint32_t SlotCount, uint32_t Usable,
                        MtrrBlock* NewBlocks, uint32_t NewCount, BOOLEAN* SlotModified) {
    for (uint32_t n = 0; n < SlotCount; ++n) {
        SlotModified[n] = 0;
        if (OldBlocks[n].Active == 0) {
            continue;
        }
        // One slot per block: a further slot holding the same block is emptied.
        bool Found = false;
        for (uint32_t m = 0; m < NewCount; ++m) {
            if (NewBlocks[m].Active != 0 && SameBlock(NewBlocks[m], OldBlocks[n])) {
                // In NewBlocks, Active means "still to be placed". Clearing it makes the second
                // pass skip this block.
                NewBlocks[m].Active = 0;
                Found = true;
                break;
            }
        }
        if (!Found) {
            OldBlocks[n].Active = 0;
            SlotModified[n] = 1;
        }
    }
    uint32_t Cursor = 0;
    // Second pass: the remaining new blocks go into the lowest free slots, including those just
    // emptied. Cursor only moves forward, so each block is placed once.
    for (uint32_t n = 0; n < SlotCount; ++n) {
        if (OldBlocks[n].Active != 0) {
            continue;
        }
        while (Cursor < NewCount && NewBlocks[Cursor].Active == 0) {
            ++Cursor;
        }
        if (Cursor == NewCount) {
            break;
        }
        OldBlocks[n] = NewBlocks[Cursor];
        SlotModified[n] = 1;
        ++Cursor;
    }
    // Third pass: with 10 slots, 8 usable, slot 3 free and a block kept in slot 9, the block moves
    // to slot 3, slot 9 is emptied and both are marked. As the caller admits at most Usable
    // blocks, the lower slots have room for all of them.
    if (SlotCount > Usable) {
        uint32_t K = Usable;
        for (uint32_t i = 0; i < Usable; ++i) {
            if (OldBlocks[i].Active != 0) {
                continue;
            }
            while (K < SlotCount && OldBlocks[K].Active == 0) {
                ++K;
            }
            if (K == SlotCount) {
                break;
            }
            OldBlocks[i] = OldBlocks[K];
            OldBlocks[K].Active = 0;
            SlotModified[i] = 1;
            SlotModified[K] = 1;
        }
    }
}

// The modified fixed-range MSRs, then each modified slot: its block encoded, or zeroes for a
// slot emptied. All inside the bracket of BeginMtrrUpdate, which is opened only when there is
// something to write; nothing else touches the hardware in between.
void WriteChangedMtrrs(const FixedRangeState* Fixed, const MtrrBlock* Blocks,
                       const BOOLEAN* SlotModified, uint32_t SlotCount, uint64_t PhysFrameMask) {
    bool Any = false;
    for (uint32_t i = 0; i < FixedRangeMsrCount; ++i) {
        Any = Any || Fixed->Modified[i] != 0;
    }
    for (uint32_t n = 0; n < SlotCount; ++n) {
        Any = Any || SlotModified[n] != 0;
    }
    if (!Any) {
        return;
    }
    MtrrUpdateContext Context;
    BeginMtrrUpdate(&Context);
    for (uint32_t i = 0; i < FixedRangeMsrCount; ++i) {
        if (Fixed->Modified[i] != 0) {
            WriteMsr64(FixedRangeUnitTable[i].Msr, Fixed->Value[i]);
        }
    }
    for (uint32_t n = 0; n < SlotCount; ++n) {
        if (SlotModified[n] == 0) {
            continue;
        }
        MtrrSlotValue Slot = {0, 0};
        if (Blocks[n].Active != 0) {
            EncodeMtrrBlock(&Blocks[n], PhysFrameMask, &Slot);
        }
        WriteMsr64(MtrrVariableBaseMsr + 2 * n, Slot.BaseMsr);
        WriteMsr64(MtrrVariableBaseMsr + 2 * n + 1, Slot.MaskMsr);
    }
    EndMtrrUpdate(&Context);
}

} // namespace

EFI_STATUS MtrrSetRangeType(uint64_t Base, uint64_t Length, MtrrMemoryType Type) {
    return MtrrSetRangeTypeWithPlanner(MtrrBuildPlanner, Base, Length, Type);
}

// Out of line, which the image is smaller for: the notification keeps its own state apart.
__attribute__((noinline)) EFI_STATUS MtrrSetRangeTypeWithPlanner(MtrrPlanner Planner, uint64_t Base,
                                                                 uint64_t Length,
                                                                 MtrrMemoryType Type) {
    if (Length == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // Writing any other code would fault.
    if (!IsMtrrMemoryType(Type)) {
        return EFI_INVALID_PARAMETER;
    }
    uint64_t PhysAddrMask = 0;
    uint64_t PhysFrameMask = 0;
    GetPhysAddrMasks(&PhysAddrMask, &PhysFrameMask);
    if (((Base | Length) & ~PhysFrameMask) != 0) {
        return EFI_UNSUPPORTED;
    }
    // Both are below 2^width, so the sum cannot wrap.
    if (Base + Length > PhysAddrMask + 1) {
        return EFI_UNSUPPORTED;
    }

    // The state that starts out zeroed, cleared in one go.
    struct {
        FixedRangeState Fixed;
        MtrrSlotValue Slots[MaxMtrrSlots];
        MtrrBlock NewBlocks[MaxMtrrSlots];
        BOOLEAN SlotModified[MaxMtrrSlots];
    } Zeroed;
    ZeroMem(&Zeroed, sizeof(Zeroed));
    FixedRangeState& Fixed = Zeroed.Fixed;
    MtrrSlotValue* Slots = Zeroed.Slots;
    MtrrBlock* NewBlocks = Zeroed.NewBlocks;
    BOOLEAN* SlotModified = Zeroed.SlotModified;
    MtrrBlock OldBlocks[MaxMtrrSlots];
    TypedRange Ranges[RangeListRoom];

    if (Base < FixedRangeLimit) {
        EFI_STATUS Status = WalkFixedRanges(&Base, &Length, Type, &Fixed);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        if (Length == 0) {
            WriteChangedMtrrs(&Fixed, OldBlocks, SlotModified, 0, 0);
            return EFI_SUCCESS;
        }
    }

    const uint32_t DefaultType = uint32_t(ReadMsr64(MtrrDefaultTypeMsr) & MtrrDefaultTypeMask);
    const uint32_t ReportedSlots = MtrrSlotCount();
    // Only the first MaxMtrrSlots slots are used; every slot array has room for those.
    const uint32_t SlotCount = ReportedSlots > MaxMtrrSlots ? MaxMtrrSlots : ReportedSlots;
    ReadMtrrSlots(SlotCount, Slots);
    // A block in a slot beyond those would stay in force unseen, and the map would be wrong.
    for (uint32_t n = SlotCount; n < ReportedSlots; ++n) {
        if ((ReadMsr64(MtrrVariableBaseMsr + 2 * n + 1) & MtrrSlotValidBit) != 0) {
            return EFI_UNSUPPORTED;
        }
    }
    // State that a memory map cannot express would make the list and the result wrong.
    if (!IsMtrrMemoryType(DefaultType)) {
        return EFI_DEVICE_ERROR;
    }
    DecodeMtrrSlots(Slots, SlotCount, PhysAddrMask, PhysFrameMask, OldBlocks);
    for (uint32_t n = 0; n < SlotCount; ++n) {
        if (!MtrrBlockIsRepresentable(&OldBlocks[n])) {
            return EFI_DEVICE_ERROR;
        }
    }

    uint32_t RangeCount = 1;
    Ranges[0].Base = 0;
    Ranges[0].Length = PhysAddrMask + 1;
    Ranges[0].Type = DefaultType;
    EFI_STATUS Status = BuildRangeListFromSlots(OldBlocks, SlotCount, Ranges, &RangeCount);
    if (EFI_ERROR(Status)) {
        return Status;
    }

    uint32_t Usable = UsableSlotCount();
    // Below 1 MiB the fixed ranges decide; UC there only gives neighbours room to widen, so
    // a list without room for it is fine.
    (void)SetTypeInRangeList(Ranges, 2 * Usable + 2, &RangeCount, 0, FixedRangeLimit,
                             MtrrUncacheable);
    Status = SetTypeInRangeList(Ranges, 2 * Usable + 2, &RangeCount, Base, Length, Type);
    if (EFI_ERROR(Status)) {
        return Status;
    }

    uint64_t ZeroAlignment = ZeroAlignmentOf(PhysAddrMask);
    uint32_t NewCount = 0;
    if (Planner == MtrrPlanner::Exact) {
        Status = PlanExactBlocks(Ranges, RangeCount, DefaultType, ZeroAlignment, NewBlocks, Usable,
                                 &NewCount, nullptr);
    } else {
        Status = PlanGreedyBlocks(Ranges, RangeCount, DefaultType, ZeroAlignment, NewBlocks,
                                  Usable + 1, &NewCount);
    }
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if (NewCount > 0 && NewBlocks[0].Base == 0 && NewBlocks[0].Length == FixedRangeLimit) {
        CopyMem(&NewBlocks[0], &NewBlocks[1], sizeof(MtrrBlock) * (NewCount - 1));
        NewCount -= 1;
    }
    if (NewCount > Usable) {
        return EFI_OUT_OF_RESOURCES;
    }

    FitBlocksIntoSlots(OldBlocks, SlotCount, Usable, NewBlocks, NewCount, SlotModified);
    WriteChangedMtrrs(&Fixed, OldBlocks, SlotModified, SlotCount, PhysFrameMask);
    return EFI_SUCCESS;
}
