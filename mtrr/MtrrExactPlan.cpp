#include "mtrr/MtrrExactPlan.h"

// A block is a node of the aligned power-of-two tree over the address space. What the
// processor makes of an address depends only on the set of block types on the path from the
// root to it, and that set folds into one of seven states. So the fewest blocks for a node
// follow from the fewest blocks for its two halves, for each state the node inherits from the
// blocks above it: a dynamic programme over the nodes that a range boundary splits. A node
// that no boundary splits needs at most one block of its own; more blocks on one node never
// help, since the types of two blocks on the same node fold into the type of a single one.

namespace {

// Inherited states: no block above; a UC block above (UC decides whatever comes below); WT,
// alone or with WB; WB, WC or WP alone; a mixture that is undefined unless UC joins it.
enum : uint8_t {
    StateNone = 0,
    StateUc,
    StateWt,
    StateWb,
    StateWc,
    StatePw, // WP
    StateMixed,
    StateCount
};
// Targets: the memory types as states, and an address whose type does not matter.
constexpr uint8_t TargetAny = StateCount;
constexpr uint8_t TargetUndefined = StateCount + 1; // no state gives it
constexpr uint8_t Infinite = 0xFF;

constexpr uint32_t MinLevel = 12; // 4 KiB blocks
constexpr uint32_t LevelSlots = MaxPhysAddrWidth - MinLevel + 1;

struct Costs {
    uint8_t Of[StateCount]; // fewest blocks in the subtree for each inherited state
};

// Split nodes whose choices the first evaluation keeps, so that choosing the blocks need not
// evaluate any subtree again. Realistic maps split a few dozen nodes; a map that splits more
// is still planned, evaluating the subtrees again on the way down.
constexpr uint32_t KeptChoicesRoom = 128;

struct Plan {
    const TypedRange* Ranges;
    uint32_t RangeCount;
    uint8_t DefaultState;
    uint32_t Steps;
    Costs Leaf[TargetUndefined + 1]; // of a node that no boundary splits, by its target
    // Per split node in the order the evaluation completes them: the choices of Combine.
    uint32_t* KeptChoices;
    uint32_t KeptCount;
    bool Keeping; // the evaluation under way records its choices
    bool AllKept; // every split node of the space has its choices kept
};

uint8_t StateOfType(uint32_t Type) {
    switch (Type) {
    case MtrrUncacheable:
        return StateUc;
    case MtrrWriteThrough:
        return StateWt;
    case MtrrWriteBack:
        return StateWb;
    case MtrrWriteCombining:
        return StateWc;
    case MtrrWriteProtect:
        return StatePw;
    default:
        return TargetUndefined;
    }
}

uint32_t TypeOfState(uint8_t State) {
    constexpr uint8_t Types[StateCount] = {
        0, MtrrUncacheable, MtrrWriteThrough, MtrrWriteBack, MtrrWriteCombining, MtrrWriteProtect,
        0};
    return Types[State];
}

// The state below a block of type Block (a state from UC to WP) laid under State.
constexpr uint8_t JoinOf(uint8_t State, uint8_t Block) {
    if (State == StateUc || Block == StateUc) {
        return StateUc;
    }
    if (State == StateNone || State == Block) {
        return Block;
    }
    if (State == StateMixed) {
        return StateMixed;
    }
    if ((State == StateWt && Block == StateWb) || (State == StateWb && Block == StateWt)) {
        return StateWt;
    }
    return StateMixed;
}

struct JoinTable {
    uint8_t Of[StateCount][StateMixed];
};
constexpr JoinTable MakeJoinTable() {
    JoinTable T{};
    for (uint8_t s = 0; s < StateCount; ++s) {
        for (uint8_t b = StateUc; b < StateMixed; ++b) {
            T.Of[s][b] = JoinOf(s, b);
        }
    }
    return T;
}
// Read-only data: the combination is the inner step of the whole plan.
constexpr JoinTable Joins = MakeJoinTable();

uint8_t Join(uint8_t State, uint8_t Block) {
    return Joins.Of[State][Block];
}

uint8_t Effective(const Plan& P, uint8_t State) {
    return State == StateNone ? P.DefaultState : State == StateMixed ? TargetUndefined : State;
}

// The block type that gives Target under State, or 0 when none does.
uint8_t BlockFor(const Plan& P, uint8_t State, uint8_t Target) {
    for (uint8_t Block = StateUc; Block < StateMixed; ++Block) {
        if (Effective(P, Join(State, Block)) == Target) {
            return Block;
        }
    }
    return 0;
}

// A node that no boundary splits takes at most one block: for each inherited state, the fewest
// blocks (0, 1 or none possible) and the block it takes, three bits a state.
void ComputeLeaf(const Plan& P, uint8_t Target, Costs* Out, uint32_t* Choices) {
    *Choices = 0;
    for (uint8_t s = 0; s < StateCount; ++s) {
        uint8_t Cost = 0;
        if (Target == TargetUndefined) {
            Cost = Infinite; // a code that is no memory type: no blocks give it
        } else if (Target != TargetAny && Effective(P, s) != Target) {
            const uint32_t Block = BlockFor(P, s, Target);
            Cost = Block != 0 ? 1 : Infinite;
            *Choices |= Block << (3 * s);
        }
        Out->Of[s] = Cost;
    }
}

// The blocks that change the state a node inherits, in block order; the others never pay.
struct UsefulBlockTable {
    uint8_t Count[StateCount];
    uint8_t Block[StateCount][StateMixed - StateUc];
};
constexpr UsefulBlockTable MakeUsefulBlockTable() {
    UsefulBlockTable T{};
    for (uint8_t s = 0; s < StateCount; ++s) {
        for (uint8_t b = StateUc; b < StateMixed; ++b) {
            if (JoinOf(s, b) != s) {
                T.Block[s][T.Count[s]++] = b;
            }
        }
    }
    return T;
}
constexpr UsefulBlockTable UsefulBlocks = MakeUsefulBlockTable();

// The fewest blocks of a node for every inherited state, from its halves' costs (a sum is at
// most Infinite, so one more than it never beats Infinite), and the block (0: none) it takes
// for each, three bits a state; kept while the evaluation keeps them.
__attribute__((noinline)) uint32_t Combine(Plan& P, const Costs& Left, const Costs& Right,
                                           Costs* Out) {
    P.Steps += 1;
    uint32_t Sum[StateCount];
    for (uint8_t s = 0; s < StateCount; ++s) {
        const uint32_t Both = uint32_t(Left.Of[s]) + Right.Of[s];
        Sum[s] = Both >= Infinite ? Infinite : Both;
    }
    uint32_t Choices = 0;
    for (uint8_t s = 0; s < StateCount; ++s) {
        uint32_t Best = Sum[s];
        uint32_t Choice = 0;
        for (uint8_t k = 0; k < UsefulBlocks.Count[s]; ++k) {
            const uint8_t Block = UsefulBlocks.Block[s][k];
            const uint32_t Cost = Sum[Join(s, Block)] + 1;
            if (Cost < Best) {
                Best = Cost;
                Choice = Block;
            }
        }
        Out->Of[s] = uint8_t(Best);
        Choices |= Choice << (3 * s);
    }
    if (P.Keeping) {
        if (P.KeptCount < KeptChoicesRoom) {
            P.KeptChoices[P.KeptCount++] = Choices;
        } else {
            P.AllKept = false;
        }
    }
    return Choices;
}

// Start of the stretch up to End on which the addresses from 1 MiB up have one type, and that
// type (End above 1 MiB). A stretch that reaches down to 1 MiB reaches down to 0.
uint64_t UniformStart(const Plan& P, uint64_t End, uint8_t* Target) {
    const uint64_t At = End - 1;
    uint32_t Low = 0;
    uint32_t High = P.RangeCount; // the entry holding At lies in [Low, High)
    while (High - Low > 1) {
        uint32_t Mid = Low + (High - Low) / 2;
        if (P.Ranges[Mid].Base <= At) {
            Low = Mid;
        } else {
            High = Mid;
        }
    }
    const uint32_t Type = P.Ranges[Low].Type;
    while (Low > 0 && P.Ranges[Low - 1].Type == Type) {
        Low -= 1;
    }
    *Target = StateOfType(Type);
    const uint64_t Start = P.Ranges[Low].Base;
    return Start <= FixedRangeLimit ? 0 : Start;
}

// The node [Base, Base + 2^Level) is uniform when no boundary splits its part from 1 MiB up.
bool NodeIsUniform(const Plan& P, uint64_t Base, uint32_t Level, uint8_t* Target) {
    const uint64_t End = Base + PowerOfTwo(Level);
    if (End <= FixedRangeLimit) {
        *Target = TargetAny;
        return true;
    }
    return UniformStart(P, End, Target) <= Base;
}

// Costs of a node: its leaves (the largest uniform nodes) from right to left, each folded with
// the right siblings waiting at its level, one waiting node per level. So the split nodes
// complete right half first, and their kept choices read back from the last give the nodes in
// address order, a node before the nodes inside it.
void NodeCosts(Plan& P, uint64_t Base, uint32_t Level, Costs* Out) {
    Costs Waiting[LevelSlots];
    uint64_t At = Base + PowerOfTwo(Level);
    // The leaves of one stretch of a type follow each other: look the stretch up once.
    uint64_t StretchStart = At;
    uint8_t StretchTarget = 0;
    for (;;) {
        if (At <= StretchStart) {
            StretchStart = 0;
            StretchTarget = TargetAny;
            if (At > FixedRangeLimit) {
                StretchStart = UniformStart(P, At, &StretchTarget);
            }
        }
        uint64_t Limit = At - (StretchStart > Base ? StretchStart : Base);
        const uint64_t Align = LowestSetBitValue(At);
        Limit = Limit < Align ? Limit : Align;
        const uint32_t LeafLevel = uint32_t(HighestSetBitIndex(Limit));
        At -= PowerOfTwo(LeafLevel);
        Costs Node =
            P.Leaf[At + PowerOfTwo(LeafLevel) <= FixedRangeLimit ? TargetAny : StretchTarget];
        uint32_t NodeLevel = LeafLevel;
        // A left half completes its parent with the right half waiting at its level.
        while (NodeLevel < Level && (At & PowerOfTwo(NodeLevel)) == 0) {
            Costs Parent;
            (void)Combine(P, Node, Waiting[NodeLevel - MinLevel], &Parent);
            Node = Parent;
            NodeLevel += 1;
        }
        if (NodeLevel == Level) {
            *Out = Node;
            return;
        }
        Waiting[NodeLevel - MinLevel] = Node;
    }
}

bool EmitBlock(MtrrBlock* Blocks, uint32_t Capacity, uint32_t* BlockCount, uint64_t Base,
               uint32_t Level, uint8_t Block) {
    if (*BlockCount >= Capacity) {
        return false;
    }
    MtrrBlock& Out = Blocks[*BlockCount];
    Out.Base = Base;
    Out.Length = PowerOfTwo(Level);
    Out.Type = TypeOfState(Block);
    Out.Active = 1;
    *BlockCount += 1;
    return true;
}

// Every boundary lies on 4 KiB and inside the space, the list sorted and gap-free.
__attribute__((noinline)) bool RangesAreValid(const TypedRange* Ranges, uint32_t Count,
                                              uint64_t Space) {
    if (Count == 0 || Ranges[0].Base != 0) {
        return false;
    }
    uint64_t Next = 0;
    for (uint32_t i = 0; i < Count; ++i) {
        const TypedRange& R = Ranges[i];
        if (R.Base != Next || R.Length == 0 || ((R.Base | R.Length) & 0xFFF) != 0 ||
            R.Length > Space - R.Base) {
            return false;
        }
        Next = R.Base + R.Length;
    }
    return Next == Space;
}

} // namespace

