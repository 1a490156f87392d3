// Setting the memory type of a range: the MSR accesses the processor sees, and the memory
// types it ends up giving.
#include <gtest/gtest.h>

#include "MtrrTestPlatform.h"
#include "mtrr/MtrrPlan.h"
#include "mtrr/MtrrSetRangeType.h"

namespace mtrrtest {
namespace {

using sim::AccessKind;

// Width 36, 8 slots (6 usable), default UC, slot 0 holding [0, 2 GiB) WB.
class SetRangeType : public testing::Test {
  protected:
    SetRangeType() { p.SetSlot(0, 0, 2 * GiB, WB); }
    // Fails a test whose own checks passed if the simulated processor recorded a fault. Reset
    // installs a new MTRR unit, so only faults after the last Reset count.
    void TearDown() override { EXPECT_TRUE(p.mtrr().faults.empty()) << p.Faults(); }

    // Drops the writes to 0x2FF that open and close the bracket. Fixed-range writes stay in the
    // list, which FixedRangeMsrsAreWrittenInTableOrder relies on.
    std::vector<CpuAccess> VariableWrites() const {
        std::vector<CpuAccess> out;
        for (const CpuAccess& a : p.MsrWrites()) {
            if (a.address != 0x2FF) {
                out.push_back(a);
            }
        }
        return out;
    }
    // Covers the whole trace since it was last cleared. The control register count shows that
    // caching was not switched off either.
    void ExpectNothingWritten() const {
        EXPECT_TRUE(p.MsrWrites().empty());
        EXPECT_EQ(p.CountKind(AccessKind::CrWrite), 0u);
    }

    MtrrTestPlatform p;
};

TEST_F(SetRangeType, ArgumentsRefusedBeforeAnyMsrAccess) {
    struct Case {
        uint64_t base, length;
        uint32_t type;
        EFI_STATUS status;
    };
    // The first case has a misaligned base as well as length 0, so the zero length decides before
    // alignment does. 0x106 checks that the type is compared whole: its low byte alone would be 6,
    // WB. In the last case the end is 0x1000001000, one page past the 36-bit limit.
    for (const Case& c : {
             Case{0x7F000800, 0, UC, EFI_INVALID_PARAMETER},
             Case{0x7F000000, MiB, 2, EFI_INVALID_PARAMETER},
             Case{0x7F000000, MiB, 3, EFI_INVALID_PARAMETER},
             Case{0x7F000000, MiB, 7, EFI_INVALID_PARAMETER},
             Case{0x7F000000, MiB, 0x106, EFI_INVALID_PARAMETER},
             Case{0x7F000800, MiB, UC, EFI_UNSUPPORTED},
             Case{0x7F000000, 0x800, UC, EFI_UNSUPPORTED},
             Case{uint64_t(1) << 36, MiB, UC, EFI_UNSUPPORTED},
             Case{0x7F000000, uint64_t(1) << 36, UC, EFI_UNSUPPORTED},
             // Base and length each inside the space, the end beyond it.
             Case{(uint64_t(1) << 36) - 0x1000, 0x2000, UC, EFI_UNSUPPORTED},
         }) {
        p.platform.trace.Clear();
        EXPECT_EQ(MtrrSetRangeType(c.base, c.length, MtrrMemoryType(c.type)), c.status)
            << std::hex << c.base << " " << c.length << " " << c.type;
        EXPECT_TRUE(p.MsrAccesses().empty());
        EXPECT_EQ(p.CountKind(AccessKind::CrWrite), 0u);
    }
}

TEST_F(SetRangeType, UncacheableHoleGoesIntoTheNextSlotOnly) {
    ASSERT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_SUCCESS);
    // 0xC00 is MTRRs enabled (0x800) with fixed ranges enabled (0x400); 0x108 is 8 slots with
    // fixed ranges present. The slots are read up to the two highest, since a block there still
    // shapes the map.
    std::vector<CpuAccess> expected = {MsrRead(0x2FF, 0xC00), MsrRead(0xFE, 0x108)};
    for (uint32_t msr = 0x200; msr < 0x210; ++msr) {
        expected.push_back(MsrRead(msr, msr == 0x200 ? 0x6 : msr == 0x201 ? 0xF80000800 : 0));
    }
    // Only bit 0x800 of 0x2FF goes off for the bracket, so 0xC00 becomes 0x400 until the last
    // write. Base and mask of slot 1 are written in between, so a half-written slot does not take
    // effect. UC wins over WB, so slot 0 can stay as it is.
    expected.insert(expected.end(),
                    {MsrRead(0xFE, 0x108), MsrRead(0x2FF, 0xC00), MsrWrite(0x2FF, 0x400),
                     MsrWrite(0x202, 0x7F000000), MsrWrite(0x203, 0xFFF000800),
                     MsrRead(0x2FF, 0x400), MsrWrite(0x2FF, 0xC00)});
    EXPECT_EQ(p.MsrAccesses(), expected);
    EXPECT_EQ(p.mtrr().EffectiveType(0x7F000000 - 0x1000), WB);
    EXPECT_EQ(p.mtrr().EffectiveType(0x7F000000), UC);
    EXPECT_EQ(p.mtrr().EffectiveType(0x80000000 - 0x1000), UC);
    EXPECT_EQ(p.platform.cpu.cr0 & 0x60000000, 0u);

