#include "mtrr/MtrrCompute.h"

#include "chipset/BaseMemory.h"

namespace {

uint64_t AlignmentOf(uint64_t Address, uint64_t ZeroAlignment) {
    return Address == 0 ? ZeroAlignment : LowestSetBitValue(Address);
}

bool HasBlockExtent(const MtrrBlock* Blocks, uint32_t Count, uint64_t Base, uint64_t Length) {
    for (uint32_t i = 0; i < Count; ++i) {
        if (Blocks[i].Base == Base && Blocks[i].Length == Length) {
            return true;
        }
    }
    return false;
}

// What every level of a plan shares; kept apart so that each nested level pushes little.
struct GreedyPlan {
    const TypedRange* Ranges;
    uint32_t RangeCount;
    MtrrBlock* Blocks;
    uint32_t Capacity;
    uint32_t* BlockCount;
    uint64_t ZeroAlignment;
    uint32_t NestingLimit;
};

// Each nested plan types a piece that lies beside the range of the level above it; the
// nesting is bounded by the address width, the most that a map needs.
uint32_t NestingLimitOf(uint64_t ZeroAlignment) {
    return uint32_t(HighestSetBitIndex(ZeroAlignment) + 1);
}

EFI_STATUS AppendAtDepth(const GreedyPlan& G, const TypedRange* Ranges, uint64_t Base,
                         uint64_t Length, uint64_t Type, uint32_t Depth);

// Appends the additive cover of [Base, Base + Length) with one type.
EFI_STATUS AppendAdditiveCover(const GreedyPlan& G, uint64_t Base, uint64_t Length, uint64_t Type) {
    const uint64_t ZeroAlignment = G.ZeroAlignment;
    bool Rising = true;
    while (Length > 0) {
        uint64_t Size = AlignmentOf(Base, ZeroAlignment);
        if (!Rising || Size > Length) {
            Rising = false;
            Size = PowerOfTwo(uint32_t(HighestSetBitIndex(Length)));
        }
        EFI_STATUS Status = AppendAtDepth(G, nullptr, Base, Size, Type, 0);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Base += Size;
        Length -= Size;
    }
    return EFI_SUCCESS;
}

EFI_STATUS PlanAtDepth(const GreedyPlan& G, uint64_t Base, uint64_t Length, uint64_t Type,
                       uint32_t Depth) {
    if (Depth > G.NestingLimit) {
        return EFI_OUT_OF_RESOURCES;
    }
    const TypedRange* Ranges = G.Ranges;
    const uint32_t RangeCount = G.RangeCount;
    MtrrBlock* Blocks = G.Blocks;
    uint32_t* BlockCount = G.BlockCount;
    const uint64_t ZeroAlignment = G.ZeroAlignment;

    // Left search: widen over stronger memory below Base, one piece per set bit of Base.
    uint32_t Left = 0;
    uint32_t NewLeft = 0;
    uint64_t SearchBase = Base;
    uint64_t SearchLength = Length;
    if (Base != 0) {
        uint32_t StartCount = *BlockCount;
        uint32_t Best = AdditiveBlockCount(Base, Length, ZeroAlignment);
        uint64_t e = Base;
        uint64_t el = Length;
        uint32_t New = 0;
        for (uint32_t i = 1;; ++i) {
            uint64_t a = LowestSetBitValue(e);
            e -= a;
            if (!CoveredByStrongerTypes(Ranges, RangeCount, Type, e, a)) {
                break;
            }
            if (!HasBlockExtent(Blocks, StartCount, e, a)) {
                ++New;
            }
            el += a;
            uint32_t Cost = AdditiveBlockCount(e, el, ZeroAlignment) + New;
            if (Cost <= Best) {
                Left = i;
                SearchBase = e;
                SearchLength = el;
                NewLeft = New;
                Best = Cost;
            }
            if (e == 0) {
                break;
            }
        }
    }

    // Rising blocks, then the right search over what remains.
    uint32_t Rise = 0;
    uint32_t Right = 0;
    uint32_t Total = 0;
    while (SearchLength > 0 && AlignmentOf(SearchBase, ZeroAlignment) <= SearchLength) {
        uint64_t a = AlignmentOf(SearchBase, ZeroAlignment);
        SearchBase += a;
        SearchLength -= a;
        ++Rise;
    }
    if (SearchLength == 0) {
        Total = Rise + NewLeft;
    } else {
        uint64_t Missed = AlignmentOf(SearchBase, ZeroAlignment);
        uint32_t BestRight = AdditiveBlockCount(SearchBase, SearchLength, ZeroAlignment);
        for (uint32_t j = 1;; ++j) {
            uint64_t End = SearchBase + SearchLength;
            uint64_t a = AlignmentOf(End, ZeroAlignment);
            if (!CoveredByStrongerTypes(Ranges, RangeCount, Type, End, a)) {
                break;
            }
            SearchLength += a;
            uint32_t Cost = AdditiveBlockCount(SearchBase, SearchLength, ZeroAlignment) + j;
            if (Cost <= BestRight) {
                Right = j;
                BestRight = Cost;
            }
            if (SearchLength >= Missed) {
                break;
            }
        }
        Total = BestRight + Rise + NewLeft;
    }

    if (*BlockCount + Total > G.Capacity) {
        return EFI_OUT_OF_RESOURCES;
    }

    // Emission. Pieces may need more blocks than counted, so every append is checked: a block
    // that does not fit must fail the plan rather than leave part of the map wrongly typed.
    EFI_STATUS Status = EFI_SUCCESS;
    for (uint32_t k = 0; k < Left; ++k) {
        uint64_t a = AlignmentOf(Base, ZeroAlignment);
        Base -= a;
        Status = AppendAtDepth(G, Ranges, Base, a, MtrrTypeFromRanges, Depth + 1);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Length += a;
    }
    while (Length > 0 && AlignmentOf(Base, ZeroAlignment) <= Length) {
        uint64_t a = AlignmentOf(Base, ZeroAlignment);
        Status = AppendAtDepth(G, nullptr, Base, a, Type, Depth + 1);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Base += a;
        Length -= a;
    }
    for (uint32_t k = 0; k < Right; ++k) {
        uint64_t End = Base + Length;
        uint64_t a = AlignmentOf(End, ZeroAlignment);
        Status = AppendAtDepth(G, Ranges, End, a, MtrrTypeFromRanges, Depth + 1);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Length += a;
    }
    return AppendAdditiveCover(G, Base, Length, Type);
}

EFI_STATUS AppendAtDepth(const GreedyPlan& G, const TypedRange* Ranges, uint64_t Base,
                         uint64_t Length, uint64_t Type, uint32_t Depth) {
    MtrrBlock* Blocks = G.Blocks;
    uint32_t* BlockCount = G.BlockCount;
    if (Type != MtrrTypeFromRanges) {
        if (HasBlockExtent(Blocks, *BlockCount, Base, Length)) {
            return EFI_SUCCESS;
        }
        if (*BlockCount >= G.Capacity) {
            return EFI_OUT_OF_RESOURCES;
        }
        MtrrBlock& Block = Blocks[*BlockCount];
        Block.Base = Base;
        Block.Length = Length;
        Block.Type = Type;
        Block.Active = 1;
        *BlockCount += 1;
        return EFI_SUCCESS;
    }
    if (Ranges == nullptr) {
        return EFI_DEVICE_ERROR;
    }
    for (uint32_t i = 0; i < G.RangeCount; ++i) {
        uint64_t EntryEnd = Ranges[i].Base + Ranges[i].Length;
        if (Base < Ranges[i].Base || Base >= EntryEnd) {
            continue;
        }
        if (EntryEnd - Base >= Length) {
            return PlanAtDepth(G, Base, Length, Ranges[i].Type, Depth);
        }
        EFI_STATUS Status = PlanAtDepth(G, Base, EntryEnd - Base, Ranges[i].Type, Depth);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Length -= EntryEnd - Base;
        Base = EntryEnd;
    }
    return EFI_DEVICE_ERROR;
}

} // namespace

