// The root-port reset step: the family test, the reset registers around the wait (checked in
// virtual time, across the timer's wrap), the cluster configuration codes and the per-port
// fix-ups with the function maps.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "chipset/RegisterAccess.h"
#include "module/PmTimer.h"
#include "module/PreMemorySteps.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"
#include "sim/SidebandFabric.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

constexpr uint64_t TimerHz = 3579545;
constexpr uint64_t Ms = 1000000; // ns

std::string Hex(uint64_t v) {
    return sim::Hex(v);
}

std::string Soc(unsigned family) {
    return "[soc]\ndevice_id = " +
           (family < 4 ? Hex(SocFamilyDeviceIds[family]) : std::string("0x1234")) + "\n";
}

// The window is in place, as the earlier steps leave it; every port is there.
std::string Board(unsigned family, const std::string& extra, const std::string& policy) {
    return Soc(family) + "[sideband_bridge]\nbar = 0xD0000000\ncommand = 0x6\n" + extra +
           "\n[policy.root_port]\n" + policy + "\n";
}

constexpr uint32_t WindowOf(uint32_t port, uint32_t offset) {
    return 0xD0000000u | (port << 16) | offset;
}

// Window writes to port 0xA9, in order.
std::vector<uint32_t> BlockBitWrites(const sim::Trace& trace) {
    std::vector<uint32_t> out;
    for (auto& a : Writes(trace)) {
        if ((a.address & 0xFFFF0000u) == WindowOf(0xA9, 0)) {
            out.push_back(uint32_t(a.address & 0xFFFF));
        }
    }
    return out;
}

// The configuration addresses of the ports whose register 0x338 was written, in order.
std::vector<uint32_t> FixedUpPorts(const sim::Trace& trace) {
    std::vector<uint32_t> out;
    for (auto& a : Writes(trace)) {
        if ((a.address & 0xFFF) == 0x338) {
            out.push_back(uint32_t(a.address - 0x338));
        }
    }
    return out;
}

bool ReachesPort(const sim::Trace& trace, uint8_t port) {
    for (auto& e : trace.entries) {
        if (e.sideband && e.sideband->port == port) {
            return true;
        }
    }
    return false;
}

void RunStep(TestBoard& tb) {
    tb.ClearTrace();
    SequenceRootPortReset();
}

TEST(SequenceRootPortReset, OtherFamiliesOnlyReadTheHostBridgeIds) {
    for (unsigned family : {1u, 0xFFu}) {
        SCOPED_TRACE(family);
        TestBoard tb(Board(family, "[root_ports]\n", ""));
        RunStep(tb);
        EXPECT_EQ(tb.Accesses(),
                  (std::vector<Access>{R16(PciConfigAddress(0, 0, 0, 0), 0x7E57),
                                       R16(PciConfigAddress(0, 0, 0, 2),
                                           family < 4 ? SocFamilyDeviceIds[family] : 0x1234)}));
        EXPECT_EQ(tb.platform().trace.size(), 2u); // no PEI service either
    }
}

TEST(SequenceRootPortReset, FamilyZeroUsesTheFirstClusterOnly) {
    TestBoard tb(Board(0, "[root_ports]\nconfig_code_0xb3 = 1\nconfig_code_0xb4 = 3\n",
                       "skip_reset_sequence = 1\nfixup_enable = [1, 1, 1, 1, 1, 1]"));
    RunStep(tb);
    EXPECT_EQ(ProgressValues(tb.platform().trace), (std::vector<uint32_t>{0xB10}));
    EXPECT_EQ(BlockBitWrites(tb.platform().trace), (std::vector<uint32_t>{0x203C}));
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x203C), 0x100u);
    EXPECT_FALSE(ReachesPort(tb.platform().trace, 0xB4));
    EXPECT_EQ(
        FixedUpPorts(tb.platform().trace),
        (std::vector<uint32_t>{PciConfigAddress(0, 0x14, 0, 0), PciConfigAddress(0, 0x14, 1, 0)}));
}