    // The second time every block is in place: nothing is written, no bracket.
    p.platform.trace.Clear();
    EXPECT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_SUCCESS);
    ExpectNothingWritten();
    EXPECT_EQ(p.CountKind(AccessKind::Wbinvd), 0u);
}

// K starts at U = 6: a block in slot 6 or 7 moves down into the first free slot.
TEST_F(SetRangeType, BlocksInTheTwoHighestSlotsMoveDown) {
    for (uint32_t high : {7u, 6u}) {
        p.SetSlotRaw(0, 0, 0);
        p.SetSlot(high, 0, 2 * GiB, WB);
        p.platform.trace.Clear();
        ASSERT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_SUCCESS);
        // The new UC block takes slot 0 and the WB block follows in slot 1. The high slot is
        // emptied last; the MTRRs are disabled meanwhile, so holding the block twice has no
        // effect.
        EXPECT_EQ(
            VariableWrites(),
            (std::vector<CpuAccess>{MsrWrite(0x200, 0x7F000000), MsrWrite(0x201, 0xFFF000800),
                                    MsrWrite(0x202, 0x6), MsrWrite(0x203, 0xF80000800),
                                    MsrWrite(0x200 + 2 * high, 0), MsrWrite(0x201 + 2 * high, 0)}))
            << "block in slot " << high;
        p.SetSlotRaw(1, 0, 0);
        p.SetSlotRaw(0, 0x6, 0xF80000800);
    }
}

// Several slots holding one block: one keeps it, the others are emptied and reused, so no
// block is left in the two highest slots.
TEST_F(SetRangeType, DuplicateSlotsAreEmptied) {
    // Slots 0 to 5 now hold the same block, so no usable slot is free until duplicates are given
    // up. Slot 0 keeps the block, slot 1 takes the hole, and slots 2 to 5 are zeroed.
    for (uint32_t n = 1; n < 6; ++n) {
        p.SetSlot(n, 0, 2 * GiB, WB);
    }
    ASSERT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_SUCCESS);
    std::vector<CpuAccess> expected = {MsrWrite(0x202, 0x7F000000), MsrWrite(0x203, 0xFFF000800)};
    for (uint32_t msr = 0x204; msr < 0x20C; ++msr) {
        expected.push_back(MsrWrite(msr, 0));
    }
    EXPECT_EQ(VariableWrites(), expected);
    for (uint32_t n = 2; n < 8; ++n) {
        EXPECT_EQ(p.mtrr().SlotMask(n), 0u) << n;
    }
}

