// The exact planner against an exhaustive search written here: on small maps both find the
// same least number of blocks, the planner's blocks give every address its type, and the
// greedy planner never needs fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "MtrrTestPlatform.h"
#include "mtrr/MtrrExactPlan.h"
#include "mtrr/MtrrPlan.h"

namespace mtrrtest {
namespace {

constexpr int Undefined = -1;

struct Block {
    uint64_t base, length;
    uint32_t type;
};

// What the processor makes of the blocks at an address, written from its rules alone.
int TypeAt(const std::vector<Block>& blocks, uint32_t defaultType, uint64_t a) {
    bool any = false, uc = false, wt = false, wb = false, other = false;
    uint32_t first = 0;
    for (const Block& b : blocks) {
        if (a < b.base || a - b.base >= b.length) {
            continue;
        }
        if (!any) {
            first = b.type;
        }
        any = true;
        uc = uc || b.type == UC;
        wt = wt || b.type == WT;
        wb = wb || b.type == WB;
        other = other || b.type != first;
    }
    if (!any) {
        return int(defaultType);
    }
    if (uc) {
        return UC;
    }
    if (!other) {
        return int(first);
    }
    return wt && wb &&
                   std::all_of(blocks.begin(), blocks.end(),
                               [&](const Block& b) {
                                   return a < b.base || a - b.base >= b.length || b.type == WT ||
                                          b.type == WB;
                               })
               ? WT
               : Undefined;
}

// A small map: 2^n units of `unit` bytes from `origin`, the default type elsewhere.
struct SmallMap {
    uint32_t width;
    uint64_t origin, unit;
    uint32_t units;
    uint32_t defaultType;
    std::vector<uint32_t> types; // one per unit
    bool DontCare(uint32_t u) const { return origin + (u + 1) * unit <= OneMiBBytes(); }
    static uint64_t OneMiBBytes() { return 0x100000; }

