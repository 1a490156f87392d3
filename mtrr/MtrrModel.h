// The processor's memory-type range registers as the MTRR code computes with them: memory
// types and their precedence, slot counts, address masks, slot encoding, the fixed-range MSR
// table, and the bracket inside which every MTRR write takes place.
#pragma once

#include <stdint.h>

#include "pi/Types.h"

// A memory-type code as the MSRs hold it (8 bits), kept in wider fields in memory.
enum MtrrMemoryType : uint32_t {
    MtrrUncacheable = 0,    // UC
    MtrrWriteCombining = 1, // WC
    MtrrWriteThrough = 4,   // WT
    MtrrWriteProtect = 5,   // WP
    MtrrWriteBack = 6,      // WB
};

constexpr uint32_t MtrrCapabilityMsr = 0xFE;
constexpr uint32_t MtrrDefaultTypeMsr = 0x2FF;
constexpr uint32_t MtrrVariableBaseMsr = 0x200; // slot n: base 0x200 + 2n, mask 0x201 + 2n
constexpr uint64_t MtrrSlotValidBit = 0x800;    // bit 11 of a mask MSR
constexpr uint64_t MtrrDefaultTypeMask = 0x7;   // bits 2:0 of MSR 0x2FF
constexpr uint64_t MtrrFixedEnableBit = 0x400;  // bit 10 of MSR 0x2FF
constexpr uint64_t MtrrEnableBit = 0x800;       // bit 11 of MSR 0x2FF

constexpr uint32_t MaxMtrrSlots = 32;
constexpr uint32_t FixedRangeMsrCount = 11;
constexpr uint64_t FixedRangeLimit = 0x100000; // the fixed-range MSRs type [0, 1 MiB)
// No processor has more physical address bits; a larger report is taken as this.
constexpr uint32_t MaxPhysAddrWidth = 52;

// True for the five codes that are memory types (0, 1, 4, 5, 6).
bool IsMtrrMemoryType(uint64_t Type);
// Where variable MTRRs of types a and b overlap, whether a decides the type.
bool TypeIsStronger(uint64_t A, uint64_t B);

struct MtrrSlotValue {
    uint64_t BaseMsr;
    uint64_t MaskMsr;
};

struct MtrrBlock {
    uint64_t Base;
    uint64_t Length;
    uint32_t Type; // a memory-type code; only bits 7:0 reach the MSR
    BOOLEAN Active;
};

// Packed, with the MSR number in 16 bits: ten bytes an entry in the image's read-only data.
struct __attribute__((packed)) FixedRangeMsr {
    uint16_t Msr;
    uint32_t Base;
    uint32_t UnitSize; // each MSR types eight consecutive units from Base
};

// Together the entries cover [0, 1 MiB) without gap or overlap, in this order.
inline constexpr FixedRangeMsr FixedRangeMsrTable[FixedRangeMsrCount] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000},
    {0x268, 0xC0000, 0x1000},  {0x269, 0xC8000, 0x1000}, {0x26A, 0xD0000, 0x1000},
    {0x26B, 0xD8000, 0x1000},  {0x26C, 0xE0000, 0x1000}, {0x26D, 0xE8000, 0x1000},
    {0x26E, 0xF0000, 0x1000},  {0x26F, 0xF8000, 0x1000},
};

// What the MTRR update reads of the table above, three bytes an entry in the image: each MSR
// and the size of its units as a power of two. The update walks the entries in order, so
// each base is where the entry before it ends.
struct __attribute__((packed)) FixedRangeUnits {
    uint16_t Msr;
    uint8_t UnitShift;
};

inline constexpr FixedRangeUnits FixedRangeUnitTable[FixedRangeMsrCount] = {
    {0x250, 16}, {0x258, 14}, {0x259, 14}, {0x268, 12}, {0x269, 12}, {0x26A, 12},
    {0x26B, 12}, {0x26C, 12}, {0x26D, 12}, {0x26E, 12}, {0x26F, 12},
};

constexpr bool FixedRangeTablesAgree() {
    uint32_t Base = 0;
    for (uint32_t i = 0; i < FixedRangeMsrCount; ++i) {
        const uint32_t UnitSize = uint32_t(1) << FixedRangeUnitTable[i].UnitShift;
        if (FixedRangeUnitTable[i].Msr != FixedRangeMsrTable[i].Msr ||
            FixedRangeMsrTable[i].Base != Base || FixedRangeMsrTable[i].UnitSize != UnitSize) {
            return false;
        }
        Base += 8 * UnitSize;
    }
    return Base == FixedRangeLimit;
}
static_assert(FixedRangeTablesAgree(), "the two fixed-range tables must describe the same MSRs");

struct MtrrUpdateContext {
    uint32_t SavedCr4;
    BOOLEAN InterruptsWereEnabled;
};

// The processor has MTRRs with at least one variable slot and the fixed-range MSRs.
bool MtrrAvailable();
// Bits 7:0 of MSR 0xFE, read afresh.
uint32_t MtrrSlotCount();
// Slots the module may fill: the first MaxMtrrSlots slots less the two highest of them.
uint32_t UsableSlotCount();
void GetPhysAddrMasks(uint64_t* PhysAddrMask, uint64_t* PhysFrameMask);
// 2^(index of the highest set bit of PhysAddrMask): the alignment attributed to address 0.
uint64_t ZeroAlignmentOf(uint64_t PhysAddrMask);

void EncodeMtrrBlock(const MtrrBlock* Block, uint64_t PhysFrameMask, MtrrSlotValue* Slot);
// Reads slots 0 to Count - 1, at most MaxMtrrSlots of them.
void ReadMtrrSlots(uint32_t Count, MtrrSlotValue* Slots);
// Zeroes all MaxMtrrSlots blocks, then decodes slots 0 to Count - 1 into blocks 0 to Count - 1.
void DecodeMtrrSlots(const MtrrSlotValue* Slots, uint32_t Count, uint64_t PhysAddrMask,
                     uint64_t PhysFrameMask, MtrrBlock* Blocks);
// A valid slot can be taken into a memory map only when its mask is contiguous, its base a
// multiple of its length and its type a memory type; an invalid slot always can.
bool MtrrSlotIsRepresentable(const MtrrSlotValue* Slot, uint64_t PhysAddrMask,
                             uint64_t PhysFrameMask);
// The same for a slot decoded by DecodeMtrrSlots: an active block whose length is a power of
// two, whose base is a multiple of it and whose type is a memory type, or an inactive one.
REGISTER_ARGS bool MtrrBlockIsRepresentable(const MtrrBlock* Block);

void BeginMtrrUpdate(MtrrUpdateContext* Context);
void EndMtrrUpdate(const MtrrUpdateContext* Context);
void DisableCaching();
void EnableCaching();

// 64-bit bit operations. The last two are out of line: on the 32-bit processor each takes a
// dozen instructions, and the planners use them in many places.
// 2^k for the lowest set bit k of Value; Value must not be 0.
inline uint64_t LowestSetBitValue(uint64_t Value) {
    return Value & (0 - Value);
}
// Index of the highest set bit, 0 to 63; -1 for 0.
REGISTER_ARGS int32_t HighestSetBitIndex(uint64_t Value);
// 2^Exponent, Exponent below 64.
uint64_t PowerOfTwo(uint32_t Exponent);
