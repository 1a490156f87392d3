// What the module does on the boots of platforms/long/ whose waits run a quarter of a billion
// reads: too slow for the suite, so they run only when asked (make test-long, on the optimised
// build).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "chipset/Sideband.h"
#include "sim/SidebandBridge.h"
#include "support/TestBoard.h"

namespace {

using testsupport::Access;
using testsupport::R16;
using testsupport::R32;
using testsupport::TestBoard;
using testsupport::W16;
using testsupport::W32;

// A hardware access and how many times in a row it was made: a wait of a quarter of a billion
// reads is one run record, which a list of single accesses could not hold.
struct AccessRun {
    Access access;
    uint64_t count;
    bool operator==(const AccessRun&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AccessRun& r) {
    return os << r.access << " x" << r.count;
}

std::vector<AccessRun> HardwareAccessRuns(const sim::Trace& trace) {
    std::vector<AccessRun> out;
    for (auto& e : trace.entries) {
        if (e.kind != sim::AccessKind::Marker && e.kind != sim::AccessKind::Service) {
            out.push_back({{e.kind, e.width, e.address, e.value}, e.count});
        }
    }
    return out;
}

bool LongPlatformsAsked() {
    return std::getenv("SOCSIM_LONG_PLATFORMS") != nullptr;
}

constexpr uint32_t BridgeConfig(uint32_t offset) {
    return 0xE0000000u + (13u << 15) + offset; // 0:13:0
}
constexpr uint32_t MessageAddress = BridgeConfig(0xD0);
constexpr uint32_t MessageData = BridgeConfig(0xD4);
constexpr uint32_t MessageStatus = BridgeConfig(0xD8);
constexpr uint32_t MessageRouting = BridgeConfig(0xDA);
constexpr uint32_t MessageExtended = BridgeConfig(0xDC);
constexpr uint32_t BlockBitWindow = 0xD0A90000u; // port 0xA9 through the bridge's window

// Cluster 1's code read stays busy for good: the module polls the busy bit to its bound, gives
// the read up, and the boot goes on; cluster 0's read before it completes.
TEST(LongPlatform, SidebandTransactionThatNeverCompletesIsPolledToItsBoundAndGivenUp) {
    if (!LongPlatformsAsked()) {
        GTEST_SKIP() << "a wait of a quarter of a billion reads; set SOCSIM_LONG_PLATFORMS "
                        "(make test-long) to run it";
    }
    TestBoard tb(testsupport::FileText(std::string(PLATFORMS_DIR) +
                                       "/long/sideband-transaction-never-completes.toml"));
    const sim::BootOutcome outcome = tb.Boot();
    const auto runs = HardwareAccessRuns(tb.platform().trace);

    // From cluster 1's message address to the first access after the wait.
    size_t at = 0;
    while (at < runs.size() && runs[at].access != W32(MessageAddress, 0xB40000FC)) {
        ++at;
    }
    ASSERT_LT(at + 10, runs.size());
    const std::vector<AccessRun> cluster1(runs.begin() + at, runs.begin() + at + 10);
    EXPECT_EQ(cluster1, (std::vector<AccessRun>{
                            {W32(MessageAddress, 0xB40000FC), 1},
                            {W32(MessageExtended, 0), 1},
                            {R16(MessageStatus, 0x0400), 1},
                            {W16(MessageStatus, 0x0400), 1}, // opcode 4
                            {W16(MessageRouting, 0xF098), 1},
                            {W32(MessageData, 0), 1},
                            {R16(MessageStatus, 0x0400), 1},
                            {W16(MessageStatus, 0x0401), 1}, // started
                            {R16(MessageStatus, 0x0401), SidebandMessageWaitReads},
                            // No data read: the port fix-ups come next.
                            {R32(0xFE043034, 0x00C00000), 1},
                        }));

    // Cluster 0's read before it completed and took its code: its block bit is set, and
    // cluster 1's are left clear.
    bool cluster0Read = false;
    for (auto& e : tb.platform().trace.entries) {
        cluster0Read =
            cluster0Read || (e.sideband && e.sideband->port == 0xB3 && e.sideband->offset == 0xFC &&
                             e.sideband->opcode == 4 && e.sideband->path == "messages");
    }
    EXPECT_TRUE(cluster0Read);
    std::vector<uint64_t> blockBitWrites;
    for (auto& r : runs) {
        if (r.access.kind == sim::AccessKind::MmioWrite && r.access.address >= BlockBitWindow &&
            r.access.address < BlockBitWindow + 0x10000) {
            blockBitWrites.push_back(r.access.address);
        }
    }
    EXPECT_EQ(std::count(blockBitWrites.begin(), blockBitWrites.end(), BlockBitWindow + 0x253C), 1);
    EXPECT_EQ(std::count(blockBitWrites.begin(), blockBitWrites.end(), BlockBitWindow + 0x213C), 0);
    EXPECT_EQ(std::count(blockBitWrites.begin(), blockBitWrites.end(), BlockBitWindow + 0x233C), 0);
    auto* bridge = dynamic_cast<sim::SidebandBridge*>(tb.platform().FindPci(0, 13, 0));
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->transactionsStarted, 2u);
    EXPECT_EQ(bridge->transactionsCompleted, 1u);

    // That wait is the one poll that ran out (the ports' 100 ms delay is another poll), and the
    // report names it.
    std::vector<sim::PollRun> ranOut;
    for (auto& p : sim::LongPolls(tb.platform().trace)) {
        if (!p.waitRanOut.empty()) {
            ranOut.push_back(p);
        }
    }
    ASSERT_EQ(ranOut.size(), 1u);
    EXPECT_EQ(ranOut[0].first.address, MessageStatus);
    EXPECT_EQ(ranOut[0].poll.reads, uint64_t(SidebandMessageWaitReads));
    // and the verdict at the top of the report says the boot completed with that wait run out.
    const sim::Verdict verdict = sim::VerdictOf(sim::BuildRecord(tb.board, tb.engine, outcome));
    EXPECT_EQ(verdict.result, sim::Verdict::Result::WaitsRanOut);
    const std::vector<std::string>& reported = verdict.waitsRanOut;
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("sideband message wait"), std::string::npos) << reported[0];

    // The boot went on: the window still answers after the wait, and the notification ran.
    bool windowAfterWait = false;
    for (size_t i = at + 10; i < runs.size(); ++i) {
        windowAfterWait = windowAfterWait || (runs[i].access.kind == sim::AccessKind::MmioWrite &&
                                              runs[i].access.address >> 24 == 0xD0);
    }
    EXPECT_TRUE(windowAfterWait);
    EXPECT_EQ(outcome.preMemoryStatus, 0u);
    EXPECT_EQ(outcome.postMemoryStatus, 0u);
    bool memoryHob = false;
    for (auto& h : sim::ReadHobList(tb.board)) {
        memoryHob = memoryHob || h.name == "DebugUnitMemoryHob";
    }
    EXPECT_TRUE(memoryHob);
}

} // namespace