    std::vector<TypedRange> Ranges() const {
        std::vector<TypedRange> out;
        auto push = [&](uint64_t base, uint64_t length, uint32_t type) {
            if (length == 0) {
                return;
            }
            if (!out.empty() && out.back().Type == type) {
                out.back().Length += length;
            } else {
                out.push_back({base, length, type});
            }
        };
        push(0, origin, defaultType);
        for (uint32_t u = 0; u < units; ++u) {
            push(origin + u * unit, unit, types[u]);
        }
        const uint64_t end = origin + units * unit;
        push(end, (uint64_t(1) << width) - end, defaultType);
        return out;
    }
    bool Holds(const std::vector<Block>& blocks) const {
        for (uint32_t u = 0; u < units; ++u) {
            if (!DontCare(u) && TypeAt(blocks, defaultType, origin + u * unit) != int(types[u])) {
                return false;
            }
        }
        return true;
    }
};

// The least number of blocks, by trying every set of at most k blocks for k = 0, 1, ...
// The blocks tried are the aligned blocks inside the window of units, each with any set of
// the types that the map has (and UC): a block of any other type decides no address and can
// go, and blocks reaching beyond the window can shrink to it without a loss. The search takes
// the blocks from the largest down, so each unit is checked once every block over it is known.
uint32_t OracleMinimum(const SmallMap& m, uint32_t limit) {
    std::vector<uint32_t> kinds = {UC};
    for (uint32_t u = 0; u < m.units; ++u) {
        if (!m.DontCare(u) && std::find(kinds.begin(), kinds.end(), m.types[u]) == kinds.end()) {
            kinds.push_back(m.types[u]);
        }
    }
    // The whole space is no block (at most half of it), a window inside it is. The blocks in
    // pre-order: every block comes after those that contain it.
    struct Node {
        uint32_t unit, size;
    };
    std::vector<Node> nodes;
    auto add = [&](auto& self, uint32_t u, uint32_t size) -> void {
        nodes.push_back({u, size});
        if (size > 1) {
            self(self, u, size / 2);
            self(self, u + size / 2, size / 2);
        }
    };
    if (m.origin == 0) {
        add(add, 0, m.units / 2);
        add(add, m.units / 2, m.units / 2);
    } else {
        add(add, 0, m.units);
    }
    std::vector<Block> chosen;
    auto search = [&](auto& self, size_t index, uint32_t left) -> bool {
        if (index == nodes.size()) {
            return true;
        }
        const Node& n = nodes[index];
        for (uint32_t set = 0; set < (1u << kinds.size()); ++set) {
            const uint32_t bits = uint32_t(__builtin_popcount(set));
            if (bits > left) {
                continue;
            }
            for (uint32_t k = 0; k < kinds.size(); ++k) {
                if (set & (1u << k)) {
                    chosen.push_back({m.origin + n.unit * m.unit, n.size * m.unit, kinds[k]});
                }
            }
            const bool ok = (n.size > 1 || m.DontCare(n.unit) ||
                             TypeAt(chosen, m.defaultType, m.origin + n.unit * m.unit) ==
                                 int(m.types[n.unit])) &&
                            self(self, index + 1, left - bits);
            chosen.resize(chosen.size() - bits);
            if (ok) {
                return true;
            }
        }
        return false;
    };
    for (uint32_t k = 0; k <= limit; ++k) {
        if (search(search, 0, k)) {
            return k;
        }
    }
    return limit + 1;
}

std::vector<Block> Plan(const SmallMap& m, bool exact, EFI_STATUS* status) {
    const std::vector<TypedRange> ranges = m.Ranges();
    MtrrBlock blocks[MaxMtrrSlots] = {};
    uint32_t count = 0;
    const uint64_t zero = uint64_t(1) << (m.width - 1);
    if (exact) {
        *status = PlanExactBlocks(ranges.data(), uint32_t(ranges.size()), m.defaultType, zero,
                                  blocks, MaxMtrrSlots, &count, nullptr);
    } else {
        // As MtrrSetRangeType has it: [0, 1 MiB) UC for the greedy widening, that block dropped.
        std::vector<TypedRange> list = ranges;
        list.resize(2 * MaxMtrrSlots + 2);
        uint32_t n = uint32_t(ranges.size());
        (void)SetTypeInRangeList(list.data(), uint32_t(list.size()), &n, 0, 0x100000, UC);
        *status =
            PlanGreedyBlocks(list.data(), n, m.defaultType, zero, blocks, MaxMtrrSlots, &count);
        if (count > 0 && blocks[0].Base == 0 && blocks[0].Length == 0x100000) {
            std::copy(blocks + 1, blocks + count, blocks);
            --count;
        }
    }
    std::vector<Block> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back({blocks[i].Base, blocks[i].Length, uint32_t(blocks[i].Type)});
    }
    return out;
}

SmallMap RandomMap(std::mt19937_64& gen, uint32_t n, bool atZero) {
    auto below = [&](uint64_t k) { return gen() % k; };
    SmallMap m;
    m.units = 1u << n;
    m.defaultType = below(3) == 0 ? WB : UC;
    if (atZero) {
        // Any default type: the search has every block but the whole space to try.
        if (below(3) == 0) {
            const uint32_t others[] = {WT, WC, WP};
            m.defaultType = others[below(3)];
        }
        // The whole space in units of 1 MiB: unit 0 is typed by the fixed ranges.
        m.width = 20 + n;
        m.origin = 0;
        m.unit = MiB;
    } else {
        // A window of 4 KiB units high in a 36-bit space.
        m.width = 36;
        m.unit = 4 * KiB << below(3);
        m.origin = (1 + below(8)) * (m.unit << n) * 64;
    }
    const uint32_t palettes[][3] = {{UC, WB, WB}, {UC, WB, WT}, {WB, WT, WC}, {UC, WP, WB}};
    const uint32_t* palette = palettes[below(4)];
    m.types.assign(m.units, m.defaultType);
    // A few runs laid over one another, so that the maps look like memory maps.
    for (uint64_t k = 1 + below(4); k > 0; --k) {
        const uint32_t first = uint32_t(below(m.units));
        const uint32_t length = 1 + uint32_t(below(m.units - first));
        const uint32_t type = palette[below(3)];
        std::fill(m.types.begin() + first, m.types.begin() + first + length, type);
    }
    return m;
}

TEST(ExactPlan, EqualsTheExhaustiveMinimumOnSmallMaps) {
    std::mt19937_64 gen(14);
    uint32_t maps = 0, greedyWorse = 0;
    for (uint32_t n : {2u, 3u, 4u}) {
        for (bool atZero : {true, false}) {
            for (int i = 0; i < (n == 4 ? 60 : 150); ++i) {
                const SmallMap m = RandomMap(gen, n, atZero);
                EFI_STATUS exactStatus = 0, greedyStatus = 0;
                const std::vector<Block> exact = Plan(m, true, &exactStatus);
                const std::vector<Block> greedy = Plan(m, false, &greedyStatus);
                ASSERT_EQ(exactStatus, EFI_SUCCESS);
                const uint32_t oracle = OracleMinimum(m, uint32_t(exact.size()));
                ASSERT_EQ(exact.size(), oracle) << "map " << maps;
                ASSERT_TRUE(m.Holds(exact)) << "map " << maps;
                // In address order, a block before the blocks inside it: the update drops a
                // first block of [0, 1 MiB) and fills the slots in this order.
                for (size_t i = 1; i < exact.size(); ++i) {
                    const Block& a = exact[i - 1];
                    const Block& b = exact[i];
                    ASSERT_TRUE(a.base < b.base || (a.base == b.base && a.length > b.length))
                        << "map " << maps << ", block " << i;
                }
                // Outside the window the default type stays.
                for (uint64_t a : {m.origin - m.unit, m.origin + m.units * m.unit}) {
                    if (a >= 0x100000 && a < (uint64_t(1) << m.width)) {
                        ASSERT_EQ(TypeAt(exact, m.defaultType, a), int(m.defaultType));
                    }
                }
                if (greedyStatus == EFI_SUCCESS) {
                    ASSERT_TRUE(m.Holds(greedy)) << "map " << maps;
                    ASSERT_LE(exact.size(), greedy.size()) << "map " << maps;
                    greedyWorse += greedy.size() > exact.size() ? 1 : 0;
                }
                ++maps;
            }
        }
    }
    // The maps are not all easy ones: on some the greedy search needs more blocks.
    EXPECT_GT(greedyWorse, 0u);
    std::printf("%u small maps, greedy worse on %u\n", maps, greedyWorse);
}

// Hand-made maps whose least number is known, and what makes each one hard.
TEST(ExactPlan, KnownMinimums) {
    struct Case {
        const char* what;
        uint32_t defaultType;
        std::vector<TypedRange> ranges; // width 36
        uint32_t blocks;
    };
    const uint64_t Space = uint64_t(1) << 36;
    const Case cases[] = {
        {"nothing to type", UC, {{0, Space, UC}}, 0},
        {"below 1 MiB only: the fixed ranges decide",
         UC,
         {{0, MiB, WB}, {MiB, Space - MiB, UC}},
         0},
        {"RAM up to 2 GiB but 1 MiB: one WB block, [0, 1 MiB) free",
         UC,
         {{0, MiB, UC}, {MiB, 2 * GiB - MiB, WB}, {2 * GiB, Space - 2 * GiB, UC}},
         1},
        {"a UC hole inside WB: the hole laid over",
         UC,
         {{0, GiB, WB},
          {GiB, 16 * MiB, UC},
          {GiB + 16 * MiB, GiB - 16 * MiB, WB},
          {2 * GiB, Space - 2 * GiB, UC}},
         2},
        {"WT over WB rather than cutting the WB range",
         UC,
         {{0, GiB, WB},
          {GiB, 64 * MiB, WT},
          {GiB + 64 * MiB, GiB - 64 * MiB, WB},
          {2 * GiB, Space - 2 * GiB, UC}},
         2},
        {"WC inside WB must be cut out: no overlap of the two",
         UC,
         {{0, GiB, WB}, {GiB, GiB, WC}, {2 * GiB, Space - 2 * GiB, UC}},
         2},
        {"default WB with the MMIO hole UC",
         WB,
         {{0, 3 * GiB, WB}, {3 * GiB, GiB, UC}, {4 * GiB, Space - 4 * GiB, WB}},
         1},
        {"RAM to 3.5 GiB: 2 GiB + 1 GiB + 512 MiB, or 4 GiB less 512 MiB UC",
         UC,
         {{0, 3 * GiB + 512 * MiB, WB}, {3 * GiB + 512 * MiB, Space - 3 * GiB - 512 * MiB, UC}},
         2},
    };
    for (const Case& c : cases) {
        MtrrBlock blocks[MaxMtrrSlots] = {};
        uint32_t count = 0;
        ASSERT_EQ(PlanExactBlocks(c.ranges.data(), uint32_t(c.ranges.size()), c.defaultType,
                                  Space / 2, blocks, MaxMtrrSlots, &count, nullptr),
                  EFI_SUCCESS)
            << c.what;
        EXPECT_EQ(count, c.blocks) << c.what;
        // Nothing appended when one block less room is left.
        if (c.blocks > 0) {
            uint32_t none = 0;
            EXPECT_EQ(PlanExactBlocks(c.ranges.data(), uint32_t(c.ranges.size()), c.defaultType,
                                      Space / 2, blocks, c.blocks - 1, &none, nullptr),
                      EFI_OUT_OF_RESOURCES)
                << c.what;
            EXPECT_EQ(none, 0u) << c.what;
        }
    }
}

TEST(ExactPlan, ListsNotOfTheFormAreRefused) {
    const uint64_t Space = uint64_t(1) << 36;
    MtrrBlock blocks[MaxMtrrSlots] = {};
    uint32_t count = 0;
    const std::vector<TypedRange> gap = {{0, GiB, WB}, {2 * GiB, Space - 2 * GiB, UC}};
    const std::vector<TypedRange> odd = {{0, GiB + 0x800, WB},
                                         {GiB + 0x800, Space - GiB - 0x800, UC}};
    const std::vector<TypedRange> short_ = {{0, GiB, WB}};
    const std::vector<TypedRange> badType = {{0, GiB, 2}, {GiB, Space - GiB, UC}};
    for (const auto* list : {&gap, &odd, &short_}) {
        EXPECT_EQ(PlanExactBlocks(list->data(), uint32_t(list->size()), UC, Space / 2, blocks,
                                  MaxMtrrSlots, &count, nullptr),
                  EFI_INVALID_PARAMETER);
    }
    EXPECT_EQ(
        PlanExactBlocks(badType.data(), 2, UC, Space / 2, blocks, MaxMtrrSlots, &count, nullptr),
        EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(count, 0u);
}

// The work grows with ranges x width, not with the size of the space: a map of 30 ranges at
// the widest address space stays far below the bound.
TEST(ExactPlan, WorkIsBoundedByRangesAndWidth) {
    for (uint32_t width : {36u, 46u, 52u}) {
        const uint64_t space = uint64_t(1) << width;
        std::vector<TypedRange> ranges = {{0, MiB, UC}};
        uint64_t at = MiB;
        for (uint32_t i = 0; i < 30; ++i) {
            // Odd sizes so that every boundary splits a node on nearly every level.
            const uint64_t length = (0x1000 * (2 * i + 1)) << (i % 20);
            ranges.push_back({at, length, i % 2 == 0 ? WB : UC});
            at += length;
        }
        ranges.push_back({at, space - at, UC});
        MtrrBlock blocks[MaxMtrrSlots] = {};
        uint32_t count = 0, steps = 0;
        PlanExactBlocks(ranges.data(), uint32_t(ranges.size()), UC, space / 2, blocks, MaxMtrrSlots,
                        &count, &steps);
        const uint32_t levels = width - 12;
        EXPECT_LE(steps, ranges.size() * levels * levels) << width;
        std::printf("width %u, %zu ranges: %u node steps (bound %zu)\n", width, ranges.size(),
                    steps, ranges.size() * levels * levels);
    }
}

// The two halves of the space are planned apart (no block spans both), so a map with one
// window in each half takes the blocks of each window alone. Each window alone splits few
// enough nodes for the plan to keep their choices; both together split more, and the plan
// evaluates subtrees again on the way down: the blocks must be the same.
TEST(ExactPlan, AMapThatSplitsManyNodesTakesTheSameBlocks) {
    constexpr uint32_t width = 46;
    constexpr uint64_t space = uint64_t(1) << width, half = space / 2;
    // An aligned WB region with 4 KiB UC holes far apart on odd 4 KiB boundaries: each hole
    // splits a node on nearly every level, and costs one block.
    constexpr uint64_t region = uint64_t(1) << 43;
    auto window = [](uint64_t origin) {
        std::vector<TypedRange> w;
        uint64_t at = origin;
        for (uint64_t hole : {0x1000ull, (1ull << 40) + 0x5000, (1ull << 42) + 0x9000}) {
            w.push_back({at, origin + hole - at, WB});
            w.push_back({origin + hole, 0x1000, UC});
            at = origin + hole + 0x1000;
        }
        w.push_back({at, origin + region - at, WB});
        return w;
    };
    auto map = [&](const std::vector<std::vector<TypedRange>>& windows) {
        std::vector<TypedRange> ranges;
        uint64_t at = 0;
        for (const auto& w : windows) {
            ranges.push_back({at, w.front().Base - at, UC});
            ranges.insert(ranges.end(), w.begin(), w.end());
            at = w.back().Base + w.back().Length;
        }
        ranges.push_back({at, space - at, UC});
        return ranges;
    };
    struct Planned {
        std::vector<Block> blocks;
        uint32_t steps;
    };
    auto plan = [&](const std::vector<TypedRange>& ranges) {
        MtrrBlock blocks[MaxMtrrSlots] = {};
        uint32_t count = 0, steps = 0;
        EXPECT_EQ(PlanExactBlocks(ranges.data(), uint32_t(ranges.size()), UC, half, blocks,
                                  MaxMtrrSlots, &count, &steps),
                  EFI_SUCCESS);
        Planned p{{}, steps};
        for (uint32_t i = 0; i < count; ++i) {
            p.blocks.push_back({blocks[i].Base, blocks[i].Length, uint32_t(blocks[i].Type)});
        }
        return p;
    };
    const auto low = window(region), high = window(half + region);
    const Planned a = plan(map({low})), b = plan(map({high})), both = plan(map({low, high}));
    // Each alone: no evaluation on the way down; both: evaluations on the way down.
    std::printf("split nodes: %u and %u alone, %u node steps for both\n", a.steps, b.steps,
                both.steps);
    ASSERT_LE(a.steps, 128u);
    ASSERT_LE(b.steps, 128u);
    ASSERT_GT(both.steps, a.steps + b.steps);
    std::vector<Block> expected = a.blocks;
    expected.insert(expected.end(), b.blocks.begin(), b.blocks.end());
    ASSERT_EQ(both.blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(both.blocks[i].base, expected[i].base) << i;
        EXPECT_EQ(both.blocks[i].length, expected[i].length) << i;
        EXPECT_EQ(both.blocks[i].type, expected[i].type) << i;
    }
    // And they give every range its type.
    for (const TypedRange& r : map({low, high})) {
        for (uint64_t at : {r.Base, r.Base + r.Length - 0x1000}) {
            if (at >= MiB) {
                EXPECT_EQ(TypeAt(both.blocks, UC, at), int(r.Type)) << std::hex << at;
            }
        }
    }
}

} // namespace
} // namespace mtrrtest

