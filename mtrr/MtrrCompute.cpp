#include "mtrr/MtrrCompute.h"

#include "chipset/BaseMemory.h"
#include "mtrr/MtrrPlan.h"

namespace {

// What every level of a plan shares; kept apart so that each nested level pushes little.
struct GreedyPlan {
    const TypedRange* Ranges;
    uint32_t RangeCount;
    MtrrBlock* Blocks;
    uint32_t Capacity;
    // A pointer to the caller's count, so each level sees the blocks appended by the others.
    uint32_t* BlockCount;
    uint64_t ZeroAlignment;
    uint32_t NestingLimit;
};

// [Base, Base + Length). The planner's steps take it by pointer: on the 32-bit processor two
// 64-bit arguments cost far more to pass than one address.
struct Span {
    uint64_t Base;
    uint64_t Length;
};

// Each nested plan types a piece that lies beside the range of the level above it; the
// nesting is bounded by the address width, the most that a map needs.
GreedyPlan PlanFor(const TypedRange* Ranges, uint32_t RangeCount, MtrrBlock* Blocks,
                   uint32_t Capacity, uint32_t* BlockCount, uint64_t ZeroAlignment) {
    return GreedyPlan{Ranges,
                      RangeCount,
                      Blocks,
                      Capacity,
                      BlockCount,
                      ZeroAlignment,
                      uint32_t(HighestSetBitIndex(ZeroAlignment) + 1)};
}

// Out of line, as the steps below: the planner takes them in many places, each a long
// sequence of 64-bit operations on the 32-bit processor.
__attribute__((noinline)) uint64_t AlignmentOf(const GreedyPlan* G, uint64_t Address) {
    return Address == 0 ? G->ZeroAlignment : LowestSetBitValue(Address);
}

// The next block of the rising phase of the additive cover of S: the largest aligned block
// at its base, or 0 when it does not fit in it.
__attribute__((noinline)) uint64_t RisingBlock(const GreedyPlan* G, const Span* S) {
    const uint64_t Size = AlignmentOf(G, S->Base);
    return Size <= S->Length ? Size : 0;
}

// Takes the next rising block off the front of S; 0 when there is none.
__attribute__((noinline)) uint64_t TakeRisingBlock(const GreedyPlan* G, Span* S) {
    const uint64_t Size = RisingBlock(G, S);
    S->Base += Size;
    S->Length -= Size;
    return Size;
}

__attribute__((noinline)) REGISTER_ARGS uint32_t CoverCount(const GreedyPlan* G, const Span* S) {
    Span Rest = *S;
    uint32_t Count = 0;
    while (TakeRisingBlock(G, &Rest) != 0) {
        ++Count;
    }
    // The falling phase takes one block per set bit of what is left; counted bit by bit, as
    // the processor has no instruction for it and the compiler's sequence is long.
    for (uint64_t Bits = Rest.Length; Bits != 0; Bits &= Bits - 1) {
        ++Count;
    }
    return Count;
}

bool CoveredByStronger(const GreedyPlan* G, uint32_t Type, uint64_t Base, uint64_t Length) {
    const TypedRange* Ranges = G->Ranges;
    for (uint32_t i = 0; i < G->RangeCount; ++i) {
        uint64_t EntryEnd = Ranges[i].Base + Ranges[i].Length;
        if (Base < Ranges[i].Base || Base >= EntryEnd) {
            continue;
        }
        if (EntryEnd - Base >= Length) {
            return TypeIsStronger(Ranges[i].Type, Type);
        }
        if (!TypeIsStronger(Ranges[i].Type, Type)) {
            return false;
        }
        Length -= EntryEnd - Base;
        Base = EntryEnd;
    }
    return false;
}

REGISTER_ARGS bool HasBlockExtent(const MtrrBlock* Blocks, uint32_t Count, uint64_t Base,
                                  uint64_t Length) {
    for (uint32_t i = 0; i < Count; ++i) {
        if (Blocks[i].Base == Base && Blocks[i].Length == Length) {
            return true;
        }
    }
    return false;
}

// Appends one block of type Type; MtrrTypeFromRanges is no type a block can have.
EFI_STATUS AddBlock(const GreedyPlan* G, const Span* S, uint32_t Type) {
    if (Type == MtrrTypeFromRanges) {
        return EFI_DEVICE_ERROR;
    }
    MtrrBlock* Blocks = G->Blocks;
    uint32_t* BlockCount = G->BlockCount;
    if (HasBlockExtent(Blocks, *BlockCount, S->Base, S->Length)) {
        return EFI_SUCCESS;
    }
    if (*BlockCount >= G->Capacity) {
        return EFI_OUT_OF_RESOURCES;
    }
    MtrrBlock& Block = Blocks[*BlockCount];
    Block.Base = S->Base;
    Block.Length = S->Length;
    Block.Type = Type;
    Block.Active = 1;
    *BlockCount += 1;
    return EFI_SUCCESS;
}

EFI_STATUS AppendByRanges(const GreedyPlan* G, const Span* Piece, uint32_t Depth);

REGISTER_ARGS EFI_STATUS PlanAtDepth(const GreedyPlan* G, const Span* Range, uint32_t Type,
                                     uint32_t Depth) {
    if (Depth > G->NestingLimit) {
        return EFI_OUT_OF_RESOURCES;
    }

    // Left search: widen over stronger memory below the base, one piece per set bit of it.
    uint32_t Left = 0;
    uint32_t NewLeft = 0;
    Span Search = *Range;
    if (Range->Base != 0) {
        const uint32_t StartCount = *G->BlockCount;
        uint32_t Best = CoverCount(G, Range);
        Span Wide = *Range;
        uint32_t New = 0;
        for (uint32_t i = 1;; ++i) {
            const uint64_t a = LowestSetBitValue(Wide.Base);
            Wide.Base -= a;
            if (!CoveredByStronger(G, Type, Wide.Base, a)) {
                break;
            }
            if (!HasBlockExtent(G->Blocks, StartCount, Wide.Base, a)) {
                ++New;
            }
            Wide.Length += a;
            const uint32_t Cost = CoverCount(G, &Wide) + New;
            if (Cost <= Best) {
                Left = i;
                Search = Wide;
                NewLeft = New;
                Best = Cost;
            }
            if (Wide.Base == 0) {
                break;
            }
        }
    }

    // Rising blocks, then the right search over what remains.
    uint32_t Rise = 0;
    uint32_t Right = 0;
    uint32_t Total = 0;
    while (TakeRisingBlock(G, &Search) != 0) {
        ++Rise;
    }
    if (Search.Length == 0) {
        Total = Rise + NewLeft;
    } else {
        const uint64_t Missed = AlignmentOf(G, Search.Base);
        uint32_t BestRight = CoverCount(G, &Search);
        for (uint32_t j = 1;; ++j) {
            const uint64_t End = Search.Base + Search.Length;
            const uint64_t a = AlignmentOf(G, End);
            if (!CoveredByStronger(G, Type, End, a)) {
                break;
            }
            Search.Length += a;
            const uint32_t Cost = CoverCount(G, &Search) + j;
            if (Cost <= BestRight) {
                Right = j;
                BestRight = Cost;
            }
            if (Search.Length >= Missed) {
                break;
            }
        }
        Total = BestRight + Rise + NewLeft;
    }

    if (*G->BlockCount + Total > G->Capacity) {
        return EFI_OUT_OF_RESOURCES;
    }

    // Emission. Pieces may need more blocks than counted, so every append is checked: a block
    // that does not fit must fail the plan rather than leave part of the map wrongly typed.
    EFI_STATUS Status = EFI_SUCCESS;
    Span Rest = *Range;
    Span Piece;
    for (uint32_t k = 0; k < Left; ++k) {
        Piece.Length = AlignmentOf(G, Rest.Base);
        Rest.Base -= Piece.Length;
        Piece.Base = Rest.Base;
        Status = AppendByRanges(G, &Piece, Depth + 1);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Rest.Length += Piece.Length;
    }
    for (;;) {
        Piece.Base = Rest.Base;
        if ((Piece.Length = TakeRisingBlock(G, &Rest)) == 0) {
            break;
        }
        Status = AddBlock(G, &Piece, Type);
        if (EFI_ERROR(Status)) {
            return Status;
        }
    }
    for (uint32_t k = 0; k < Right; ++k) {
        Piece.Base = Rest.Base + Rest.Length;
        Piece.Length = AlignmentOf(G, Piece.Base);
        Status = AppendByRanges(G, &Piece, Depth + 1);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Rest.Length += Piece.Length;
    }
    // The additive cover of what is left: rising blocks, then falling ones.
    bool Rising = true;
    while (Rest.Length > 0) {
        Piece.Base = Rest.Base;
        Piece.Length = Rising ? RisingBlock(G, &Rest) : 0;
        if (Piece.Length == 0) {
            Rising = false;
            Piece.Length = PowerOfTwo(uint32_t(HighestSetBitIndex(Rest.Length)));
        }
        Status = AddBlock(G, &Piece, Type);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Rest.Base += Piece.Length;
        Rest.Length -= Piece.Length;
    }
    return EFI_SUCCESS;
}

// Types a piece part by part, each part as the range list has it.
EFI_STATUS AppendByRanges(const GreedyPlan* G, const Span* Piece, uint32_t Depth) {
    const TypedRange* Ranges = G->Ranges;
    if (Ranges == nullptr) {
        return EFI_DEVICE_ERROR;
    }
    Span Rest = *Piece;
    for (uint32_t i = 0; i < G->RangeCount; ++i) {
        const uint64_t EntryEnd = Ranges[i].Base + Ranges[i].Length;
        if (Rest.Base < Ranges[i].Base || Rest.Base >= EntryEnd) {
            continue;
        }
        // One call for either case: the last part is the rest of the piece.
        Span Part = {Rest.Base, EntryEnd - Rest.Base};
        const bool Last = Part.Length >= Rest.Length;
        if (Last) {
            Part.Length = Rest.Length;
        }
        EFI_STATUS Status = PlanAtDepth(G, &Part, Ranges[i].Type, Depth);
        if (EFI_ERROR(Status) || Last) {
            return Status;
        }
        Rest.Length -= Part.Length;
        Rest.Base = EntryEnd;
    }
    return EFI_DEVICE_ERROR;
}

} // namespace

