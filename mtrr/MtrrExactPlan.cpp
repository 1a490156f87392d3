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
    uint32_t RootLevel; // the address width; no block spans the whole space
    uint32_t Steps;
    Costs Leaf[TargetUndefined + 1]; // of a node that no boundary splits, by its target
    // Per split node in the order the evaluation completes them: the block (0: none) it takes
    // for each inherited state, three bits a state.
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

uint8_t Add(uint8_t A, uint8_t B) {
    uint32_t Sum = uint32_t(A) + B;
    return Sum >= Infinite ? Infinite : uint8_t(Sum);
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

void ComputeLeafCosts(const Plan& P, uint8_t Target, Costs* Out) {
    for (uint8_t s = 0; s < StateCount; ++s) {
        if (Target == TargetUndefined) {
            Out->Of[s] = Infinite; // a code that is no memory type: no blocks give it
        } else if (Target == TargetAny || Effective(P, s) == Target) {
            Out->Of[s] = 0;
        } else {
            Out->Of[s] = BlockFor(P, s, Target) != 0 ? 1 : Infinite;
        }
    }
}

void LeafCosts(const Plan& P, uint8_t Target, Costs* Out) {
    *Out = P.Leaf[Target];
}

// Fewest blocks for a node in State given its halves' costs, and the block (0: none) it takes.
uint8_t BestChoice(const Costs& Left, const Costs& Right, uint8_t State, bool BlockAllowed,
                   uint8_t* Choice) {
    uint8_t Best = Add(Left.Of[State], Right.Of[State]);
    *Choice = 0;
    for (uint8_t Block = StateUc; BlockAllowed && Block < StateMixed; ++Block) {
        uint8_t Below = Join(State, Block);
        uint8_t Cost = Add(1, Add(Left.Of[Below], Right.Of[Below]));
        if (Cost < Best) {
            Best = Cost;
            *Choice = Block;
        }
    }
    return Best;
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

// The same as BestChoice for every state at once, from the halves' summed costs (a sum is at
// most Infinite, so one more than it never beats Infinite); the choices are kept while the
// evaluation keeps them. Out of line, as the validity check below: the image is smaller for it.
__attribute__((noinline)) void Combine(Plan& P, const Costs& Left, const Costs& Right, Costs* Out) {
    P.Steps += 1;
    uint32_t Sum[StateCount];
    for (uint8_t s = 0; s < StateCount; ++s) {
        Sum[s] = Add(Left.Of[s], Right.Of[s]);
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
}

// End of the stretch from Address on which the addresses from 1 MiB up have one type, and
// that type.
uint64_t UniformEnd(const Plan& P, uint64_t Address, uint8_t* Target) {
    uint64_t At = Address < FixedRangeLimit ? FixedRangeLimit : Address;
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
    uint32_t Type = P.Ranges[Low].Type;
    uint64_t End = P.Ranges[Low].Base + P.Ranges[Low].Length;
    for (uint32_t i = Low + 1; i < P.RangeCount && P.Ranges[i].Type == Type; ++i) {
        End = P.Ranges[i].Base + P.Ranges[i].Length;
    }
    *Target = StateOfType(Type);
    return End;
}

// The node [Base, Base + 2^Level) is uniform when no boundary splits its part from 1 MiB up.
bool NodeIsUniform(const Plan& P, uint64_t Base, uint32_t Level, uint8_t* Target) {
    uint64_t End = Base + PowerOfTwo(Level);
    if (End <= FixedRangeLimit) {
        *Target = TargetAny;
        return true;
    }
    return UniformEnd(P, Base, Target) >= End;
}

// Costs of a node that a boundary splits: its leaves (the largest uniform nodes) from left to
// right, each folded with the left siblings waiting at its level, one waiting node per level.
void SweepNode(Plan& P, uint64_t Base, uint32_t Level, Costs* Out) {
    Costs Waiting[LevelSlots];
    uint64_t End = Base + PowerOfTwo(Level);
    uint64_t At = Base;
    // The leaves of one stretch of a type follow each other: look the stretch up once.
    uint64_t StretchEnd = 0;
    uint8_t StretchTarget = 0;
    while (At < End) {
        if (At >= StretchEnd) {
            StretchEnd = UniformEnd(P, At, &StretchTarget);
        }
        uint8_t Target = StretchTarget;
        uint64_t Limit = StretchEnd - At;
        uint64_t Align = At == 0 ? PowerOfTwo(P.RootLevel - 1) : LowestSetBitValue(At);
        Limit = Limit < Align ? Limit : Align;
        Limit = Limit < End - At ? Limit : End - At;
        uint32_t LeafLevel = uint32_t(HighestSetBitIndex(Limit));
        uint64_t Size = PowerOfTwo(LeafLevel);
        if (At + Size <= FixedRangeLimit) {
            Target = TargetAny;
        }
        Costs Node;
        LeafCosts(P, Target, &Node);
        uint64_t Start = At;
        At += Size;
        uint32_t NodeLevel = LeafLevel;
        // A right half completes its parent with the left half waiting at its level.
        while (NodeLevel < Level && (Start & PowerOfTwo(NodeLevel)) != 0) {
            Costs Parent;
            Combine(P, Waiting[NodeLevel - MinLevel], Node, &Parent);
            Node = Parent;
            Start -= PowerOfTwo(NodeLevel);
            NodeLevel += 1;
        }
        if (NodeLevel == Level) {
            *Out = Node;
            return;
        }
        Waiting[NodeLevel - MinLevel] = Node;
    }
}

void NodeCosts(Plan& P, uint64_t Base, uint32_t Level, Costs* Out) {
    uint8_t Target = 0;
    if (NodeIsUniform(P, Base, Level, &Target)) {
        LeafCosts(P, Target, Out);
    } else {
        SweepNode(P, Base, Level, Out);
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
    Plan P{Ranges, RangeCount, StateOfType(DefaultType), 0, 0, {}, KeptChoices, 0, true, true};
    if (NodeSteps != nullptr) {
        *NodeSteps = 0;
    }
    int32_t ZeroIndex = HighestSetBitIndex(ZeroAlignment);
    if (ZeroIndex < int32_t(MinLevel) || uint32_t(ZeroIndex) >= MaxPhysAddrWidth ||
        LowestSetBitValue(ZeroAlignment) != ZeroAlignment || P.DefaultState == TargetUndefined ||
        !RangesAreValid(Ranges, RangeCount, 2 * ZeroAlignment)) {
        return EFI_INVALID_PARAMETER;
    }
    P.RootLevel = uint32_t(ZeroIndex) + 1;
    for (uint8_t Target = 0; Target <= TargetUndefined; ++Target) {
        ComputeLeafCosts(P, Target, &P.Leaf[Target]);
    }
    const uint32_t Top = P.RootLevel - 1; // level of the largest blocks, the two halves

    Costs Left, Right;
    NodeCosts(P, 0, Top, &Left);
    NodeCosts(P, ZeroAlignment, Top, &Right);
    P.Keeping = false;
    uint8_t Choice = 0;
    uint8_t Total = BestChoice(Left, Right, StateNone, false, &Choice);
    if (NodeSteps != nullptr) {
        *NodeSteps = P.Steps;
    }
    if (Total == Infinite || *BlockCount > Capacity || Total > Capacity - *BlockCount) {
        return EFI_OUT_OF_RESOURCES;
    }

    // Choosing the blocks from the top down, since a node's choice depends on the state that
    // it inherits: a walk over every split node and the uniform halves below them, the right
    // half first, which visits the split nodes in the reverse of the order in which the
    // evaluation completed them, so that their kept choices are read back from the end.
    // Inherited[l] is the state that the parent of the nodes at level l hands to its halves.
    uint8_t Inherited[LevelSlots];
    Inherited[Top - MinLevel] = StateNone;
    const uint32_t Start = *BlockCount;
    uint32_t Kept = P.KeptCount;
    uint64_t Base = ZeroAlignment;
    uint32_t Level = Top;
    for (;;) {
        const uint8_t State = Inherited[Level - MinLevel];
        uint8_t Target = 0;
        if (NodeIsUniform(P, Base, Level, &Target)) {
            if (Target != TargetAny &&
                (Target == TargetUndefined || Effective(P, State) != Target)) {
                uint8_t Block = BlockFor(P, State, Target);
                if (Block == 0 || !EmitBlock(Blocks, Capacity, BlockCount, Base, Level, Block)) {
                    *BlockCount = Start;
                    return EFI_DEVICE_ERROR; // the costs promised otherwise
                }
            }
        } else {
            uint64_t Half = PowerOfTwo(Level - 1);
            bool Descend = true;
            if (P.AllKept) {
                if (Kept == 0) {
                    *BlockCount = Start;
                    return EFI_DEVICE_ERROR; // the walk and the evaluation disagree
                }
                Choice = uint8_t((KeptChoices[--Kept] >> (3 * State)) & 7);
            } else {
                // Without kept choices a subtree that needs no block is passed over.
                NodeCosts(P, Base, Level - 1, &Left);
                NodeCosts(P, Base + Half, Level - 1, &Right);
                Descend = BestChoice(Left, Right, State, true, &Choice) != 0;
            }
            if (Choice != 0 && !EmitBlock(Blocks, Capacity, BlockCount, Base, Level, Choice)) {
                *BlockCount = Start;
                return EFI_DEVICE_ERROR;
            }
            if (Descend) {
                Inherited[Level - 1 - MinLevel] = Choice != 0 ? Join(State, Choice) : State;
                Level -= 1;
                Base += Half;
                continue;
            }
        }
        // Next node: the left half of the nearest ancestor (or itself) that is a right half.
        while (Level < Top && (Base & PowerOfTwo(Level)) == 0) {
            Level += 1;
        }
        if ((Base & PowerOfTwo(Level)) == 0) {
            break; // the left half of the space is done
        }
        Base -= PowerOfTwo(Level);
    }
    if (NodeSteps != nullptr) {
        *NodeSteps = P.Steps;
    }
    if (*BlockCount - Start != Total) {
        *BlockCount = Start;
        return EFI_DEVICE_ERROR;
    }
    // Into address order, a block before the blocks inside it: the order of a walk that takes
    // the left half first.
    for (uint32_t i = Start + 1; i < *BlockCount; ++i) {
        const MtrrBlock Block = Blocks[i];
        uint32_t j = i;
        for (; j > Start &&
               (Blocks[j - 1].Base > Block.Base ||
                (Blocks[j - 1].Base == Block.Base && Blocks[j - 1].Length < Block.Length));
             --j) {
            Blocks[j] = Blocks[j - 1];
        }
        Blocks[j] = Block;
    }
    return EFI_SUCCESS;
}
