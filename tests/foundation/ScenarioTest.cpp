// The scenarios of platforms/scenarios/, and the mailbox timeout of platforms/long/ (its million
// polls take seconds here, which the suite can afford): each boots, and the module does there
// what the scenario's comment says, seen in the trace or the HOB list.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/IpcMailboxDevice.h"
#include "sim/SidebandBridge.h"
#include "sim/SidebandFabric.h"
#include "support/TestBoard.h"

namespace {

using testsupport::Access;
using testsupport::TestBoard;

std::string Scenario(const std::string& name, const std::string& folder = "platforms/scenarios") {
    std::ifstream in(std::filesystem::path(SOURCE_DIR) / folder / (name + ".toml"),
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

using testsupport::HobField;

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

// The three ways to name a register, reads inside one, and the device answering again.
TEST(ScenarioTest, ChangingRegistersAnswerEveryAddressSpaceAndHandBackToTheDevice) {
    TestBoard tb("[lpc_bridge]\ndecode = [0x11, 0, 0, 0]\n"
                 "[[changing_register]]\nbdf = \"0:31:0\"\noffset = 0x84\n"
                 "reads = [0xAABBCCDD]\nthen = \"device\"\n"
                 "[[changing_register]]\nio_port = 0x80\nwidth = 1\nreads = [1, 2]\n"
                 "[[changing_register]]\naddress = 0xFED00148\nafter_memory = 0x1234\n");
    sim::Platform& p = tb.platform();
    const uint32_t decode0 = uint32_t(Ecam(31, 0, 0x84));
    EXPECT_EQ(p.MmioRead(decode0 + 2, 2), 0xAABBu); // the listed read, its upper half
    EXPECT_EQ(p.MmioRead(decode0, 4), 0x11u);       // then the device again
    EXPECT_EQ(p.IoRead(0x80, 1), 1u);
    EXPECT_EQ(p.IoRead(0x80, 1), 2u);
    EXPECT_EQ(p.IoRead(0x80, 1), 2u); // the last value holds
    const uint64_t before = p.MmioRead(0xFED00148, 4);
    p.memoryInstalled = true;
    EXPECT_NE(before, 0x1234u);
    EXPECT_EQ(p.MmioRead(0xFED00148, 4), 0x1234u);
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

TEST(ScenarioTest, RegisterChangingAtAVirtualTimeEndsTheWaitEarly) {
    TestBoard tb(Scenario("register-changes-at-a-time"));
    tb.Boot();
    uint64_t lastReadNs = 0, jumped = 0;
    for (auto& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::IoRead && e.address == 0x408) {
            lastReadNs = e.LastTimeNs();
            jumped += e.value == 0x7FFFFF ? e.count : 0;
            EXPECT_EQ(e.value == 0x7FFFFF, e.timeNs >= 50000000) << e.timeNs;
        }
    }
    // The first reading past the jump ends the wait: half of the 100 ms.
    EXPECT_EQ(jumped, 1u);
    EXPECT_GE(lastReadNs, 50000000u);
    EXPECT_LT(lastReadNs, 50010000u);
}

TEST(ScenarioTest, ThirtyTwoBitPmTimerCrossingTwoToThe24StillWaitsTheFull100Ms) {
    TestBoard tb(Scenario("pm-timer-32-bit"));
    tb.platform().trace.keepEveryReading = true; // every timer reading
    tb.Boot();
    const auto reads = ReadsOf(tb.platform().trace, 0x408);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_LT(reads.front(), 0x1000000u);
    EXPECT_GT(reads.back(), 0xFFFFFFu); // no wrap at 24 bits
    // 100 ms is 357954.5 ticks: the wait ends on the first reading past them.
    EXPECT_GE(reads.back() - reads.front(), 357955u);
    EXPECT_LE(reads.back() - reads.front(), 357955u + 8);
}

TEST(ScenarioTest, HighestExtendedLeafBelowTheAddressWidthLeafGives36BitMasks) {
    TestBoard tb(Scenario("cpuid-no-address-width-leaf"));
    tb.Boot();
    std::vector<uint64_t> leaves;
    for (auto& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::Cpuid) {
            leaves.push_back(e.address);
        }
    }
    EXPECT_NE(std::find(leaves.begin(), leaves.end(), 0x80000000u), leaves.end());
    EXPECT_EQ(std::find(leaves.begin(), leaves.end(), 0x80000008u), leaves.end());
    // Every mask written is a 36-bit one (bits 35:12 and the valid bit at most).
    bool anyMask = false;
    for (auto& a :
         testsupport::HardwareAccesses(tb.platform().trace, {sim::AccessKind::MsrWrite})) {
        if (a.address >= 0x200 && a.address < 0x214 && a.address % 2 == 1 && (a.value & 0x800)) {
            anyMask = true;
            EXPECT_EQ(a.value & ~0xFFFFFF800ull, 0u) << std::hex << a.address;
            EXPECT_EQ(a.value >> 32, 0xFu) << std::hex << a.address;
        }
    }
    EXPECT_TRUE(anyMask);
}

// The offsets on port 0xA9 of the root-port block-bit registers written through the window (the
// other steps' writes to that port, graphics memory among them, left out).
std::vector<uint64_t> BlockBitWrites(const sim::Trace& trace) {
    std::vector<uint64_t> out;
    for (uint64_t a : WritesInto(trace, 0xD0A90000, 0xD0AA0000)) {
        const uint64_t offset = a & 0xFFFF;
        if (offset == 0x213C || offset == 0x233C || offset == 0x253C) {
            out.push_back(offset);
        }
    }
    return out;
}

TEST(ScenarioTest, SidebandFaultsOnSingleTransactionsSteerTheClusterCodes) {
    TestBoard tb(Scenario("sideband-transaction-faults"));
    tb.Boot();
    EXPECT_EQ(BlockBitWrites(tb.platform().trace), (std::vector<uint64_t>{0x213C, 0x233C}));
    // Cluster 1's read was busy for its five reads, every other transaction for none.
    auto* bridge = tb.platform().FindPci(0, 13, 0);
    ASSERT_NE(bridge, nullptr);
    const auto& rules = static_cast<sim::SidebandBridge*>(bridge)->rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].matched, 1u);
    EXPECT_EQ(rules[1].matched, 1u);
    EXPECT_EQ(static_cast<sim::SidebandBridge*>(bridge)->busyStatusReads, 5u);
}