EFI_STATUS SetTypeInRangeList(TypedRange* Ranges, uint32_t Capacity, uint32_t* Count, uint64_t Base,
                              uint64_t Length, uint32_t Type) {
    const uint32_t n = *Count;
    uint64_t End = Base + Length;
    if (Length == 0 || End < Base) {
        return EFI_INVALID_PARAMETER;
    }
    // The list is sorted and gap-free: the entries holding Base and End - 1 are the last ones
    // that start at or below them. Kept as [Base, End) from here on, which takes fewer 64-bit
    // steps than a base and a length.
    uint32_t S = n;
    uint32_t E = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (Ranges[i].Base <= Base) {
            S = i;
        }
        if (Ranges[i].Base < End) {
            E = i;
        }
    }
    // A range outside the coverage would corrupt the list: refuse it before any change.
    if (S == n || Base - Ranges[S].Base >= Ranges[S].Length) {
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t EntryEnd = Ranges[E].Base + Ranges[E].Length;
    if (End > EntryEnd) {
        return EFI_INVALID_PARAMETER;
    }
    if (S == E && Ranges[S].Type == Type) {
        return EFI_SUCCESS;
    }
    // A head piece of entry S stays in place; a tail piece of entry E moves with the entries
    // after it and is cut down there, so that neither needs its length kept.
    const uint32_t Head = Base != Ranges[S].Base ? 1 : 0;
    bool Tail = End != EntryEnd;
    if (S > 0 && Head == 0 && Ranges[S - 1].Type == Type) {
        S -= 1;
        Base = Ranges[S].Base;
    }
    if (E + 1 < n && !Tail && Ranges[E + 1].Type == Type) {
        E += 1;
        End = Ranges[E].Base + Ranges[E].Length;
    }
    const uint32_t Kept = Tail ? E : E + 1; // the first entry moved behind the new one
    const uint32_t NewCount = S + Head + 1 + (n - Kept);
    if (NewCount > Capacity) {
        return EFI_OUT_OF_RESOURCES;
    }
    TypedRange* New = &Ranges[S + Head];
    CopyMem(New + 1, &Ranges[Kept], sizeof(TypedRange) * (n - Kept));
    if (Head != 0) {
        Ranges[S].Length = Base - Ranges[S].Base;
    }
    if (Tail) {
        New[1].Length = New[1].Base + New[1].Length - End;
        New[1].Base = End;
    }
    New->Base = Base;
    New->Length = End - Base;
    New->Type = Type;
    *Count = NewCount;
    return EFI_SUCCESS;
}