EFI_STATUS SetTypeInRangeList(TypedRange* Ranges, uint32_t Capacity, uint32_t* Count, uint64_t Base,
                              uint64_t Length, uint32_t Type) {
    uint32_t n = *Count;
    uint64_t End = Base + Length;
    if (Length == 0 || End < Base) {
        return EFI_INVALID_PARAMETER;
    }
    uint32_t S = n;
    uint32_t E = n;
    uint64_t HeadLen = 0;
    uint64_t TailLen = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t EntryEnd = Ranges[i].Base + Ranges[i].Length;
        if (S == n && Ranges[i].Base <= Base && Base < EntryEnd) {
            S = i;
            HeadLen = Base - Ranges[i].Base;
        }
        if (Ranges[i].Base < End && End <= EntryEnd) {
            E = i;
            TailLen = EntryEnd - End;
            break;
        }
    }
    // A range outside the coverage would corrupt the list: refuse it before any change.
    if (S == n || E == n || E < S) {
        return EFI_INVALID_PARAMETER;
    }
    if (S == E && Ranges[S].Type == Type) {
        return EFI_SUCCESS;
    }
    uint32_t TailType = Ranges[E].Type;
    if (S > 0 && HeadLen == 0 && Ranges[S - 1].Type == Type) {
        S -= 1;
        Base -= Ranges[S].Length;
        Length += Ranges[S].Length;
    }
    if (E + 1 < n && TailLen == 0 && Ranges[E + 1].Type == Type) {
        Length += Ranges[E + 1].Length;
        E += 1;
    }
    uint32_t Replacements = (HeadLen != 0 ? 1 : 0) + 1 + (TailLen != 0 ? 1 : 0);
    uint32_t NewCount = n - (E - S + 1) + Replacements;
    if (NewCount > Capacity) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Entry S keeps its base and type as the head piece; the move never reaches it then,
    // since with a head piece the entries after E land at S + 2 or later.
    CopyMem(&Ranges[S + Replacements], &Ranges[E + 1], sizeof(TypedRange) * (n - E - 1));
    uint32_t k = S;
    if (HeadLen != 0) {
        Ranges[k].Length = HeadLen;
        ++k;
    }
    Ranges[k].Base = Base;
    Ranges[k].Length = Length;
    Ranges[k].Type = Type;
    ++k;
    if (TailLen != 0) {
        Ranges[k].Base = Base + Length;
        Ranges[k].Length = TailLen;
        Ranges[k].Type = TailType;
    }
    *Count = NewCount;
    return EFI_SUCCESS;
}