TEST_F(SetRangeType, FixedRangeBytesChangeAndNothingElseIsRead) {
    struct Case {
        uint64_t base, length;
        uint32_t msr;
        uint64_t before, after; // after == before: nothing written
    };
    const uint64_t wb8 = 0x0606060606060606;
    // Each byte of a fixed-range MSR covers one unit, byte 0 the lowest: 64 KiB for 0x250, 16 KiB
    // for 0x259, 4 KiB for 0x268. So 0xC1000 with length 0x2000 changes bytes 1 and 2 of 0x268.
    for (const Case& c : {
             Case{0xC0000, 0x8000, 0x268, wb8, 0},
             Case{0xC0000, 0x8000, 0x268, 0, 0},
             Case{0xC1000, 0x2000, 0x268, wb8, 0x0606060606000006},
             Case{0x20000, 0x20000, 0x250, wb8, 0x0606060600000606},
             Case{0xA0000, 0x20000, 0x259, wb8, 0},
         }) {
        p.mtrr().Poke(c.msr, c.before);
        p.platform.trace.Clear();
        ASSERT_EQ(MtrrSetRangeType(c.base, c.length, MtrrUncacheable), EFI_SUCCESS);
        // The fixed-range MSR is read and compared first, so an unchanged value costs one read and
        // no bracket. 0xFE and the variable slots are left alone in either case.
        std::vector<CpuAccess> expected = {MsrRead(c.msr, c.before)};
        if (c.after != c.before) {
            expected.insert(expected.end(), {MsrRead(0x2FF, 0xC00), MsrWrite(0x2FF, 0x400),
                                             MsrWrite(c.msr, c.after), MsrRead(0x2FF, 0x400),
                                             MsrWrite(0x2FF, 0xC00)});
        }
        EXPECT_EQ(p.MsrAccesses(), expected) << std::hex << c.base;
    }
}

TEST_F(SetRangeType, FixedRangeUnitsMustBeWhole) {
    // The units are 16 KiB at 0x80000 and 0xA0000 and 64 KiB at 0x10000. 0x81000 has a whole
    // unit's length but starts inside one; 0xA0000 with 0x6000 covers one and a half, and the
    // whole one is not written either.
    for (auto [base, length] : {std::pair<uint64_t, uint64_t>{0x80000, 0x1000},
                                {0x81000, 0x4000},
                                {0x10000, 0x8000},
                                {0xA0000, 0x6000}}) {
        p.platform.trace.Clear();
        EXPECT_EQ(MtrrSetRangeType(base, length, MtrrUncacheable), EFI_UNSUPPORTED)
            << std::hex << base << " " << length;
        ExpectNothingWritten();
    }
}

TEST_F(SetRangeType, RangeAcrossOneMiBIsSplit) {
    p.mtrr().Poke(0x26F, 0x0606060606060606);
    ASSERT_EQ(MtrrSetRangeType(0xF8000, 0x10000, MtrrUncacheable), EFI_SUCCESS);
    EXPECT_EQ(p.mtrr().Read(0x26F), 0u);
    for (uint64_t a = 0xF8000; a < 0x108000; a += 0x1000) {
        EXPECT_EQ(p.mtrr().EffectiveType(a), int(UC)) << std::hex << a;
    }
    EXPECT_EQ(p.mtrr().EffectiveType(0x108000), int(WB));
    EXPECT_EQ(p.mtrr().EffectiveType(2 * GiB - 0x1000), int(WB));
    EXPECT_EQ(p.mtrr().EffectiveType(2 * GiB), int(UC));
}

TEST_F(SetRangeType, TooManyBlocksLeaveEverythingAsItWas) {
    // WB with five 16 MiB holes: six blocks in six usable slots; a sixth hole needs seven.
    for (uint32_t n = 1; n <= 5; ++n) {
        p.SetSlot(n, n * 256 * MiB, 16 * MiB, UC);
    }
    EXPECT_EQ(MtrrSetRangeType(6 * 256 * MiB, 16 * MiB, MtrrUncacheable), EFI_OUT_OF_RESOURCES);
    ExpectNothingWritten();
}

