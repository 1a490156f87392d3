// The scenarios of platforms/scenarios/: each boots, and the module does there what the
// scenario's comment says, seen in the trace or the HOB list.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TestBoard.h"

namespace {

using testsupport::Access;
using testsupport::TestBoard;

std::string Scenario(const std::string& name) {
    std::ifstream in(std::filesystem::path(SOURCE_DIR) / "platforms/scenarios" / (name + ".toml"),
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

// A decoded field of the first HOB of that name, or "" when there is none.
std::string HobField(sim::Board& board, const std::string& hob, const std::string& field) {
    for (auto& h : sim::ReadHobList(board)) {
        if (h.name == hob) {
            for (auto& [k, v] : h.fields) {
                if (k == field) {
                    return v;
                }
            }
        }
    }
    return "";
}

// Reads of one address, in order, with the values they returned.
std::vector<uint64_t> ReadsOf(const sim::Trace& trace, uint64_t address) {
    std::vector<uint64_t> out;
    for (auto& a : testsupport::HardwareAccesses(
             trace, {sim::AccessKind::MmioRead, sim::AccessKind::IoRead})) {
        if (a.address == address) {
            out.push_back(a.value);
        }
    }
    return out;
}

// Addresses of the writes into a range, in order.
std::vector<uint64_t> WritesInto(const sim::Trace& trace, uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (auto& a : testsupport::Writes(trace)) {
        if (a.address >= from && a.address < to) {
            out.push_back(a.address);
        }
    }
    return out;
}

constexpr uint64_t Ecam(unsigned device, unsigned function, unsigned offset) {
    return 0xE0000000ull + (device << 15) + (function << 12) + offset;
}

TEST(ScenarioTest, RegisterThatChangesAfterMemoryIsSeenOnlyByTheNotification) {
    TestBoard tb(Scenario("register-changes-after-memory"));
    tb.Boot();
    const auto reads = ReadsOf(tb.platform().trace, 0xD36A0104);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back(), 2u);
    EXPECT_EQ(HobField(tb.board, "DebugUnitMemoryHob", "Window0StatusBit1"), "0x2");
}

TEST(ScenarioTest, RegisterReadSequenceSteersEachPortOfTheCluster) {
    TestBoard tb(Scenario("register-read-sequence"));
    tb.Boot();
    const auto reads = ReadsOf(tb.platform().trace, 0xFE043038);
    ASSERT_GE(reads.size(), 4u);
    EXPECT_EQ(reads[0], 0u);
    EXPECT_EQ(reads[1], 0x78u);
    EXPECT_EQ(reads.back(), 0x78u);
    // Port 2 found through the function map at function 3, ports 3 to 5 taken at their
    // nominal functions 1 to 3: function 3 is fixed up twice, function 0 (port 5) never.
    std::vector<uint64_t> fixed;
    for (uint64_t a : WritesInto(tb.platform().trace, Ecam(0x13, 0, 0), Ecam(0x14, 0, 0))) {
        if ((a & 0xFFF) == 0x338) {
            fixed.push_back((a >> 12) & 7);
        }
    }
    EXPECT_EQ(fixed, (std::vector<uint64_t>{3, 1, 2, 3}));
}

} // namespace