bool CoveredByStrongerTypes(const TypedRange* Ranges, uint32_t Count, uint64_t Type, uint64_t Base,
                            uint64_t Length) {
    const GreedyPlan G = PlanFor(Ranges, Count, nullptr, 0, nullptr, 1);
    return CoveredByStronger(&G, Type, Base, Length);
}

uint32_t AdditiveBlockCount(uint64_t Base, uint64_t Length, uint64_t ZeroAlignment) {
    const GreedyPlan G = PlanFor(nullptr, 0, nullptr, 0, nullptr, ZeroAlignment);
    const Span S = {Base, Length};
    return CoverCount(&G, &S);
}

// Out of line, which the image is smaller for.
__attribute__((noinline)) EFI_STATUS PlanRangeBlocks(const TypedRange* Ranges, uint32_t RangeCount,
                                                     MtrrBlock* Blocks, uint32_t Capacity,
                                                     uint32_t* BlockCount, uint64_t Base,
                                                     uint64_t Length, uint64_t Type,
                                                     uint64_t ZeroAlignment) {
    const GreedyPlan G = PlanFor(Ranges, RangeCount, Blocks, Capacity, BlockCount, ZeroAlignment);
    const Span S = {Base, Length};
    return PlanAtDepth(&G, &S, uint32_t(Type), 0);
}

