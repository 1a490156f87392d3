// The fixed decodes and base addresses: the sideband bridge's window, the SMBus base and host
// configuration, the port-0x80 decode, and the early fix-ups, as access sequences.
#include <string>

#include "chipset/RegisterAccess.h"
#include "module/PreMemorySteps.h"
#include "sim/SidebandFabric.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

constexpr uint32_t BridgeBar = PciConfigAddress(0, 13, 0, 0x10);
constexpr uint32_t BridgeCommand = PciConfigAddress(0, 13, 0, 0x04);
constexpr uint32_t SmbusBar = PciConfigAddress(0, 31, 1, 0x20);
constexpr uint32_t SmbusCommand = PciConfigAddress(0, 31, 1, 0x04);
constexpr uint32_t SmbusHostConfig = PciConfigAddress(0, 31, 1, 0x40);
constexpr uint32_t Decode0 = PciConfigAddress(0, 31, 0, 0x84);
constexpr uint32_t SharedDataPointer = 0xFED00148;

std::string Hex(uint64_t v) {
    return sim::Hex(v);
}

// The accesses without the read of the shared data record's pointer register.
std::vector<Access> WithoutSharedDataPointer(std::vector<Access> acc) {
    std::erase_if(acc, [](const Access& a) { return a.address == SharedDataPointer; });
    return acc;
}

TEST(ProgramSidebandBridgeBar, GivesAnUnprogrammedBarTheWindowAndLeavesOthersAlone) {
    const struct {
        const char* bridge;
        std::vector<Access> expected;
    } cases[] = {
        // Hidden: the BAR reads all ones.
        {"hidden = true\n", {R32(BridgeBar, 0xFFFFFFFF)}},
        {"bar = 0xFE000000\ncommand = 0x6\n", {R32(BridgeBar, 0xFE000000)}},
        // Only bits 31:24 decide: the lowest of them set is a placed window.
        {"bar = 0x01000000\ncommand = 0x6\n", {R32(BridgeBar, 0x01000000)}},
        {"bar = 0\ncommand = 0x0104\n",
         {R32(BridgeBar, 0), W32(BridgeBar, 0xD0000000), R8(BridgeCommand, 0x04),
          W8(BridgeCommand, 0x06)}},
        {"bar = 0\ncommand = 0\n",
         {R32(BridgeBar, 0), W32(BridgeBar, 0xD0000000), R8(BridgeCommand, 0x00),
          W8(BridgeCommand, 0x02)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bridge);
        TestBoard tb(std::string("[sideband_bridge]\n") + c.bridge);
        tb.ClearTrace();
        ProgramSidebandBridgeBar();
        EXPECT_EQ(tb.Accesses(), c.expected);
    }
}

TEST(ProgramSmbusBase, GivesTheControllerExactlyTheBase0xEFA0) {
    // 0x0000F041: a base that firmware left elsewhere. Keeping its bits of 15:5 would give
    // 0xFFE0, and the write to port 0xEFA0 would miss the controller.
    for (uint32_t old : {0x00000001u, 0x0000F041u, 0x0000FFE1u}) {
        SCOPED_TRACE(Hex(old));
        TestBoard tb("[smbus]\nbase_register = " + Hex(old) +
                     "\nhost_config = 0x06\nhost_status = 0x42\n");
        tb.ClearTrace();
        ProgramSmbusBase();
        EXPECT_EQ(WithoutSharedDataPointer(tb.Accesses()),
                  (std::vector<Access>{
                      R32(SmbusBar, old), W32(SmbusBar, 0xEFA0), R8(SmbusCommand, 0x00),
                      W8(SmbusCommand, 0x01), R8(SmbusHostConfig, 0x06), W8(SmbusHostConfig, 0x16),
                      R8(SmbusHostConfig, 0x16), W8(SmbusHostConfig, 0x1E),
                      R8(SmbusHostConfig, 0x1E), W8(SmbusHostConfig, 0x19), IoW8(0xEFA0, 0xFF)}));
        // The controller answered at 0xEFA0 and cleared its status.
        const auto& last = tb.platform().trace.entries.back();
        EXPECT_EQ(last.device, "smbus-io");
        EXPECT_EQ(last.registerName, "host status");
    }
}

TEST(ProgramSmbusBase, Bit4FollowsTheParameterByteOnlyWhenItIsZero) {
    const struct {
        const char* sharedData;
        uint8_t hostConfig, result;
        size_t hostConfigWrites; // 3 when bit 4 is set, else 2
    } cases[] = {
        {"parameter_0x11a = 0\n", 0x06, 0x19, 3},
        {"parameter_0x11a = 1\n", 0x06, 0x09, 2}, // bit 4 stays clear
        {"parameter_0x11a = 1\n", 0x16, 0x19, 2}, // bit 4 stays set
        {"present = false\n", 0x06, 0x09, 2},     // no record: bit 4 unchanged
        {"present = false\n", 0xF6, 0xF9, 2},
        {"parameter_block = false\n", 0x06, 0x09, 2}, // record without a parameter block
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.sharedData) + Hex(c.hostConfig));
        TestBoard tb(std::string("[shared_data]\n") + c.sharedData +
                     "[smbus]\nhost_config = " + Hex(c.hostConfig) + "\n");
        tb.ClearTrace();
        ProgramSmbusBase();
        size_t writes = 0;
        for (auto& a : Writes(tb.platform().trace)) {
            writes += a.address == SmbusHostConfig;
        }
        EXPECT_EQ(writes, c.hostConfigWrites);
        EXPECT_EQ(tb.platform().FindPci(0, 31, 1)->Get8(0x40), c.result);
    }
}

