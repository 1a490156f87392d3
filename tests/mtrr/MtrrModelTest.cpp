// Memory types, slot encoding, the processor queries and the update bracket.
#include <gtest/gtest.h>

#include "MtrrTestPlatform.h"
#include "mtrr/MtrrModel.h"

namespace mtrrtest {
namespace {

using sim::AccessKind;

// The relation is not symmetric and not strict: UC wins even against UC, and WT wins over WB but
// not the other way round. Pairs without a winner, such as WT and WP, must return false.
TEST(TypeIsStronger, OnlyUncacheableAndWriteThroughOverWriteBackDecide) {
    struct Case {
        uint32_t a, b;
        bool stronger;
    };
    for (const Case& c :
         {Case{UC, UC, true}, Case{UC, WB, true}, Case{WT, WB, true}, Case{WB, WT, false},
          Case{WT, WP, false}, Case{WP, UC, false}, Case{WC, WB, false}, Case{WB, WB, false}}) {
        EXPECT_EQ(TypeIsStronger(c.a, c.b), c.stronger) << c.a << " over " << c.b;
    }
}

// 0x7F000000 has bits 24 to 30 set, so its lowest set bit has the value 0x1000000. Bit 63 is tried
// in both helpers to catch shifts or results cut to 32 bits, and zero must give index -1.
TEST(SetBitHelpers, LowestValueAndHighestIndex) {
    EXPECT_EQ(LowestSetBitValue(0x7F000000), 0x1000000u);
    EXPECT_EQ(LowestSetBitValue(uint64_t(1) << 63), uint64_t(1) << 63);
    EXPECT_EQ(HighestSetBitIndex(0), -1);
    EXPECT_EQ(HighestSetBitIndex(1), 0);
    EXPECT_EQ(HighestSetBitIndex(0xFFFFFFFFFull), 35);
    EXPECT_EQ(HighestSetBitIndex(~uint64_t(0)), 63);
}

TEST(SlotEncoding, BlockRoundTripsThroughItsEncoding) {
    const uint64_t addrMask = 0x7FFFFFFFFF, frameMask = 0x7FFFFFF000;
    // With 39 address bits, a 16 MiB block clears mask bits 12 to 23: 0x7FFFFFF000 becomes
    // 0x7FFF000000, and the valid bit 0x800 is added. UC is encoded as 0, so the base value is the
    // bare address.
    MtrrBlock block = {0x7F000000, 16 * MiB, UC, 1};
    MtrrSlotValue slot[1];
    EncodeMtrrBlock(&block, frameMask, &slot[0]);
    EXPECT_EQ(slot[0].BaseMsr, 0x7F000000u);
    EXPECT_EQ(slot[0].MaskMsr, 0x7FFF000800u);
    MtrrBlock decoded[MaxMtrrSlots];
    DecodeMtrrSlots(slot, 1, addrMask, frameMask, decoded);
    EXPECT_EQ(decoded[0].Base, block.Base);
    EXPECT_EQ(decoded[0].Length, block.Length);
    EXPECT_EQ(decoded[0].Type, block.Type);
    EXPECT_EQ(decoded[0].Active, 1);
    EXPECT_TRUE(MtrrSlotIsRepresentable(&slot[0], addrMask, frameMask));
}

TEST(SlotEncoding, InvalidSlotDecodesToNothingAndUnusedBlocksAreZero) {
    const uint64_t addrMask = 0xFFFFFFFFF, frameMask = 0xFFFFFF000;
    // The first mask has bits 0 to 10 set but not bit 11, the valid bit, so the slot must decode
    // to nothing despite its plausible base and size. The second one differs in having bit 11 set
    // and covers 2 GiB from address 0.
    MtrrSlotValue slots[2] = {{0x80000006, 0xF80000000 | 0x7FF}, {0x6, 0xF80000800}};
    MtrrBlock decoded[MaxMtrrSlots];
    // Filling the output with ones first shows that the decoder clears the entries past the two it
    // was given; an entry it skipped would still have Active equal to 1.
    for (MtrrBlock& b : decoded) {
        b = {1, 1, 1, 1};
    }
    DecodeMtrrSlots(slots, 2, addrMask, frameMask, decoded);
    EXPECT_EQ(decoded[0].Base | decoded[0].Length | decoded[0].Type | decoded[0].Active, 0u);
    EXPECT_EQ(decoded[1].Length, 2 * GiB);
    for (uint32_t n = 2; n < MaxMtrrSlots; ++n) {
        EXPECT_EQ(decoded[n].Active, 0) << n;
        EXPECT_EQ(decoded[n].Length, 0u) << n;
    }
}

TEST(SlotEncoding, StatesAMapCannotExpressAreRecognised) {
    const uint64_t addrMask = 0xFFFFFFFFF, frameMask = 0xFFFFFF000;
    struct Case {
        MtrrSlotValue slot;
        bool representable;
    };
    // A size can be read from a mask only if its clear address bits form one run from bit 12
    // upwards. 0xF7FFFF800 clears bit 31 alone, so it fails. The base 0x40000006 fails because bit
    // 30 is set there but clear in the mask.
    for (const Case& c : {
             Case{{0x6, 0xF80000800}, true},         // [0, 2 GiB) WB
             Case{{0x6, 0x000000800}, true},         // the whole space
             Case{{0x12345006, 0x12345000}, true},   // not valid: anything goes
             Case{{0x6, 0xF7FFFF800}, false},        // mask with a hole
             Case{{0x40000006, 0xF80000800}, false}, // base not a multiple of 2 GiB
             Case{{0x2, 0xF80000800}, false},        // type 2
             Case{{0x7, 0xF80000800}, false},        // type 7
         }) {
        EXPECT_EQ(MtrrSlotIsRepresentable(&c.slot, addrMask, frameMask), c.representable)
            << std::hex << c.slot.BaseMsr << " " << c.slot.MaskMsr;
    }
}

TEST(MtrrAvailable, WithoutTheCpuidBitTheCapabilityIsNeverRead) {
    MtrrTestPlatform p;
    p.platform.cpu.SetFeatures(true, false, 36);
    EXPECT_FALSE(MtrrAvailable());
    // The return value alone would not show a capability read made before the CPUID test, and such
    // a read can fault on a processor without MTRRs.
    EXPECT_TRUE(p.MsrAccesses().empty());
}

TEST(MtrrAvailable, NeedsVariableSlotsAndFixedRanges) {
    MtrrTestPlatform p;
    struct Case {
        uint64_t capability;
        bool available;
    };
    // The low byte of the capability is the slot count and bit 8 announces the fixed ranges. 0x100
    // has no slots, 0x008 has eight slots but no fixed ranges, and 0x108 has both.
    for (const Case& c : {Case{0x100, false}, Case{0x008, false}, Case{0x108, true}}) {
        p.mtrr().Poke(0xFE, c.capability);
        p.platform.trace.Clear();
        EXPECT_EQ(MtrrAvailable(), c.available) << std::hex << c.capability;
        EXPECT_EQ(p.MsrAccesses(), (std::vector<CpuAccess>{MsrRead(0xFE, c.capability)}));
    }
}

TEST(SlotCounts, TwoHighestSlotsAreNotUsableAndAtMost32AreUsed) {
    MtrrTestPlatform p;
    struct Case {
        uint32_t slots, usable;
    };
    // The cap of 32 applies before the two reserved slots are taken off, so 40 slots give 30 and
    // not 38. With 0 or 1 slot the result must stop at 0 instead of wrapping round.
    for (const Case& c :
         {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{10, 8}, Case{32, 30}, Case{40, 30}}) {
        p.Reset(36, c.slots);
        EXPECT_EQ(MtrrSlotCount(), c.slots);
        EXPECT_EQ(UsableSlotCount(), c.usable) << c.slots;
    }
}

TEST(GetPhysAddrMasks, WidthFromTheExtendedLeafOr36) {
    MtrrTestPlatform p;
    struct Case {
        uint32_t width; // 0: leaf 0x80000000 reports 0x80000007
        uint64_t addrMask, frameMask, zeroAlignment;
    };
    // The zero alignment is half the address space, the largest block allowed at base 0: 36 bits
    // give 0x800000000, which is 1 << 35. A reported width of 64 is cut to 52 bits.
    for (const Case& c : {Case{0, 0xFFFFFFFFF, 0xFFFFFF000, 0x800000000},
                          Case{39, 0x7FFFFFFFFF, 0x7FFFFFF000, 0x4000000000},
                          Case{64, 0xFFFFFFFFFFFFF, 0xFFFFFFFFFF000, uint64_t(1) << 51}}) {
        p.platform.cpu.SetFeatures(true, true, c.width);
        uint64_t addrMask = 0, frameMask = 0;
        GetPhysAddrMasks(&addrMask, &frameMask);
        EXPECT_EQ(addrMask, c.addrMask) << c.width;
        EXPECT_EQ(frameMask, c.frameMask) << c.width;
        EXPECT_EQ(ZeroAlignmentOf(addrMask), c.zeroAlignment) << c.width;
    }
}

TEST(UpdateBracket, ExactSequenceAndStateRestored) {
    MtrrTestPlatform p;
    p.platform.cpu.cr0 = 0x20000011; // NW set, CD clear
    p.platform.cpu.cr3 = 0x1000;
    p.platform.cpu.cr4 = 0x6F0; // PGE set
    p.platform.cpu.interruptsEnabled = true;
    p.SetDefaultType(WB, true, false);
    // The expected trace has no second read of CR4 or of the interrupt flag, so the closing half
    // depends on what the opening half saved. The same context must go to both calls.
    MtrrUpdateContext context;
    BeginMtrrUpdate(&context);
    EXPECT_FALSE(p.platform.cpu.interruptsEnabled);
    EXPECT_EQ(p.platform.cpu.cr0, 0x40000011u);
    EXPECT_EQ(p.platform.cpu.cr4, 0x670u);
    EndMtrrUpdate(&context);
    // The whole trace is compared, so an extra or reordered access fails too. CR0 ends as 0x11
    // with CD and NW both clear, although NW was set at the start, and MSR 0x2FF ends with bits 10
    // and 11 set, although only bit 11 was set before.
    EXPECT_EQ(p.Accesses(), (std::vector<CpuAccess>{
                                {AccessKind::ReadInterruptFlag, 0, 1},
                                {AccessKind::DisableInterrupts, 0, 0},
                                {AccessKind::CrRead, 0, 0x20000011},
                                {AccessKind::CrWrite, 0, 0x40000011},
                                {AccessKind::Wbinvd, 0, 0},
                                {AccessKind::CrRead, 4, 0x6F0},
                                {AccessKind::CrWrite, 4, 0x670},
                                {AccessKind::CrRead, 3, 0x1000},
                                {AccessKind::CrWrite, 3, 0x1000},
                                MsrRead(0x2FF, 0x806),
                                MsrWrite(0x2FF, 0x006),
                                MsrRead(0x2FF, 0x006),
                                MsrWrite(0x2FF, 0xC06),
                                {AccessKind::CrRead, 3, 0x1000},
                                {AccessKind::CrWrite, 3, 0x1000},
                                {AccessKind::Wbinvd, 0, 0},
                                {AccessKind::CrRead, 0, 0x40000011},
                                {AccessKind::CrWrite, 0, 0x00000011},
                                {AccessKind::CrWrite, 4, 0x6F0},
                                {AccessKind::EnableInterrupts, 0, 0},
                            }));
    EXPECT_TRUE(p.mtrr().faults.empty()) << p.Faults();
}

TEST(UpdateBracket, InterruptsStayDisabledWhenTheyWere) {
    MtrrTestPlatform p;
    MtrrUpdateContext context;
    BeginMtrrUpdate(&context);
    EndMtrrUpdate(&context);
    EXPECT_FALSE(p.platform.cpu.interruptsEnabled);
    EXPECT_EQ(p.CountKind(AccessKind::EnableInterrupts), 0u);
    // The closing half ends with an explicit disable when interrupts were off, so the last access
    // is DisableInterrupts and not the CR4 write.
    EXPECT_EQ(p.Accesses().back(), (CpuAccess{AccessKind::DisableInterrupts, 0, 0}));
}

} // namespace
} // namespace mtrrtest