EFI_STATUS AppendBlock(const TypedRange* Ranges, uint32_t RangeCount, MtrrBlock* Blocks,
                       uint32_t Capacity, uint32_t* BlockCount, uint64_t Base, uint64_t Length,
                       uint64_t Type, uint64_t ZeroAlignment) {
    const GreedyPlan G = PlanFor(Ranges, RangeCount, Blocks, Capacity, BlockCount, ZeroAlignment);
    const Span S = {Base, Length};
    return Type == MtrrTypeFromRanges ? AppendByRanges(&G, &S, 0)
                                      : AddBlock(&G, &S, uint32_t(Type));
}

// The plan's shared state made once for all the ranges. Out of line, which the image is
// smaller for.
__attribute__((noinline)) EFI_STATUS PlanGreedyBlocks(const TypedRange* Ranges, uint32_t RangeCount,
                                                      uint64_t DefaultType, uint64_t ZeroAlignment,
                                                      MtrrBlock* Blocks, uint32_t Capacity,
                                                      uint32_t* BlockCount) {
    const GreedyPlan G = PlanFor(Ranges, RangeCount, Blocks, Capacity, BlockCount, ZeroAlignment);
    for (uint32_t i = 0; i < RangeCount; ++i) {
        if (Ranges[i].Type == DefaultType) {
            continue;
        }
        const Span S = {Ranges[i].Base, Ranges[i].Length};
        EFI_STATUS Status = PlanAtDepth(&G, &S, Ranges[i].Type, 0);
        if (EFI_ERROR(Status)) {
            return Status;
        }
    }
    return EFI_SUCCESS;
}