// The message reads that reached a register, as the bridge records them: port, offset, opcode,
// function id, byte enables.
std::vector<sim::SidebandTarget> MessageReads(const sim::Trace& trace) {
    std::vector<sim::SidebandTarget> out;
    for (auto& e : trace.entries) {
        if (e.sideband && e.sideband->path == "messages" && e.sideband->opcode % 2 == 0) {
            out.push_back(*e.sideband);
        }
    }
    return out;
}

constexpr uint32_t Code(uint32_t code) {
    return code << 14;
}

TEST(SequenceRootPortReset, ClusterCodesSetBit8OfTheirBlocksInOrder) {
    const struct {
        uint32_t reg0, reg1; // configuration register 0xFC of each cluster
        std::vector<uint32_t> blocks;
    } cases[] = {
        {Code(1), Code(0), {0x253C}},
        {Code(1), Code(1), {0x253C, 0x213C}},
        {Code(1), Code(2), {0x253C, 0x213C, 0x233C}},
        {Code(0), Code(3), {0x213C, 0x223C, 0x233C}},
        {Code(2), Code(0), {}}, // only code 01 counts on port 0xB3
        {Code(3), Code(0), {}},
        // The code is bits 15:14 alone.
        {0xFFFF7FFF, 0xFFFF7FFF, {0x253C, 0x213C}},
        {0x00013FFF, 0xFFFFBFFF, {0x213C, 0x233C}},
    };
    for (unsigned family : {2u, 3u}) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "family " << family << " registers " << Hex(c.reg0)
                                            << " " << Hex(c.reg1));
            TestBoard tb(Board(family,
                               "[root_ports]\n[sideband_bridge.registers]\n\"0xA9:0x213C\" = "
                               "0x5\n\"0xB3:0x00FC\" = " +
                                   Hex(c.reg0) + "\n\"0xB4:0x00FC\" = " + Hex(c.reg1) + "\n",
                               "skip_reset_sequence = 1"));
            RunStep(tb);
            EXPECT_EQ(BlockBitWrites(tb.platform().trace), c.blocks);
            for (uint32_t b : c.blocks) {
                EXPECT_EQ(tb.board.sideband->Peek(0xA9, b), b == 0x213C ? 0x105u : 0x100u);
            }
            // Register 0xFC of function 0 of each cluster's device, all four bytes.
            EXPECT_EQ(MessageReads(tb.platform().trace),
                      (std::vector<sim::SidebandTarget>{{0xB3, 0x00FC, "messages", 4, 0xA0, 0xF},
                                                        {0xB4, 0x00FC, "messages", 4, 0x98, 0xF}}));
        }
    }
}

TEST(SequenceRootPortReset, AFailedMessageLeavesItsClusterAlone) {
    TestBoard tb(Board(3,
                       "[root_ports]\nconfig_code_0xb3 = 1\nconfig_code_0xb4 = 3\n"
                       "[sideband_bridge.message]\nresponse = 2\n",
                       "skip_reset_sequence = 1\nfixup_enable = [1, 1, 1, 1, 1, 1]"));
    RunStep(tb);
    EXPECT_TRUE(BlockBitWrites(tb.platform().trace).empty());
    EXPECT_EQ(FixedUpPorts(tb.platform().trace).size(), 6u); // the fix-ups still run
}