uint32_t Enc(uint32_t base, uint32_t length) {
    return (((length - 1) & 0xFC) << 16) | base | 1;
}

TEST(EnsurePort80Decode, ReadsAllFourDecodesAndWritesAtMostTheFirstThatDecides) {
    const struct {
        const char* what;
        std::vector<uint32_t> decodes;
        std::vector<std::pair<unsigned, uint32_t>> writes; // register index, value
    } cases[] = {
        {"all free", {0, 0, 0, 0}, {{0, 0x000C0081}}},
        {"0x80+4 stretched up", {Enc(0x80, 4), 0, 0, 0}, {{0, 0x000C0081}}},
        {"0x88+8 stretched down", {Enc(0x88, 8), 0, 0, 0}, {{0, 0x000C0081}}},
        {"inside the ports, next free taken", {Enc(0x84, 4), 0, 0, 0}, {{1, 0x000C0081}}},
        {"first deciding register wins",
         {Enc(0x84, 4), Enc(0x88, 16), 0, 0},
         {{1, Enc(0x80, 0x18)}}},
        {"0x80+256 covers", {Enc(0x80, 256), 0, 0, 0}, {}},
        {"0x70+32 covers", {Enc(0x70, 0x20), 0, 0, 0}, {}},
        {"all in use elsewhere",
         {Enc(0x20, 0x10), Enc(0x40, 0x40), Enc(0x90, 0x10), Enc(0x100, 0x100)},
         {}},
        {"disabled but in use", {0x00040080, Enc(0x90, 4), 0, 0}, {{0, 0x000C0081}}},
        // Base 0 is free whatever the other bits say.
        {"free with a mask", {0x00FC0001, 0, 0, 0}, {{0, 0x000C0081}}},
        {"free with a mask, first free taken", {Enc(0x84, 4), 0x00FC0001, 0, 0}, {{1, 0x000C0081}}},
        // Bits 31:24, 17:16 and 1 are ignored: 0x8C+4, stretched down to 0x80+16.
        {"ignored bits", {0xFF03008F, 0, 0, 0}, {{0, 0x000C0081}}},
        // A range from below 0x80 of 16 bytes or more can still end before 0x8F.
        {"0x7C+16 stretched up to 0x8F", {Enc(0x7C, 16), 0, 0, 0}, {{0, Enc(0x7C, 0x14)}}},
        {"0x40+0x44 stretched up to 0x8F", {Enc(0x40, 0x44), 0, 0, 0}, {{0, Enc(0x40, 0x50)}}},
        // Stretched down, a range can exceed what the register expresses: capped at 256.
        {"0x84+256 capped", {Enc(0x84, 256), 0, 0, 0}, {{0, 0x00FC0081}}},
        {"0x8C+256 capped", {Enc(0x8C, 256), 0, 0, 0}, {{0, 0x00FC0081}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string toml = "[lpc_bridge]\ndecode = [";
        for (uint32_t d : c.decodes) {
            toml += Hex(d) + ",";
        }
        TestBoard tb(toml + "]\n");
        tb.ClearTrace();
        EnsurePort80Decode();
        std::vector<Access> expected;
        for (unsigned i = 0; i < 4; ++i) {
            expected.push_back(R32(Decode0 + 4 * i, c.decodes[i]));
        }
        for (auto& [index, value] : c.writes) {
            expected.push_back(W32(Decode0 + 4 * index, value));
        }
        EXPECT_EQ(tb.Accesses(), expected);
    }
}

TEST(ApplyEarlyFixups, SetsAndClearsTheFourBitsLeavingTheOthers) {
    const struct {
        uint32_t d1, c6;
        uint8_t dc13, dc31;
        uint32_t d1After, c6After;
        uint8_t dc13After, dc31After;
    } cases[] = {
        {0x11, 0xF0F, 0x2F, 0xFF, 0x15, 0xF0E, 0x0F, 0xDF},
        // All other bits clear, then all set: each change touches its one bit only.
        {0, 0, 0, 0, 0x4, 0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFF, 0xFF, 0xFFFFFFFF, 0xFFFFFFFE, 0xDF, 0xDF},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(Hex(c.d1) + " " + Hex(c.c6));
        TestBoard tb("[sideband_bridge]\nbar = 0xD0000000\ncommand = 0x6\n"
                     "registers = { \"0xD1:0x3400\" = " +
                     Hex(c.d1) + ", \"0xC6:0x0F38\" = " + Hex(c.c6) +
                     " }\n[lpc_bridge]\nreg_dc = " + Hex(c.dc31) +
                     "\n[[pci.function]]\nbdf = \"0:13:2\"\nbytes = { \"0xDC\" = " + Hex(c.dc13) +
                     " }\n");
        tb.ClearTrace();
        ApplyEarlyFixups();
        EXPECT_EQ(Writes(tb.platform().trace),
                  (std::vector<Access>{W32(0xD0D13400, c.d1After), W32(0xD0C60F38, c.c6After),
                                       W8(PciConfigAddress(0, 13, 2, 0xDC), c.dc13After),
                                       W8(PciConfigAddress(0, 31, 0, 0xDC), c.dc31After)}));
        EXPECT_EQ(tb.board.sideband->Peek(0xD1, 0x3400), c.d1After);
        EXPECT_EQ(tb.board.sideband->Peek(0xC6, 0xF38), c.c6After);
    }
}

// The family decides whether the SMBus and the decodes are touched; the fix-ups always run.
TEST(FixedDecodesInTheBoot, FamiliesZeroAndOneLeaveTheSmbusAndTheDecodesAlone) {
    for (unsigned family : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(family);
        TestBoard tb("[soc]\ndevice_id = " + Hex(SocFamilyDeviceIds[family]) +
                     "\n[smbus]\n[lpc_bridge]\nreg_dc = 0x20\n"
                     "[policy.root_port]\nskip_reset_sequence = 1\n");
        tb.Boot();
        size_t smbus = 0, decodes = 0, dc = 0;
        for (auto& a : tb.Accesses()) {
            smbus += a.address >= PciConfigAddress(0, 31, 1, 0) &&
                     a.address < PciConfigAddress(0, 31, 2, 0);
            decodes += a.address >= Decode0 && a.address < Decode0 + 16;
            dc += a == W8(PciConfigAddress(0, 31, 0, 0xDC), 0x00);
        }
        const bool touched = family >= 2;
        EXPECT_EQ(smbus != 0, touched);
        EXPECT_EQ(decodes, touched ? 5u : 0u);
        EXPECT_EQ(dc, 1u);
    }
}

} // namespace
