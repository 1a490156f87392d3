// The notification's MTRR update in the boot report: the planner of the build and both
// planners' counts, on the platform whose map only the exact planner fits.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mtrr/MtrrPlan.h"
#include "support/TestBoard.h"

namespace {

std::string PlatformFile(const std::string& name) {
    return testsupport::FileText(std::string(PLATFORMS_DIR) + "/" + name);
}

TEST(MtrrPlanReport, TheGreedyPlannerRefusesWhatTheExactOneFits) {
    testsupport::TestBoard tb(PlatformFile("mtrr-greedy-out-of-slots.toml"));
    const sim::BootOutcome outcome = tb.Boot();
    const nlohmann::json report = sim::JsonReport(tb.board, tb.engine, outcome);
    const nlohmann::json& mtrr = report["sections"]["mtrr"];
    const bool exact = MtrrBuildPlanner == MtrrPlanner::Exact;
    EXPECT_EQ(mtrr["planner"], exact ? "exact" : "greedy");
    const nlohmann::json& update = mtrr["notification_update"];
    EXPECT_EQ(update["base"], 0x7C000000u);
    EXPECT_EQ(update["length"], 32u << 20);
    EXPECT_EQ(update["usable_slots"], 6u);
    EXPECT_EQ(update["greedy"]["status"], "EFI_OUT_OF_RESOURCES");
    EXPECT_TRUE(update["greedy"]["blocks"].is_null());
    EXPECT_EQ(update["exact"]["status"], "EFI_SUCCESS");
    EXPECT_EQ(update["exact"]["blocks"], 4u);
    EXPECT_EQ(update[exact ? "exact" : "greedy"]["chosen"], true);
    EXPECT_EQ(update[exact ? "greedy" : "exact"]["chosen"], false);
    // What the module did agrees: the windows are uncacheable only with the exact planner.
    EXPECT_EQ(update["slots_in_use_after"], exact ? 4u : 3u);
    EXPECT_EQ(report["sections"]["debug_unit"]["window0_memory_type"], exact ? "UC" : "WB");

    // The text report renders the same data.
    const std::string text = sim::TextReport(tb.board, tb.engine, outcome);
    EXPECT_NE(text.find(std::string("planner = ") + (exact ? "exact" : "greedy")),
              std::string::npos);
    EXPECT_NE(text.find("status = EFI_OUT_OF_RESOURCES"), std::string::npos) << text;
    EXPECT_NE(text.find("blocks = 4"), std::string::npos) << text;
}

} // namespace