bool CoveredByStrongerTypes(const TypedRange* Ranges, uint32_t Count, uint64_t Type, uint64_t Base,
                            uint64_t Length) {
    for (uint32_t i = 0; i < Count; ++i) {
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

uint32_t AdditiveBlockCount(uint64_t Base, uint64_t Length, uint64_t ZeroAlignment) {
    uint32_t Count = 0;
    while (Length > 0) {
        uint64_t a = AlignmentOf(Base, ZeroAlignment);
        if (a > Length) {
            break;
        }
        Base += a;
        Length -= a;
        ++Count;
    }
    // The falling phase takes one block per set bit of what is left.
    return Count + uint32_t(__builtin_popcountll(Length));
}

EFI_STATUS PlanRangeBlocks(const TypedRange* Ranges, uint32_t RangeCount, MtrrBlock* Blocks,
                           uint32_t Capacity, uint32_t* BlockCount, uint64_t Base, uint64_t Length,
                           uint64_t Type, uint64_t ZeroAlignment) {
    GreedyPlan G{Ranges,
                 RangeCount,
                 Blocks,
                 Capacity,
                 BlockCount,
                 ZeroAlignment,
                 NestingLimitOf(ZeroAlignment)};
    return PlanAtDepth(G, Base, Length, Type, 0);
}

EFI_STATUS AppendBlock(const TypedRange* Ranges, uint32_t RangeCount, MtrrBlock* Blocks,
                       uint32_t Capacity, uint32_t* BlockCount, uint64_t Base, uint64_t Length,
                       uint64_t Type, uint64_t ZeroAlignment) {
    GreedyPlan G{Ranges,
                 RangeCount,
                 Blocks,
                 Capacity,
                 BlockCount,
                 ZeroAlignment,
                 NestingLimitOf(ZeroAlignment)};
    return AppendAtDepth(G, Ranges, Base, Length, Type, 0);
}