// The greedy plan has room for one block more than the usable slots; a map that needs it is
// refused rather than written into one of the two highest slots. The exact plan fits the map
// into the six: WB over [0, 256 MiB) with the four 16 MiB holes and the last 32 MiB UC.
TEST_F(SetRangeType, OneBlockMoreThanTheUsableSlotsIsRefused) {
    for (uint32_t k = 0; k < 3; ++k) {
        // The first pass replaces the fixture's slot 0. WB is then [16, 64), [80, 128) and [144,
        // 192) MiB, and the request adds [208, 224).
        p.SetSlot(2 * k, k * 64 * MiB, 64 * MiB, WB);
        p.SetSlot(2 * k + 1, k * 64 * MiB, 16 * MiB, UC);
    }
    p.platform.trace.Clear();
    if constexpr (MtrrBuildPlanner == MtrrPlanner::Exact) {
        ASSERT_EQ(MtrrSetRangeType(208 * MiB, 16 * MiB, MtrrWriteBack), EFI_SUCCESS);
        uint32_t valid = 0;
        for (uint32_t n = 0; n < 8; ++n) {
            valid += (p.mtrr().SlotMask(n) & 0x800) != 0 ? 1 : 0;
        }
        EXPECT_EQ(valid, 6u);
        for (uint64_t mib : {0, 16, 64, 80, 128, 144, 192, 208, 224, 255, 256}) {
            const bool wb = (mib >= 16 && mib < 64) || (mib >= 80 && mib < 128) ||
                            (mib >= 144 && mib < 192) || (mib >= 208 && mib < 224);
            // Address 0 belongs to the fixed ranges, whatever the slots say, so the first hole is
            // probed at 1 MiB instead.
            EXPECT_EQ(p.mtrr().EffectiveType(mib * MiB + (mib == 0 ? MiB : 0)), int(wb ? WB : UC))
                << mib;
        }
    } else {
        EXPECT_EQ(MtrrSetRangeType(208 * MiB, 16 * MiB, MtrrWriteBack), EFI_OUT_OF_RESOURCES);
        ExpectNothingWritten();
    }
    EXPECT_EQ(p.mtrr().SlotMask(6), 0u);
    EXPECT_EQ(p.mtrr().SlotMask(7), 0u);
}

// Pieces beside pieces: this map needs the plan nested nine deep; the greedy search plans it
// with 16 blocks, the exact one with no more.
TEST_F(SetRangeType, DeeplyNestedPlanSucceeds) {
    // Twenty slots leave 18 usable. Reset also empties the fixture's slot 0 and makes the default
    // UC, so the default has to be set after it.
    p.Reset(36, 20);
    p.SetDefaultType(WB);
    p.SetSlot(0, 0, 256 * MiB, UC);
    p.SetSlot(1, 8 * GiB, 8 * GiB, UC);
    ASSERT_EQ(MtrrSetRangeType(0x2AC000, 0x20FD54000, MtrrUncacheable), EFI_SUCCESS);
    uint32_t valid = 0;
    for (uint32_t n = 0; n < 20; ++n) {
        valid += (p.mtrr().SlotMask(n) & 0x800) != 0 ? 1 : 0;
    }
    if constexpr (MtrrBuildPlanner == MtrrPlanner::Greedy) {
        EXPECT_EQ(valid, 16u);
    } else {
        EXPECT_LE(valid, 16u);
    }
    // The request starts inside slot 0's block and ends at 0x2AC000 + 0x20FD54000 = 0x210000000,
    // which is 8 GiB + 256 MiB, inside slot 1's block. The UC ranges therefore join, and the type
    // changes only at 16 GiB.
    for (uint64_t a : std::vector<uint64_t>{MiB, 0x2AB000, 0x2AC000, 4 * GiB,
                                            0x20FD54000 + 0x2AC000 - 0x1000, 0x20FD54000 + 0x2AC000,
                                            16 * GiB - 0x1000, 16 * GiB, 64 * GiB - 0x1000}) {
        const bool uc = a < 16 * GiB;
        EXPECT_EQ(p.mtrr().EffectiveType(a), int(uc ? UC : WB)) << std::hex << a;
    }
}

TEST_F(SetRangeType, FixedRangeMsrsAreWrittenInTableOrder) {
    p.mtrr().Poke(0x268, 0x0606060606060606);
    p.mtrr().Poke(0x269, 0x0606060606060606);
    ASSERT_EQ(MtrrSetRangeType(0xC0000, 0x10000, MtrrUncacheable), EFI_SUCCESS);
    EXPECT_EQ(VariableWrites(), (std::vector<CpuAccess>{MsrWrite(0x268, 0), MsrWrite(0x269, 0)}));
}

TEST_F(SetRangeType, NoUsableSlotsAndNothingToDo) {
    // Both slots are among the two highest, so none is usable. UC over the UC default needs no
    // block and succeeds. WB from 0 needs one and is refused as a whole: the fixed ranges below 1
    // MiB stay unwritten too.
    p.Reset(36, 2);
    EXPECT_EQ(MtrrSetRangeType(2 * GiB, 256 * MiB, MtrrUncacheable), EFI_SUCCESS);
    ExpectNothingWritten();
    EXPECT_EQ(MtrrSetRangeType(0, 256 * MiB, MtrrWriteBack), EFI_OUT_OF_RESOURCES);
    ExpectNothingWritten();
}

