/*
 * Translates between memory blocks and the base and mask register pairs of the variable MTRRs, and
 * brackets changes to those registers. The address masks come from the processor's reported width
 * and shape both directions of the translation, so encoding and decoding must use the same pair.
 * Register writes belong between BeginMtrrUpdate and EndMtrrUpdate, which share the caller's
 * context holding the CR4 value and interrupt state to restore.
 */
#include "mtrr/MtrrModel.h"

#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"

namespace {

constexpr uint32_t CpuidMtrrBit = 1u << 12;       // leaf 1, EDX
constexpr uint64_t FixedRangesPresentBit = 0x100; // MSR 0xFE bit 8
constexpr uint32_t Cr0CacheDisable = 1u << 30;
constexpr uint32_t Cr0NotWriteThrough = 1u << 29;
constexpr uint32_t Cr4GlobalPages = 1u << 7;

} // namespace

// Kept out of line in the image too, where link-time optimisation would copy them into every
// caller.
__attribute__((noinline)) int32_t HighestSetBitIndex(uint64_t Value) {
    // The builtin is undefined for 0, hence the separate -1.
    return Value == 0 ? -1 : 63 - __builtin_clzll(Value);
}

__attribute__((noinline)) uint64_t PowerOfTwo(uint32_t Exponent) {
    return uint64_t(1) << Exponent;
}

bool IsMtrrMemoryType(uint64_t Type) {
    return Type == MtrrUncacheable || Type == MtrrWriteCombining || Type == MtrrWriteThrough ||
           Type == MtrrWriteProtect || Type == MtrrWriteBack;
}

bool TypeIsStronger(uint64_t A, uint64_t B) {
    // The order is partial: write-combining and write-back, for instance, are not stronger than
    // each other either way round.
    return A == MtrrUncacheable || (A == MtrrWriteThrough && B == MtrrWriteBack);
}

bool MtrrAvailable() {
    uint32_t Edx = 0;
    Cpuid(1, nullptr, nullptr, nullptr, &Edx);
    // Tested first because reading the capability register faults on a processor without MTRRs.
    if ((Edx & CpuidMtrrBit) == 0) {
        return false;
    }
    uint64_t Capability = ReadMsr64(MtrrCapabilityMsr);
    if ((Capability & 0xFF) == 0) {
        return false;
    }
    return (Capability & FixedRangesPresentBit) != 0;
}

uint32_t MtrrSlotCount() {
    return uint32_t(ReadMsr64(MtrrCapabilityMsr) & 0xFF);
}

uint32_t UsableSlotCount() {
    uint32_t Count = MtrrSlotCount();
    if (Count > MaxMtrrSlots) {
        Count = MaxMtrrSlots;
    }
    // Two slots are held back: 10 give 8, while 2 or fewer give 0. The test keeps the unsigned
    // subtraction from wrapping.
    return Count > 1 ? Count - 2 : 0;
}

void GetPhysAddrMasks(uint64_t* PhysAddrMask, uint64_t* PhysFrameMask) {
    uint32_t MaxExtendedLeaf = 0;
    Cpuid(0x80000000, &MaxExtendedLeaf, nullptr, nullptr, nullptr);
    uint32_t Width = 36;
    if (MaxExtendedLeaf > 0x80000007) {
        uint32_t Eax = 0;
        Cpuid(0x80000008, &Eax, nullptr, nullptr, nullptr);
        Width = Eax & 0xFF;
    }
    // Keeps the shift defined and 2^width representable whatever the processor reports.
    if (Width > MaxPhysAddrWidth) {
        Width = MaxPhysAddrWidth;
    }
    *PhysAddrMask = PowerOfTwo(Width) - 1;
    *PhysFrameMask = *PhysAddrMask & ~uint64_t(0xFFF);
}

uint64_t ZeroAlignmentOf(uint64_t PhysAddrMask) {
    int32_t Top = HighestSetBitIndex(PhysAddrMask);
    // Half the address space: a 36-bit mask has top bit 35, giving 2^35.
    return Top < 0 ? 1 : PowerOfTwo(uint32_t(Top));
}

void EncodeMtrrBlock(const MtrrBlock* Block, uint64_t PhysFrameMask, MtrrSlotValue* Slot) {
    Slot->BaseMsr = (Block->Base & PhysFrameMask) | (Block->Type & 0xFF);
    // Negating a power of two sets every bit from its own upwards: at width 36, length 0x100000
    // gives the mask 0xFFFF00000.
    Slot->MaskMsr = ((0 - Block->Length) & PhysFrameMask) | MtrrSlotValidBit;
}