TEST(SequenceRootPortReset, PortsAtTheFunctionsTheirClusterMapGives) {
    const struct {
        const char* rootPorts;
        std::vector<unsigned> functions; // of ports 0 to 5
    } cases[] = {
        // All status bits set: the nominal functions, whatever the map says.
        {"status_0x38 = 0x78\nfunction_map_0xb4 = 0x21\n", {0, 1, 0, 1, 2, 3}},
        {"status_0x34 = 0x00C00000\nfunction_map_0xb3 = 0x01\n", {0, 1, 0, 1, 2, 3}},
        {"status_0x38 = 0x68\nfunction_map_0xb4 = 0x3210\n", {0, 1, 0, 1, 2, 3}},
        // Any status bit clear: the map, also when only one bit of the mask is missing.
        {"status_0x38 = 0x68\nfunction_map_0xb4 = 0x21\n", {0, 1, 1, 2, 0, 0}},
        {"status_0x38 = 0x70\nfunction_map_0xb4 = 0x21\n", {0, 1, 1, 2, 0, 0}},
        {"status_0x34 = 0x00400000\nfunction_map_0xb3 = 0x01\n", {1, 0, 0, 1, 2, 3}},
        {"status_0x34 = 0x00800000\nfunction_map_0xb3 = 0x01\n", {1, 0, 0, 1, 2, 3}},
        // Three bits per port: bit 3 of each entry is not part of the function.
        {"status_0x38 = 0x68\nfunction_map_0xb4 = 0xBA98\n", {0, 1, 0, 1, 2, 3}},
        // Port 3 is not there; the others moved down, as the derived map says.
        {"ports = [0, 1, 2, 4, 5]\nfunctions = [0, 1, 0, 3, 1, 2]\n", {0, 1, 0, 3, 1, 2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rootPorts);
        TestBoard tb(Board(3, std::string("[root_ports]\n") + c.rootPorts,
                           "skip_reset_sequence = 1\nfixup_enable = [1, 1, 1, 1, 1, 1]"));
        RunStep(tb);
        std::vector<uint32_t> expected;
        for (unsigned i = 0; i < 6; ++i) {
            const unsigned device = i < 2 ? 0x14 : 0x13;
            if (tb.platform().FindPci(0, device, c.functions[i]) != nullptr) {
                expected.push_back(PciConfigAddress(0, device, c.functions[i], 0));
            }
        }
        EXPECT_EQ(FixedUpPorts(tb.platform().trace), expected);
    }
}

TEST(SequenceRootPortReset, FixupsClearTheirBitsOnPortsThatAreThereAndEnabled) {
    // Port 0 is there but not enabled, port 1 enabled but not there.
    TestBoard tb(Board(3,
                       "[root_ports]\nports = [0, 2, 3, 4, 5]\nreg_338 = 0xFFFFFFFF\n"
                       "reg_f4 = 0xFFFFFFFF\n",
                       "skip_reset_sequence = 1\nfixup_enable = [0, 1, 1, 1, 1, 1]"));
    RunStep(tb);
    const auto acc = tb.Accesses();
    const uint32_t port0 = PciConfigAddress(0, 0x14, 0, 0), port1 = PciConfigAddress(0, 0x14, 1, 0);
    const uint32_t port2 = PciConfigAddress(0, 0x13, 0, 0);
    for (uint32_t untouched : {port0, port1}) {
        for (auto& a : acc) {
            EXPECT_FALSE(a.address == untouched + 0x338 || a.address == untouched + 0xF4) << a;
        }
    }
    const std::vector<Access> port2Fixup = {
        R16(port2, 0x7E57), R32(port2 + 0x338, 0xFFFFFFFF), W32(port2 + 0x338, 0xFBFFFFFF),
        R32(port2 + 0xF4, 0xFFFFFFFF), W32(port2 + 0xF4, 0xFFFFFFFB)};
    EXPECT_NE(std::search(acc.begin(), acc.end(), port2Fixup.begin(), port2Fixup.end()), acc.end());
    EXPECT_NE(std::find(acc.begin(), acc.end(), R16(port1, 0xFFFF)), acc.end());
    EXPECT_EQ(FixedUpPorts(tb.platform().trace).size(), 4u);
}

TEST(SequenceRootPortReset, WithoutItsPolicyTheStepOnlyWritesItsProgressCode) {
    // A block that ends before SkipResetSequence counts as none.
    for (const char* policy :
         {"[policy]\nroot_port_ppi = false\n", "[policy.root_port]\npresent = false\n",
          "[policy.root_port]\nblock_size = 0x68\nfixup_enable = [1]\n"}) {
        SCOPED_TRACE(policy);
        TestBoard tb(Soc(3) + "[root_ports]\n" + policy);
        RunStep(tb);
        const auto acc = tb.Accesses();
        ASSERT_FALSE(acc.empty());
        EXPECT_EQ(acc.back(), IoW32(0x80, 0xB10));
    }
}

TEST(SequenceRootPortReset, ABlockThatEndsRightAfterSkipResetSequenceIsUsed) {
    TestBoard tb(Board(3, "[root_ports]\n",
                       "block_size = 0x69\nskip_reset_sequence = 1\nfixup_enable = [1]"));
    RunStep(tb);
    EXPECT_EQ(FixedUpPorts(tb.platform().trace),
              (std::vector<uint32_t>{PciConfigAddress(0, 0x14, 0, 0)}));
    for (auto& a : tb.Accesses()) {
        EXPECT_NE(a.kind, sim::AccessKind::IoRead) << a; // skipped: no wait
    }
}

// Phase 1 with one port's reset registers, at a known moment of virtual time.
struct Wait {
    uint64_t preWriteNs = 0, postWriteNs = 0;
    size_t timerReads = 0;
    bool preBeforePost = false;
};

constexpr uint32_t PreRegister = 0xB30100, PostRegister = 0xB30104;

Wait RunPhase1(const std::string& timer, uint64_t startNs, uint32_t delayStartTicks) {
    TestBoard tb(Board(3,
                       timer + "\n[clock]\nstart_ns = " + std::to_string(startNs) +
                           "\n[sideband_bridge.registers]\n\"0xB3:0x0100\" = 0xFFFFFFFF\n",
                       "pre_delay_registers = [" + Hex(PreRegister) +
                           "]\npost_delay_registers = [" + Hex(PostRegister) +
                           "]\ndelay_start_ticks = " + std::to_string(delayStartTicks)));
    RunStep(tb);
    Wait w;
    for (auto& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::MmioWrite && e.address == WindowOf(0xB3, 0x100)) {
            EXPECT_EQ(e.value, 0xFF9FFFFFu);
            w.preWriteNs = e.timeNs;
        }
        if (e.kind == sim::AccessKind::MmioWrite && e.address == WindowOf(0xB3, 0x104)) {
            EXPECT_EQ(e.value, 0x1u);
            w.postWriteNs = e.timeNs;
            w.preBeforePost = w.preWriteNs != 0;
        }
        w.timerReads += e.kind == sim::AccessKind::IoRead && e.address == PmTimerPort;
    }
    EXPECT_TRUE(w.preBeforePost);
    return w;
}