TEST_F(SetRangeType, StateAMemoryMapCannotExpressIsRefused) {
    struct Case {
        const char* what;
        uint32_t slot;
        uint64_t baseMsr, maskMsr, defaultMsr;
    };
    // 0xF7F000800 lacks bit 31 between set bits. 0xFFE000800 is a 32 MiB mask, while 0x81000000 is
    // a multiple of 16 MiB but not of 32. None of these slots matches an address in the requested
    // range, yet the call is refused, so slots outside the range count as well.
    for (const Case& c : {
             Case{"mask with a hole", 2, 0x80000000, 0xF7F000800, 0xC00},
             Case{"base not a multiple of the length", 2, 0x81000000, 0xFFE000800, 0xC00},
             Case{"type 2 in a slot", 2, 0x80000002, 0xFFF000800, 0xC00},
             Case{"default type 7", 2, 0, 0, 0xC07},
         }) {
        // Each pass overwrites both slot 2 and the default, so a case holds only its own defect;
        // the last one has slot 2 empty.
        p.SetSlotRaw(c.slot, c.baseMsr, c.maskMsr);
        p.mtrr().Poke(0x2FF, c.defaultMsr);
        p.platform.trace.Clear();
        EXPECT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_DEVICE_ERROR)
            << c.what;
        ExpectNothingWritten();
        // Below 1 MiB only the fixed ranges are involved.
        EXPECT_EQ(MtrrSetRangeType(0xC0000, 0x1000, MtrrUncacheable), EFI_SUCCESS) << c.what;
    }
}

// A processor with 40 slots: the first 32 are used, 30 of them filled; above slot 31 only the
// mask MSRs are read, and a valid block there, which the call could neither take into the map
// nor empty, is refused.
TEST_F(SetRangeType, OnlyTheFirst32Of40SlotsAreUsed) {
    p.Reset(36, 40);
    p.SetSlot(31, 0, 2 * GiB, WB);
    p.SetSlot(35, 0, 2 * GiB, WB);
    p.platform.trace.Clear();
    EXPECT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_UNSUPPORTED);
    ExpectNothingWritten();
    std::vector<uint64_t> above;
    for (const CpuAccess& a : p.MsrAccesses()) {
        if (a.address >= 0x240 && a.address < 0x250) {
            above.push_back(a.address);
        }
    }
    // These are the mask MSRs of slots 32 to 35: the scan ends at the first valid one and does not
    // reach slots 36 to 39.
    EXPECT_EQ(above, (std::vector<uint64_t>{0x241, 0x243, 0x245, 0x247}));

    p.SetSlotRaw(35, 0, 0);
    p.platform.trace.Clear();
    ASSERT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_SUCCESS);
    for (const CpuAccess& a : p.MsrAccesses()) {
        EXPECT_FALSE(a.address >= 0x240 && a.address < 0x250 &&
                     (a.kind != AccessKind::MsrRead || (a.address & 1) == 0))
            << a;
    }
    // Slot 31 (MSRs 0x23E and 0x23F) is one of the two highest of the 32 in use, so its block
    // moves to slot 1.
    EXPECT_EQ(VariableWrites(),
              (std::vector<CpuAccess>{MsrWrite(0x200, 0x7F000000), MsrWrite(0x201, 0xFFF000800),
                                      MsrWrite(0x202, 0x6), MsrWrite(0x203, 0xF80000800),
                                      MsrWrite(0x23E, 0), MsrWrite(0x23F, 0)}));
}

TEST_F(SetRangeType, BracketRestoresInterruptsAndGlobalPages) {
    p.platform.cpu.interruptsEnabled = true;
    p.platform.cpu.cr4 = 0x80;
    // CD and NW are set before the call and expected clear after it: the bracket ends with caching
    // on instead of putting CR0 back, whereas CR4 (0x80 enables global pages) and the interrupt
    // flag return to what they were.
    p.platform.cpu.cr0 = 0x60000011;
    ASSERT_EQ(MtrrSetRangeType(0x7F000000, 16 * MiB, MtrrUncacheable), EFI_SUCCESS);
    EXPECT_TRUE(p.platform.cpu.interruptsEnabled);
    EXPECT_EQ(p.platform.cpu.cr4, 0x80u);
    EXPECT_EQ(p.platform.cpu.cr0, 0x00000011u);
    EXPECT_EQ(p.mtrr().Read(0x2FF), 0xC00u);
}

} // namespace
} // namespace mtrrtest