TEST(ScenarioTest, ConfigurationRegistersAreKeptPerFunctionId) {
    TestBoard tb(Scenario("sideband-config-per-function-id"));
    tb.Boot();
    EXPECT_EQ(BlockBitWrites(tb.platform().trace), (std::vector<uint64_t>{0x253C}));
    EXPECT_EQ(tb.board.sideband->ConfigRead(0xB3, 0xA1, 0xFC), 0x8000u);
    EXPECT_EQ(tb.board.sideband->ConfigRead(0xB3, 0xA2, 0xFC), 0xC000u); // the plain one
}

TEST(ScenarioTest, BarTypeBitsAtResetStayAndTheRegistersStillDecode) {
    TestBoard tb(Scenario("bar-low-bits-at-reset"));
    tb.Boot();
    const auto bars = ReadsOf(tb.platform().trace, Ecam(13, 0, 0x10));
    ASSERT_GE(bars.size(), 2u);
    EXPECT_EQ(bars.front(), 0x0000000Cu);
    EXPECT_EQ(bars.back(), 0xD000000Cu);
    size_t windowAccesses = 0;
    for (auto& e : tb.platform().trace.entries) {
        if (e.address >= 0xD0000000 && e.address < 0xD1000000 && e.device == "sideband-window") {
            ++windowAccesses;
        }
    }
    EXPECT_GT(windowAccesses, 0u);
    EXPECT_EQ(ReadsOf(tb.platform().trace, Ecam(13, 1, 0x10)).front(), 0xFE04200Cu);
    auto* mailbox = dynamic_cast<sim::IpcMailboxDevice*>(tb.platform().FindPci(0, 13, 1));
    ASSERT_NE(mailbox, nullptr);
    ASSERT_FALSE(mailbox->received.empty());
    EXPECT_EQ(mailbox->received[0].output, (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(ScenarioTest, FreeRunningCounterCarryingBetweenItsHalvesGivesATornReading) {
    TestBoard tb(Scenario("debug-unit-torn-counter-read"));
    tb.Boot();
    const auto& trace = tb.platform().trace;
    const auto aLow = ReadsOf(trace, 0xD3602008), bLow = ReadsOf(trace, 0xD3602010);
    const auto bHigh = ReadsOf(trace, 0xD3602014);
    ASSERT_EQ(bLow.size(), 2u);
    ASSERT_EQ(bHigh.size(), 2u);
    // The first reading: high half from before the carry, low half from after it.
    EXPECT_EQ(bHigh[0], 0u);
    EXPECT_EQ(bLow[0], 0x3Cu);
    EXPECT_EQ(bHigh[1], 1u);
    const uint64_t b1 = bLow[0], b2 = (bHigh[1] << 32) | bLow[1];
    const uint64_t ratio = (b2 - b1) / (aLow[1] - aLow[0]);
    std::vector<uint64_t> written;
    for (auto& a : testsupport::Writes(trace)) {
        if (a.address == 0xD36000CC) {
            written.push_back(a.value);
        }
    }
    EXPECT_EQ(written, (std::vector<uint64_t>{uint32_t(uint32_t(ratio) * 19200000u)}));
    EXPECT_GT(ratio, 1u << 20); // far from the real 1600 MHz / 19.2 MHz
}

TEST(ScenarioTest, RootPortRegistersGivenPerPortKeepTheirOtherBits) {
    TestBoard tb(Scenario("root-port-registers-per-port"));
    tb.Boot();
    struct Port {
        unsigned device, function;
        uint32_t reg338, regF4;
    } ports[] = {{0x14, 0, 0, 0}, {0x14, 1, 0, 0}, {0x13, 0, 1, 1},
                 {0x13, 1, 0, 0}, {0x13, 2, 0, 0}, {0x13, 3, 0, 0}};
    for (auto& p : ports) {
        auto* f = tb.platform().FindPci(0, p.device, p.function);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Get32(0x338), p.reg338) << p.device << ":" << p.function;
        EXPECT_EQ(f->Get32(0xF4), p.regF4) << p.device << ":" << p.function;
    }
}

TEST(ScenarioTest, PortBeyondItsNominalFunctionIsMissedWhenTheStatusShowsItThere) {
    TestBoard tb(Scenario("root-port-function-beyond-cluster"));
    tb.Boot();
    auto* other = tb.platform().FindPci(0, 0x14, 1);
    auto* port1 = tb.platform().FindPci(0, 0x14, 5);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(port1, nullptr);
    EXPECT_EQ(other->Get32(0x338), 0u);
    EXPECT_EQ(other->Get32(0xF4), 0u);
    EXPECT_EQ(port1->Get32(0x338), 0x04000000u);
    EXPECT_EQ(port1->Get32(0xF4), 0x4u);
    EXPECT_TRUE(WritesInto(tb.platform().trace, Ecam(0x14, 5, 0), Ecam(0x14, 6, 0)).empty());
}

sim::IpcMailboxDevice& Mailbox(TestBoard& tb) {
    auto* mailbox = dynamic_cast<sim::IpcMailboxDevice*>(tb.platform().FindPci(0, 13, 1));
    EXPECT_NE(mailbox, nullptr);
    return *mailbox;
}

TEST(ScenarioTest, MailboxCommandThatTimesOutIsPolledToItsBoundAndGivenUp) {
    TestBoard tb(Scenario("ipc-mailbox-one-command-times-out", "platforms/long"));
    const sim::BootOutcome outcome = tb.Boot();
    const auto& received = Mailbox(tb).received;
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].completed);
    EXPECT_EQ(received[0].output, (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_FALSE(received[1].completed);
    EXPECT_EQ(Mailbox(tb).busyStatusReads, 0x100000u);
    // The boot goes on past the lost command: the notification still ran.
    EXPECT_EQ(outcome.postMemoryStatus, 0u);
    EXPECT_NE(HobField(tb.board, "DebugUnitMemoryHob", "Window0Address"), "");
}

TEST(ScenarioTest, MailboxStatusBitsAndInputDependentResponses) {
    TestBoard tb(Scenario("ipc-mailbox-status-and-input"));
    tb.Boot();
    const auto& received = Mailbox(tb).received;
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(Mailbox(tb).busyStatusReads, 3u);
    // Status bit 8 left by the read: the module still took the output (0x01 in the word).
    const auto status = ReadsOf(tb.platform().trace, 0xFE042004);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[3], 0x100u);
    EXPECT_EQ(received[1].input, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x11}));
    EXPECT_TRUE(received[1].error);
    EXPECT_EQ(status.back(), 0x2u);
}

} // namespace