EFI_STATUS PlanExactBlocks(const TypedRange* Ranges, uint32_t RangeCount, uint64_t DefaultType,
                           uint64_t ZeroAlignment, MtrrBlock* Blocks, uint32_t Capacity,
                           uint32_t* BlockCount, uint32_t* NodeSteps) {
    uint32_t KeptChoices[KeptChoicesRoom];
    uint32_t LeafChoices[TargetUndefined + 1];
    Plan P{Ranges, RangeCount, StateOfType(DefaultType), 0, {}, KeptChoices, 0, true, true};
    if (NodeSteps != nullptr) {
        *NodeSteps = 0;
    }
    const int32_t ZeroIndex = HighestSetBitIndex(ZeroAlignment);
    if (ZeroIndex < int32_t(MinLevel) || uint32_t(ZeroIndex) >= MaxPhysAddrWidth ||
        LowestSetBitValue(ZeroAlignment) != ZeroAlignment || P.DefaultState == TargetUndefined ||
        !RangesAreValid(Ranges, RangeCount, 2 * ZeroAlignment)) {
        return EFI_INVALID_PARAMETER;
    }
    for (uint8_t Target = 0; Target <= TargetUndefined; ++Target) {
        ComputeLeaf(P, Target, &P.Leaf[Target], &LeafChoices[Target]);
    }
    const uint32_t Top = uint32_t(ZeroIndex); // level of the largest blocks, the two halves

    // The right half first, so that the kept choices read back from the last start with the
    // left half.
    Costs Left, Right;
    NodeCosts(P, ZeroAlignment, Top, &Right);
    NodeCosts(P, 0, Top, &Left);
    P.Keeping = false;
    const uint32_t Total = uint32_t(Left.Of[StateNone]) + Right.Of[StateNone];
    if (NodeSteps != nullptr) {
        *NodeSteps = P.Steps;
    }
    if (Total >= Infinite || *BlockCount > Capacity || Total > Capacity - *BlockCount) {
        return EFI_OUT_OF_RESOURCES;
    }

    // Choosing the blocks from the top down, since a node's choice depends on the state that
    // it inherits: a walk over every split node and the uniform halves below them, the left
    // half first, in the reverse of the order in which the evaluation completed the split
    // nodes. So the blocks come out in address order, a block before the blocks inside it.
    // Inherited[l] is the state that the parent of the nodes at level l hands to its halves.
    uint8_t Inherited[LevelSlots];
    Inherited[Top - MinLevel] = StateNone;
    const uint32_t Start = *BlockCount;
    uint32_t Kept = P.KeptCount;
    uint64_t Base = 0;
    uint32_t Level = Top;
    for (;;) {
        const uint8_t State = Inherited[Level - MinLevel];
        uint8_t Target = 0;
        uint32_t Choices = 0;
        bool Descend = false;
        if (NodeIsUniform(P, Base, Level, &Target)) {
            Choices = LeafChoices[Target];
        } else if (P.AllKept) {
            Choices = Kept != 0 ? KeptChoices[--Kept] : 0;
            Descend = true;
        } else {
            // Without kept choices a subtree that needs no block is passed over.
            const uint64_t Half = PowerOfTwo(Level - 1);
            Costs Node;
            NodeCosts(P, Base, Level - 1, &Left);
            NodeCosts(P, Base + Half, Level - 1, &Right);
            Choices = Combine(P, Left, Right, &Node);
            Descend = Node.Of[State] != 0;
        }
        const uint8_t Choice = uint8_t((Choices >> (3 * State)) & 7);
        if (Choice != 0 && !EmitBlock(Blocks, Capacity, BlockCount, Base, Level, Choice)) {
            break; // more blocks than the costs promised
        }
        if (Descend) {
            Level -= 1;
            Inherited[Level - MinLevel] = Choice != 0 ? Join(State, Choice) : State;
            continue;
        }
        // Next node: the right half of the nearest ancestor (or itself) that is a left half.
        while (Level < Top && (Base & PowerOfTwo(Level)) != 0) {
            Base -= PowerOfTwo(Level);
            Level += 1;
        }
        if ((Base & PowerOfTwo(Level)) != 0) {
            break; // the right half of the space is done
        }
        Base += PowerOfTwo(Level);
    }
    if (NodeSteps != nullptr) {
        *NodeSteps = P.Steps;
    }
    if (*BlockCount - Start != Total) {
        *BlockCount = Start;
        return EFI_DEVICE_ERROR; // the walk and the evaluation disagree
    }
    return EFI_SUCCESS;
}