// The counter's reading at a virtual time, for a timer that started at `start`.
uint32_t ReadingAt(uint32_t start, uint64_t ns) {
    return uint32_t((start + ns * TimerHz / 1000000000u) & 0xFFFFFF);
}

TEST(SequenceRootPortReset, WaitsUntil100MsHavePassedSinceTheRecordedMoment) {
    constexpr uint64_t Start = 4500 * Ms; // the step starts here, before the first wrap
    // Elapsed times with half a millisecond to spare against the truncation to whole ms.
    const struct {
        const char* what;
        uint64_t elapsedNs; // at the step's start; 0: no moment recorded
        uint64_t minWaitNs, maxWaitNs;
        size_t timerReads; // 0: any
    } cases[] = {
        {"no moment recorded: 100 ms", 0, 100 * Ms, 100 * Ms + 30000, 0},
        {"40 ms passed: 60 ms", 40 * Ms + Ms / 2, 60 * Ms, 60 * Ms + 30000, 0},
        // Under a whole millisecond: nothing counts as passed yet, the full 100 ms remain.
        {"0.5 ms passed: 100 ms", Ms / 2, 100 * Ms, 100 * Ms + 30000, 0},
        // Exactly 100 ms: the wait lasts until the counter advances one tick.
        {"100 ms passed: one tick", 100 * Ms + Ms / 2, 0, 30000, 3},
        {"101 ms passed: no wait", 101 * Ms + Ms / 2, 0, 30000, 1},
        {"4 s passed: no wait", 4000 * Ms, 0, 30000, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t delayStart = c.elapsedNs == 0 ? 0 : ReadingAt(0, Start - c.elapsedNs);
        const Wait w = RunPhase1("", Start, delayStart);
        const uint64_t gap = w.postWriteNs - w.preWriteNs;
        EXPECT_GE(gap, c.minWaitNs);
        EXPECT_LE(gap, c.maxWaitNs);
        if (c.timerReads != 0) {
            EXPECT_EQ(w.timerReads, c.timerReads);
        }
    }
}

TEST(SequenceRootPortReset, AWrapOfTheTimerSinceTheRecordedMomentDoesNotSkipTheWait) {
    // The counter wraps a microsecond into the step; the moment was recorded 40.5 ms before
    // the wrap, so 59.5 ms remain (the truncation to whole ms makes the wait 60 ms).
    const uint32_t timerStart = 0xFFFFFC;
    const uint32_t delayStart =
        (timerStart - uint32_t(40 * TimerHz / 1000 + TimerHz / 2000)) & 0xFFFFFF;
    const Wait w = RunPhase1("[pm_timer]\nstart = " + Hex(timerStart), 0, delayStart);
    EXPECT_GE(w.postWriteNs - w.preWriteNs, 60 * Ms);
    EXPECT_LE(w.postWriteNs - w.preWriteNs, 60 * Ms + 30000);
}

TEST(SequenceRootPortReset, PreDelayWritesOfAllPortsComeBeforeEveryPostDelayWrite) {
    // Port 3 has no registers; the moment lies 200 ms back, so there is no wait between.
    TestBoard tb(Board(3,
                       "[clock]\nstart_ns = 300000000\n[sideband_bridge.registers]\n"
                       "\"0xB3:0x0100\" = 0xFFFFFFFF\n\"0xB3:0x0204\" = 0x80000000\n",
                       "pre_delay_registers = [0xB30100, 0xB30200, 0xB40100, 0, 0xB4F300, "
                       "0xFFB40400]\npost_delay_registers = [0xB30104, 0xB30204, 0xB40104, 0, "
                       "0xB4F304, 0xB40404]\ndelay_start_ticks = " +
                           std::to_string(ReadingAt(0, 100 * Ms))));
    RunStep(tb);
    std::vector<Access> resetWrites;
    for (auto& a : Writes(tb.platform().trace)) {
        if ((a.address & 0xFFFF0000u) == WindowOf(0xB3, 0) ||
            (a.address & 0xFFFF0000u) == WindowOf(0xB4, 0)) {
            resetWrites.push_back(a);
        }
    }
    // Bits 31:24 of a register name are ignored; the offset is all of bits 15:0.
    EXPECT_EQ(
        resetWrites,
        (std::vector<Access>{W32(WindowOf(0xB3, 0x100), 0xFF9FFFFF), W32(WindowOf(0xB3, 0x200), 0),
                             W32(WindowOf(0xB4, 0x100), 0), W32(WindowOf(0xB4, 0xF300), 0),
                             W32(WindowOf(0xB4, 0x400), 0), W32(WindowOf(0xB3, 0x104), 1),
                             W32(WindowOf(0xB3, 0x204), 0x80000001), W32(WindowOf(0xB4, 0x104), 1),
                             W32(WindowOf(0xB4, 0xF304), 1), W32(WindowOf(0xB4, 0x404), 1)}));
}

TEST(SequenceRootPortReset, SkipLeavesTheResetRegistersAndTheTimerAlone) {
    TestBoard tb(Board(3, "[root_ports]\nconfig_code_0xb3 = 1\n",
                       "skip_reset_sequence = 1\nfixup_enable = [1, 1, 1, 1, 1, 1]\n"
                       "pre_delay_registers = [0xB30100]\npost_delay_registers = [0xB30104]"));
    RunStep(tb);
    for (auto& a : tb.Accesses()) {
        EXPECT_NE(a.address, WindowOf(0xB3, 0x100)) << a;
        EXPECT_NE(a.address, WindowOf(0xB3, 0x104)) << a;
        EXPECT_NE(a.kind, sim::AccessKind::IoRead) << a;
    }
    EXPECT_EQ(BlockBitWrites(tb.platform().trace), (std::vector<uint32_t>{0x253C}));
    EXPECT_EQ(FixedUpPorts(tb.platform().trace).size(), 6u);
}

TEST(SequenceRootPortReset, SkipResetSequenceIsOneByte) {
    // The producer left the block's padding after the byte non-zero; the sequence still runs.
    // The moment lies 200 ms back, so there is no wait.
    TestBoard tb(Board(3, "[clock]\nstart_ns = 300000000\n",
                       "pre_delay_registers = [0xB30100]\ndelay_start_ticks = " +
                           std::to_string(ReadingAt(0, 100 * Ms))));
    const sim::RecordLayout& layout = sim::records::RootPortResetConfig;
    uint8_t* block = const_cast<uint8_t*>(sim::FindPolicyBlock(
        tb.board, sim::guids::RootPortPolicyPpi, sim::guids::RootPortResetConfig, layout.size));
    ASSERT_NE(block, nullptr);
    for (uint32_t i = layout.Field("SkipResetSequence").End(); i < layout.size; ++i) {
        block[i] = 0xFF;
    }
    RunStep(tb);
    const auto writes = Writes(tb.platform().trace);
    EXPECT_NE(std::find(writes.begin(), writes.end(), W32(WindowOf(0xB3, 0x100), 0)), writes.end());
}

// Whole boots: the progress codes, and the wait that the report shows.
nlohmann::json BootReport(const std::string& toml, std::vector<uint32_t>& codes) {
    TestBoard tb(toml);
    const sim::BootOutcome outcome = tb.Boot();
    codes.clear();
    for (uint32_t v : ProgressValues(tb.platform().trace)) {
        codes.push_back(v & 0xFFF);
    }
    return sim::JsonReport(tb.board, tb.engine, outcome);
}

std::string PlatformFile(const std::string& name) {
    return testsupport::FileText(std::string(PLATFORMS_DIR) + "/" + name);
}

TEST(RootPortResetInTheBoot, TheReportShowsTheWaitOfTheDefaultAndOfAnEarlyDelayStart) {
    std::vector<uint32_t> codes;
    const auto full = BootReport(sim::DefaultPlatformText(), codes);
    EXPECT_EQ(codes, (std::vector<uint32_t>{0xB00, 0xB02, 0xB7F, 0xB10, 0xA00, 0xA50, 0xA7F}));
    const auto& wait = full["sections"]["pm_timer"]["root_port_wait"];
    EXPECT_GE(wait["wait_ns"].get<uint64_t>(), 100 * Ms);
    EXPECT_LE(wait["wait_ns"].get<uint64_t>(), 100 * Ms + 30000);

    const auto early = BootReport(PlatformFile("early-delay-start.toml"), codes);
    const auto& shorter = early["sections"]["pm_timer"]["root_port_wait"];
    EXPECT_GE(shorter["wait_ns"].get<uint64_t>(), 40 * Ms);
    EXPECT_LE(shorter["wait_ns"].get<uint64_t>(), 40 * Ms + 30000);
    EXPECT_GE(shorter["since_delay_start_ns"].get<uint64_t>(), 100 * Ms);
}

} // namespace
