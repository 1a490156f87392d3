// MtrrSetRangeType on generated memory maps and slot states, checked against the memory types
// the processor gives afterwards. The seeds are fixed, so a failure names a case that the
// soak program (mtrr_soak --seed N --count 1) reproduces.
#include <gtest/gtest.h>

#include "MtrrProperty.h"

namespace mtrrtest {
namespace {

constexpr uint64_t kCases = 2500;

TEST(MtrrSetRangeTypeProperty, GeneratedMapsEndWithTheRequestedTypes) {
    MtrrTestPlatform p;
    PropertyStats stats;
    for (uint64_t seed = 1; seed <= kCases; ++seed) {
        const std::string failure = RunPropertyCase(p, seed, stats);
        ASSERT_TRUE(failure.empty()) << failure;
    }
    // Keeps the generator honest: every outcome occurs often enough to be exercised.
    EXPECT_GT(stats.wrote, stats.calls / 4);
    EXPECT_GT(stats.outOfResources, stats.calls / 50);
    EXPECT_GT(stats.fullStates, stats.calls / 20);
    EXPECT_GT(stats.unsupported, 0u);
    EXPECT_GT(stats.deviceError, 0u);
    // The plan's own limits refuse a rare map that a plain cover would fit; more refusals of
    // that kind mean the plan counts blocks it does not need.
    EXPECT_LE(stats.outOfResourcesDisjointFits, stats.calls / 1000);
    EXPECT_GT(stats.beyondReadSlots, 0u);
    // Both planners ran on most calls, and the maps are hard enough to tell them apart.
    EXPECT_GT(stats.planned, stats.calls / 2);
    EXPECT_GT(stats.exactFewer, 0u);
    EXPECT_GT(stats.refusedExactFits, 0u);
    RecordProperty("stats", FormatStats(stats));
    std::printf("%s\n", FormatStats(stats).c_str());
}

} // namespace
} // namespace mtrrtest
