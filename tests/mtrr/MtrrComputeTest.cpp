// The block computation on range lists: no register is touched.
#include <gtest/gtest.h>

#include <vector>

#include "mtrr/MtrrCompute.h"

namespace {

// These tests drive the MTRR block computation with hand-written range lists and compare every
// resulting entry or block, order included. RangeList and BlockList hold the arrays and counts
// that the computation works on in place, and hand them back as vectors that can be compared and
// printed. The tests climb from counting aligned blocks, through retyping a range and testing
// cover by stronger types, to planning the blocks for a range and appending single ones. Expected
// values are literals worked out by hand, so a change in tie-breaking or block order fails here
// even if the resulting memory types stay the same.
constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t Space36 = uint64_t(1) << 36;
// Half the 36-bit space, used as the alignment of address 0, which has no lowest set bit to give
// one. It is also the largest block, so the whole space takes two.
constexpr uint64_t Zero36 = uint64_t(1) << 35;
constexpr uint32_t UC = 0, WT = 4, WP = 5, WB = 6;

// Stands in for TypedRange in the expectations, because EXPECT_EQ on vectors needs equality, and a
// readable failure needs the stream operator.
struct Range {
    uint64_t base, length;
    uint32_t type;
    bool operator==(const Range&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Range& r) {
    // std::hex stays set on the stream, so std::dec must come before the type; it also leaves the
    // stream decimal for whatever gtest prints next.
    return os << std::hex << "[0x" << r.base << ", +0x" << r.length << ") type " << std::dec
              << r.type;
}
struct Block {
    uint64_t base, length, type;
    bool operator==(const Block&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Block& b) {
    return os << std::hex << "[0x" << b.base << ", +0x" << b.length << ") type " << std::dec
              << b.type;
}

// A range list with room to spare beyond the entries a test fills in.
struct RangeList {
    // The tests pass smaller capacities than this to the functions, so a full list can be provoked
    // while the array itself still has room. The constructor does not check, so a test may give at
    // most 66 ranges.
    TypedRange entries[66] = {};
    uint32_t count = 0;
    explicit RangeList(std::vector<Range> ranges) {
        for (const Range& r : ranges) {
            entries[count++] = {r.base, r.length, r.type};
        }
    }
    // Copies only the first count entries, so leftovers behind a list that has shrunk do not enter
    // the comparison.
    std::vector<Range> Ranges() const {
        std::vector<Range> out;
        for (uint32_t i = 0; i < count; ++i) {
            out.push_back({entries[i].Base, entries[i].Length, entries[i].Type});
        }
        return out;
    }
};
struct BlockList {
    MtrrBlock blocks[32] = {};
    // Passed by address as both input and output. It is not reset between calls, so a second
    // AppendBlock on the same object sees the blocks of the first.
    uint32_t count = 0;
    // PlanRangeBlocks into this list with room for `capacity` blocks, width 36.
    EFI_STATUS Plan(const RangeList& list, uint32_t capacity, uint64_t base, uint64_t length,
                    uint32_t type) {
        return PlanRangeBlocks(list.entries, list.count, blocks, capacity, &count, base, length,
                               type, Zero36);
    }
    std::vector<Block> Blocks() const {
        std::vector<Block> out;
        for (uint32_t i = 0; i < count; ++i) {
            // A non-fatal check inside a const helper: an inactive block is reported, and the
            // comparison of the list still runs.
            EXPECT_EQ(blocks[i].Active, 1);
            out.push_back({blocks[i].Base, blocks[i].Length, blocks[i].Type});
        }
        return out;
    }
};

TEST(AdditiveBlockCount, CountsRisingThenFallingBlocks) {
    // From 0x1000 the alignment allows only 0x1000 bytes, then 0x2000 bytes at 0x2000 complete the
    // range: two blocks.
    EXPECT_EQ(AdditiveBlockCount(0x1000, 0x3000, Zero36), 2u);
    EXPECT_EQ(AdditiveBlockCount(0, Space36, Zero36), 2u);
    // Only falling sizes: 1 GiB, then 512, 256, 128, 64, 32 and 16 MiB, seven blocks in all.
    EXPECT_EQ(AdditiveBlockCount(0, 0x7F000000, Zero36), 7u);
    // Rising from 1 MiB, ten blocks of 1 MiB to 512 MiB reach 1 GiB; six falling ones of 512 to 16
    // MiB reach 0x7F000000.
    EXPECT_EQ(AdditiveBlockCount(0x100000, 0x7EF00000, Zero36), 16u);
    EXPECT_EQ(AdditiveBlockCount(0x1000, 0x1000, Zero36), 1u);
}

// One call of SetTypeInRangeList. For a refused request, after repeats before, so the case also
// proves that the list was left alone.
struct SetTypeCase {
    const char* name;
    std::vector<Range> before;
    uint32_t capacity;
    Range request;
    EFI_STATUS status;
    std::vector<Range> after;
};

class SetTypeInRangeListTest : public testing::TestWithParam<SetTypeCase> {};

TEST_P(SetTypeInRangeListTest, GivesTheRangeItsType) {
    const SetTypeCase& c = GetParam();
    RangeList list(c.before);
    // The capacity comes from the case, not from the array size, which lets one map be tried with
    // two entries (refused) and with three (split).
    EXPECT_EQ(SetTypeInRangeList(list.entries, c.capacity, &list.count, c.request.base,
                                 c.request.length, c.request.type),
              c.status);
    EXPECT_EQ(list.Ranges(), c.after);
}

// Length of the entry from 2 GiB to the end of the space, for the case where three entries merge
// into one.
const uint64_t Rest = Space36 - 0x80000000;
// Merging takes in whole neighbours only: retyping [0x5000, 0xF000) to WB leaves the cut-off head
// [0, 0x5000) as its own WB entry. Retyping [GiB / 2, 5 * GiB / 2) cuts two entries and swallows
// the two between them, and the tail stays WT, the type of the entry it was cut from. In the
// wrapping case MiB + ~0 comes out as MiB - 1, below the base.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetTypeInRangeListTest,
    testing::Values(SetTypeCase{"SplitNeedsThreeEntries",
                                {{0, Space36, UC}},
                                2,
                                {GiB, GiB, WB},
                                EFI_OUT_OF_RESOURCES,
                                {{0, Space36, UC}}},
                    SetTypeCase{"Split",
                                {{0, Space36, UC}},
                                3,
                                {GiB, GiB, WB},
                                EFI_SUCCESS,
                                {{0, GiB, UC}, {GiB, GiB, WB}, {2 * GiB, Space36 - 2 * GiB, UC}}},
                    SetTypeCase{"MergesWholeNeighbours",
                                {{0, GiB, WB}, {GiB, GiB, UC}, {2 * GiB, Rest, WB}},
                                3,
                                {GiB, GiB, WB},
                                EFI_SUCCESS,
                                {{0, Space36, WB}}},
                    SetTypeCase{
                        "HeadPieceOfSameTypeStaysApart",
                        {{0, 0xA000, WB}, {0xA000, Space36 - 0xA000, UC}},
                        4,
                        {0x5000, 0xA000, WB},
                        EFI_SUCCESS,
                        {{0, 0x5000, WB}, {0x5000, 0xA000, WB}, {0xF000, Space36 - 0xF000, UC}}},
                    SetTypeCase{"TailPieceKeepsTheTypeItWasCutFrom",
                                {{0, GiB, WB},
                                 {GiB, GiB / 2, UC},
                                 {3 * GiB / 2, GiB / 2, WB},
                                 {2 * GiB, GiB, WT},
                                 {3 * GiB, Space36 - 3 * GiB, UC}},
                                5,
                                {GiB / 2, 2 * GiB, WP},
                                EFI_SUCCESS,
                                {{0, GiB / 2, WB},
                                 {GiB / 2, 2 * GiB, WP},
                                 {5 * GiB / 2, GiB / 2, WT},
                                 {3 * GiB, Space36 - 3 * GiB, UC}}},
                    SetTypeCase{"SameTypeInsideOneEntryChangesNothing",
                                {{0, GiB, WB}, {GiB, Space36 - GiB, UC}},
                                2,
                                {MiB, MiB, WB},
                                EFI_SUCCESS,
                                {{0, GiB, WB}, {GiB, Space36 - GiB, UC}}},
                    // A range the list does not cover is refused before the list is touched.
                    SetTypeCase{"BeyondTheCoverage",
                                {{0, Space36, UC}},
                                8,
                                {Space36 - MiB, 2 * MiB, WB},
                                EFI_INVALID_PARAMETER,
                                {{0, Space36, UC}}},
                    SetTypeCase{"EmptyRange",
                                {{0, Space36, UC}},
                                8,
                                {MiB, 0, WB},
                                EFI_INVALID_PARAMETER,
                                {{0, Space36, UC}}},
                    SetTypeCase{"WrapsAround",
                                {{0, Space36, UC}},
                                8,
                                {MiB, ~uint64_t(0), WB},
                                EFI_INVALID_PARAMETER,
                                {{0, Space36, UC}}}),
    [](const testing::TestParamInfo<SetTypeCase>& info) { return info.param.name; });

TEST(CoveredByStrongerTypes, NeedsEveryPartStronger) {
    RangeList list(
        {{0, MiB, UC}, {MiB, MiB, WT}, {2 * MiB, MiB, WB}, {3 * MiB, Space36 - 3 * MiB, UC}});
    EXPECT_TRUE(CoveredByStrongerTypes(list.entries, list.count, WB, 0, 2 * MiB));
    // The second MiB is WT itself, and an equal type does not count as stronger.
    EXPECT_FALSE(CoveredByStrongerTypes(list.entries, list.count, WT, 0, 2 * MiB));
    // UC is the exception to that: UC over UC is accepted.
    EXPECT_TRUE(CoveredByStrongerTypes(list.entries, list.count, UC, 0, MiB));
    EXPECT_FALSE(CoveredByStrongerTypes(list.entries, list.count, WB, MiB, 2 * MiB));
    // The first MiB is UC, but the second lies past the end of the list, and an uncovered part
    // makes the answer false.
    EXPECT_FALSE(CoveredByStrongerTypes(list.entries, list.count, WB, Space36 - MiB, 2 * MiB));
}

TEST(PlanRangeBlocks, WidensBothWaysOverUncacheableNeighbours) {
    // Without widening, the WB range takes 16 blocks, more than the capacity of 7. Stretched to
    // [0, 2 GiB) it takes one, plus a UC block over each end, since UC wins where blocks overlap.
    RangeList list({{0, MiB, UC}, {MiB, 0x7EF00000, WB}, {0x7F000000, Space36 - 0x7F000000, UC}});
    BlockList out;
    ASSERT_EQ(out.Plan(list, 7, MiB, 0x7EF00000, WB), EFI_SUCCESS);
    EXPECT_EQ(out.Blocks(),
              (std::vector<Block>{{0, MiB, UC}, {0x7F000000, 16 * MiB, UC}, {0, 2 * GiB, WB}}));
}

TEST(PlanRangeBlocks, TieGoesToTheWiderChoiceAndCapacityIsCheckedFirst) {
    // WB from 0x73000000 takes 16 + 64 + 128 MiB, three blocks. Widened down to 0x70000000 it is
    // one block of 256 MiB plus 16 and 32 MiB of UC, also three, and the wider choice is expected.
    RangeList list({{0, MiB, UC},
                    {MiB, 0x6FF00000, WB},
                    {0x70000000, 0x3000000, UC},
                    {0x73000000, 0xD000000, WB},
                    {0x80000000, Space36 - 0x80000000, UC}});
    BlockList out;
    ASSERT_EQ(out.Plan(list, 7, 0x73000000, 0xD000000, WB), EFI_SUCCESS);
    EXPECT_EQ(out.Blocks(), (std::vector<Block>{{0x72000000, 16 * MiB, UC},
                                                {0x70000000, 32 * MiB, UC},
                                                {0x70000000, 256 * MiB, WB}}));

    BlockList small;
    EXPECT_EQ(small.Plan(list, 2, 0x73000000, 0xD000000, WB), EFI_OUT_OF_RESOURCES);
    // Both choices need three blocks, so room for two is refused before anything is appended.
    EXPECT_EQ(small.count, 0u);

    // The mirror image: widening to the right ties with no widening, and wins.
    RangeList right({{0, MiB, UC},
                     {MiB, 0x70000000 - MiB, WP},
                     {0x70000000, 0xD000000, WB},
                     {0x7D000000, Space36 - 0x7D000000, UC}});
    // Three blocks either way again: 128 + 64 + 16 MiB, or 256 MiB with 16 and 32 MiB of UC laid
    // over its right end.
    BlockList wide;
    ASSERT_EQ(wide.Plan(right, 7, 0x70000000, 0xD000000, WB), EFI_SUCCESS);
    EXPECT_EQ(wide.Blocks(), (std::vector<Block>{{0x7D000000, 16 * MiB, UC},
                                                 {0x7E000000, 32 * MiB, UC},
                                                 {0x70000000, 256 * MiB, WB}}));
}

// A left piece that spans a UC and a WT entry is counted as one block but appends two (the WT
// part widens over the UC one); with room only for the count, the plan must fail instead of
// reporting success with the WB block missing.
TEST(PlanRangeBlocks, ReportsAPieceThatNeedsMoreBlocksThanCounted) {
    // The WB range alone takes 0x4000 + 0x8000, two blocks. Widened to 0 it counts as one plus one
    // for the left piece, so the tie picks widening, which then really needs three.
    RangeList list({{0, 0x2000, UC},
                    {0x2000, 0x2000, WT},
                    {0x4000, 0xC000, WB},
                    {0x10000, Space36 - 0x10000, UC}});
    BlockList roomy;
    ASSERT_EQ(roomy.Plan(list, 8, 0x4000, 0xC000, WB), EFI_SUCCESS);
    ASSERT_EQ(roomy.Blocks(),
              (std::vector<Block>{{0, 0x2000, UC}, {0, 0x4000, WT}, {0, 0x10000, WB}}));
    BlockList tight;
    EXPECT_EQ(tight.Plan(list, 2, 0x4000, 0xC000, WB), EFI_OUT_OF_RESOURCES);

    // The same map 0x10000 higher: now a rising block, not the final cover, finds no room.
    RangeList higher({{0, 0x10000, WP},
                      {0x10000, 0x2000, UC},
                      {0x12000, 0x2000, WT},
                      {0x14000, 0xC000, WB},
                      {0x20000, Space36 - 0x20000, UC}});
    BlockList fits;
    ASSERT_EQ(fits.Plan(higher, 8, 0x14000, 0xC000, WB), EFI_SUCCESS);
    EXPECT_EQ(fits.count, 3u);
    BlockList short2;
    EXPECT_EQ(short2.Plan(higher, 2, 0x14000, 0xC000, WB), EFI_OUT_OF_RESOURCES);
}

TEST(AppendBlock, SameExtentIsNotAddedAgainWhateverItsType) {
    BlockList out;
    // No range list is needed when the caller names the type.
    ASSERT_EQ(AppendBlock(nullptr, 0, out.blocks, 4, &out.count, GiB, GiB, WB, Zero36),
              EFI_SUCCESS);
    EXPECT_EQ(AppendBlock(nullptr, 0, out.blocks, 4, &out.count, GiB, GiB, UC, Zero36),
              EFI_SUCCESS);
    // The first type stays: the later UC request reports success but does not replace WB.
    EXPECT_EQ(out.Blocks(), (std::vector<Block>{{GiB, GiB, WB}}));
}

TEST(AppendBlock, FullListAndPieceOutsideTheList) {
    BlockList out;
    ASSERT_EQ(AppendBlock(nullptr, 0, out.blocks, 1, &out.count, 0, MiB, UC, Zero36), EFI_SUCCESS);
    EXPECT_EQ(AppendBlock(nullptr, 0, out.blocks, 1, &out.count, MiB, MiB, UC, Zero36),
              EFI_OUT_OF_RESOURCES);
    // The piece [1 MiB, 3 MiB) runs past the list's end at 2 MiB, so its type cannot be read from
    // the ranges. The capacity is now 8, so the error cannot come from a full block list.
    RangeList list({{0, 2 * MiB, UC}});
    EXPECT_EQ(AppendBlock(list.entries, list.count, out.blocks, 8, &out.count, MiB, 2 * MiB,
                          MtrrTypeFromRanges, Zero36),
              EFI_DEVICE_ERROR);
    // With an empty list there is no entry to take the type from, and the same error is expected.
    EXPECT_EQ(
        AppendBlock(nullptr, 0, out.blocks, 8, &out.count, MiB, MiB, MtrrTypeFromRanges, Zero36),
        EFI_DEVICE_ERROR);
}

} // namespace