namespace mtrrtest {
namespace {

// The planning from slot contents that the report and the tests use: its statuses, and the
// same counts as MtrrSetRangeType gives.
TEST(MtrrPlanRequest, StatusesAndCounts) {
    MtrrSlotValue slots[MaxMtrrSlots] = {};
    slots[0] = {0x6, 0xF80000800};                        // [0, 2 GiB) WB at width 36
    const MtrrSlotValue hole = {0x80000000, 0xF7F000800}; // a mask that is not contiguous
    MtrrBlock blocks[MaxMtrrSlots];
    uint32_t count = 99;
    struct Case {
        const char* what;
        MtrrPlanner planner;
        uint32_t width;
        uint64_t base, length;
        EFI_STATUS status;
        uint32_t blocks;
    };
    for (const Case& c : {
             Case{"a UC hole, greedy", MtrrPlanner::Greedy, 36, 0x7F000000, 16 * MiB, EFI_SUCCESS,
                  2},
             Case{"a UC hole, exact", MtrrPlanner::Exact, 36, 0x7F000000, 16 * MiB, EFI_SUCCESS, 2},
             Case{"below 1 MiB only", MtrrPlanner::Exact, 36, 0xC0000, 0x8000, EFI_SUCCESS, 0},
             Case{"across 1 MiB: the part above it", MtrrPlanner::Exact, 36, 0xF0000, 0x110000,
                  EFI_SUCCESS, 2},
             Case{"beyond the space", MtrrPlanner::Exact, 36, 63 * GiB, 2 * GiB, EFI_UNSUPPORTED,
                  0},
             Case{"not 4 KiB", MtrrPlanner::Greedy, 36, 0x7F000800, 16 * MiB, EFI_UNSUPPORTED, 0},
             Case{"no width", MtrrPlanner::Exact, 0, 0x7F000000, 16 * MiB, EFI_UNSUPPORTED, 0},
         }) {
        EXPECT_EQ(
            MtrrPlanRequest(c.planner, slots, 8, UC, c.width, c.base, c.length, UC, blocks, &count),
            c.status)
            << c.what;
        EXPECT_EQ(count, c.blocks) << c.what;
    }
    slots[3] = hole;
    EXPECT_EQ(MtrrPlanRequest(MtrrPlanner::Exact, slots, 8, UC, 36, 0x7F000000, 16 * MiB, UC,
                              blocks, &count),
              EFI_DEVICE_ERROR);
    // Seven holes need eight blocks: more than the six usable slots of eight.
    slots[3] = {};
    for (uint32_t n = 1; n <= 6; ++n) {
        slots[n] = {n * 256 * MiB, 0xFFF000800};
    }
    EXPECT_EQ(MtrrPlanRequest(MtrrPlanner::Greedy, slots, 8, UC, 36, 7 * 256 * MiB, 16 * MiB, UC,
                              blocks, &count),
              EFI_OUT_OF_RESOURCES);
}

} // namespace
} // namespace mtrrtest