void ReadMtrrSlots(uint32_t Count, MtrrSlotValue* Slots) {
    for (uint32_t n = 0; n < Count && n < MaxMtrrSlots; ++n) {
        Slots[n].BaseMsr = ReadMsr64(MtrrVariableBaseMsr + 2 * n);
        Slots[n].MaskMsr = ReadMsr64(MtrrVariableBaseMsr + 2 * n + 1);
    }
}

namespace {
// Leaves the block as it is (zeroed by the caller) for a slot that is not valid.
void DecodeMtrrSlot(const MtrrSlotValue& Slot, uint64_t PhysAddrMask, uint64_t PhysFrameMask,
                    MtrrBlock* Block) {
    if ((Slot.MaskMsr & MtrrSlotValidBit) == 0) {
        return;
    }
    Block->Base = Slot.BaseMsr & PhysFrameMask;
    // Inverts the encoding: mask 0xFFFF00000 at width 36 leaves 0xFFFFF, plus 1 is 0x100000. A
    // mask with a hole, such as 0xFFFD00000, gives 0x300000, which is no power of two and so is
    // caught by MtrrBlockIsRepresentable.
    Block->Length = ((~(Slot.MaskMsr & PhysFrameMask)) & PhysAddrMask) + 1;
    Block->Type = uint32_t(Slot.BaseMsr) & 0xFF;
    Block->Active = 1;
}
} // namespace

void DecodeMtrrSlots(const MtrrSlotValue* Slots, uint32_t Count, uint64_t PhysAddrMask,
                     uint64_t PhysFrameMask, MtrrBlock* Blocks) {
    // Clears MaxMtrrSlots entries whatever Count is, so Blocks must have room for them all.
    ZeroMem(Blocks, sizeof(MtrrBlock) * MaxMtrrSlots);
    for (uint32_t n = 0; n < Count && n < MaxMtrrSlots; ++n) {
        DecodeMtrrSlot(Slots[n], PhysAddrMask, PhysFrameMask, &Blocks[n]);
    }
}

// Out of line, which the image is smaller for.
__attribute__((noinline)) bool MtrrBlockIsRepresentable(const MtrrBlock* Block) {
    if (Block->Active == 0) {
        return true;
    }
    const uint64_t Length = Block->Length;
    if ((Length & (Length - 1)) != 0) {
        return false; // the mask is not contiguous
    }
    if ((Block->Base & (Length - 1)) != 0) {
        return false;
    }
    return IsMtrrMemoryType(Block->Type);
}

bool MtrrSlotIsRepresentable(const MtrrSlotValue* Slot, uint64_t PhysAddrMask,
                             uint64_t PhysFrameMask) {
    MtrrBlock Block = {};
    DecodeMtrrSlot(*Slot, PhysAddrMask, PhysFrameMask, &Block);
    return MtrrBlockIsRepresentable(&Block);
}

void DisableCaching() {
    uint32_t Cr0 = ReadCr0();
    // Caching goes off before the write-back, so that no new lines are filled once the caches are
    // emptied.
    WriteCr0((Cr0 | Cr0CacheDisable) & ~Cr0NotWriteThrough);
    WriteBackInvalidateCaches();
}

void EnableCaching() {
    WriteBackInvalidateCaches();
    uint32_t Cr0 = ReadCr0();
    WriteCr0(Cr0 & ~(Cr0CacheDisable | Cr0NotWriteThrough));
}

void BeginMtrrUpdate(MtrrUpdateContext* Context) {
    Context->InterruptsWereEnabled = InterruptsEnabled() ? 1 : 0;
    DisableInterrupts();
    DisableCaching();
    Context->SavedCr4 = ReadCr4();
    // A CR3 write spares global translations, so they are turned off first.
    WriteCr4(Context->SavedCr4 & ~Cr4GlobalPages);
    WriteCr3(ReadCr3()); // flushes the translation buffers
    uint64_t DefaultType = ReadMsr64(MtrrDefaultTypeMsr);
    WriteMsr64(MtrrDefaultTypeMsr, DefaultType & ~MtrrEnableBit);
}

void EndMtrrUpdate(const MtrrUpdateContext* Context) {
    uint64_t DefaultType = ReadMsr64(MtrrDefaultTypeMsr);
    // Rereads the register, so a default type written during the update survives.
    WriteMsr64(MtrrDefaultTypeMsr, DefaultType | MtrrEnableBit | MtrrFixedEnableBit);
    // Drops translations that may carry old memory types before caching resumes; global pages
    // return only afterwards.
    WriteCr3(ReadCr3());
    EnableCaching();
    WriteCr4(Context->SavedCr4);
    if (Context->InterruptsWereEnabled != 0) {
        EnableInterrupts();
    } else {
        DisableInterrupts();
    }
}
