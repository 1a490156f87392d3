// Graphics memory configuration: both paths as access sequences, the write-back into the
// policy block on the disable path, and the field arithmetic of the enable path.
#include <string>
#include <vector>

#include "chipset/RegisterAccess.h"
#include "module/PreMemorySteps.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/HostBridge.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// The step reads and writes 0x50 as 16 bits, but 0x54 and 0x62 as single bytes, so the expected
// accesses must use the matching widths.
constexpr uint32_t Hb50 = PciConfigAddress(0, 0, 0, 0x50);
constexpr uint32_t Hb54 = PciConfigAddress(0, 0, 0, 0x54);
constexpr uint32_t GfxVendor = PciConfigAddress(0, 2, 0, 0x00);
constexpr uint32_t Gfx62 = PciConfigAddress(0, 2, 0, 0x62);

std::string Hex(uint64_t v) {
    return sim::Hex(v);
}

// The policy text goes last, directly under its table header, so it may hold only keys of that
// table. An empty graphics text leaves the device out, and its vendor ID then reads 0xFFFF.
std::string Board(uint16_t reg50, uint8_t reg54, const std::string& graphics,
                  const std::string& policy) {
    return "[soc.host_bridge]\nregisters = { \"0x50\" = " + Hex(reg50) +
           ", \"0x54\" = " + Hex(reg54) + " }\n" + graphics + "\n[policy.graphics]\n" + policy +
           "\n";
}

// Returns a copy, so a snapshot taken before the step can be compared with one taken after it. It
// covers the block up to the end of Reg50Field6, at 0x22. A missing block fails the test and gives
// an empty vector.
std::vector<uint8_t> PolicyBlock(TestBoard& tb) {
    const uint32_t end = sim::records::GraphicsConfig.Field("Reg50Field6").End();
    const uint8_t* b = sim::FindPolicyBlock(tb.board, sim::guids::SiliconPolicyPpi,
                                            sim::guids::GraphicsConfig, end);
    EXPECT_NE(b, nullptr);
    return b ? std::vector<uint8_t>(b, b + end) : std::vector<uint8_t>{};
}

// The trace is cleared first, so the result holds the accesses of the step alone and none from
// setting up the board.
std::vector<Access> RunStep(TestBoard& tb) {
    tb.ClearTrace();
    ConfigureGraphicsMemory(tb.services());
    return tb.Accesses();
}

// The policy asks for the enable path with a non-zero field, so only the vendor ID of 0xFFFF can
// be what stops the step after its first write.
TEST(ConfigureGraphicsMemory, AnAbsentDeviceGetsOnlyBit1OfTheHostBridge) {
    TestBoard tb(Board(0x00C0, 0x10, "", "graphics_enable = 1\nreg50_field8 = 0x3F"));
    const auto before = PolicyBlock(tb);
    EXPECT_EQ(RunStep(tb),
              (std::vector<Access>{R16(Hb50, 0x00C0), W16(Hb50, 0x00C2), R16(GfxVendor, 0xFFFF)}));
    EXPECT_EQ(PolicyBlock(tb), before);
}

TEST(ConfigureGraphicsMemory, DisablePathClearsTheFieldsInTheRegistersAndInThePolicy) {
    TestBoard tb(Board(0xFFC5, 0xFF, "[graphics]\nreg_62 = 0xE0",
                       "graphics_enable = 0\nreg50_field8 = 0x2A\nreg50_field6 = 0x1234\n"
                       "reg50_bit1 = 7\nreg62_field0 = 0x11"));
    // Bit 1 is set first (0xFFC5 to 0xFFC7), before the device is looked for. The second write
    // clears bits 15:8 and 7:6, leaving 0x0007, and register 0x54 loses only bit 4.
    EXPECT_EQ(RunStep(tb),
              (std::vector<Access>{R16(Hb50, 0xFFC5), W16(Hb50, 0xFFC7), R16(GfxVendor, 0x7E57),
                                   R16(Hb50, 0xFFC7), W16(Hb50, 0x0007), R8(Hb54, 0xFF),
                                   W8(Hb54, 0xEF)}));
    const auto bytes = PolicyBlock(tb);
    const sim::RecordView block(sim::records::GraphicsConfig, bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(block.Get("Reg50Field8"), 0u);
    EXPECT_EQ(block.Get("Reg50Field6"), 0u);
    EXPECT_EQ(block.Get("Reg50Bit1"), 7u); // the other fields stay
    EXPECT_EQ(block.Get("Reg62Field0"), 0x11u);
    EXPECT_EQ(tb.platform().FindPci(0, 2, 0)->Get8(0x62), 0xE0);
}

TEST(ConfigureGraphicsMemory, EnablePathReplacesTheFieldsAndLeavesThePolicyAlone) {
    TestBoard tb(Board(0xC0C3, 0x10, "[graphics]\nreg_62 = 0xE0",
                       "graphics_enable = 1\nreg50_field8 = 0x45\nreg50_field6 = 0\n"
                       "reg50_bit1 = 0\nreg62_field0 = 0x02"));
    const auto before = PolicyBlock(tb);
    // Each field has its own read and write, so every read shows the previous result. Bits 15:14
    // go first, while 7:6 stay because Reg50Field6 is zero. Then 0x45 is cut to six bits, giving
    // 0x05 in bits 13:8. Bit 1, set at the start, is cleared last because Reg50Bit1 is zero.
    EXPECT_EQ(RunStep(tb),
              (std::vector<Access>{R16(Hb50, 0xC0C3), W16(Hb50, 0xC0C3), R16(GfxVendor, 0x7E57),
                                   R16(Hb50, 0xC0C3), W16(Hb50, 0x00C3), R16(Hb50, 0x00C3),
                                   W16(Hb50, 0x05C3), R8(Gfx62, 0xE0), W8(Gfx62, 0xE2),
                                   R16(Hb50, 0x05C3), W16(Hb50, 0x05C1)}));
    EXPECT_EQ(PolicyBlock(tb), before);
}

TEST(ConfigureGraphicsMemory, EnablePathFieldResults) {
    // Register 0x62 keeps its bits 7:5 and has the whole policy byte ORed in: 0xE0 with 0x25 gives
    // 0xE5. For register 0x50, a Reg50Field6 of 5 puts its low two bits, 01, into bits 7:6, which
    // with bit 1 makes 0x0042.
    const struct {
        uint16_t reg50;
        uint8_t reg62;
        const char* policy;
        uint16_t result50;
        uint8_t result62;
    } cases[] = {
        {0x0000, 0xE0, "reg50_field6 = 5\nreg50_bit1 = 1\nreg62_field0 = 0x1F", 0x0042, 0xFF},
        {0x00C0, 0xE0, "reg50_field6 = 2\nreg50_bit1 = 1\nreg62_field0 = 0x25", 0x0082, 0xE5},
        {0xFFFF, 0x1F, "reg50_field8 = 0xFF\nreg62_field0 = 0", 0x3FFD, 0x00},
        // Reg50Field6 is 16 bits: 0x100 is non-zero, and its bits 1:0 clear bits 7:6.
        {0x00C0, 0xE0, "reg50_field6 = 0x100\nreg50_bit1 = 1", 0x0002, 0xE0},
        // Any non-zero GraphicsEnable and Reg50Bit1 count as set.
        {0x0000, 0xE0, "graphics_enable = 2\nreg50_field8 = 0x01\nreg50_bit1 = 2", 0x0102, 0xE0},
        // Bits 13:8 are replaced, whatever they held; Reg62Field0 goes in whole.
        {0x3F00, 0x00, "reg50_field8 = 0x01\nreg62_field0 = 0x25", 0x0100, 0x25},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.policy);
        const std::string policy = c.policy;
        // The enable key is added only where the case does not set it, since TOML does not allow a
        // key twice in one table.
        TestBoard tb(Board(
            c.reg50, 0, "[graphics]\nreg_62 = " + Hex(c.reg62),
            (policy.find("graphics_enable") == std::string::npos ? "graphics_enable = 1\n" : "") +
                policy));
        RunStep(tb);
        EXPECT_EQ(tb.board.hostBridge->Get16(0x50), c.result50);
        EXPECT_EQ(tb.platform().FindPci(0, 2, 0)->Get8(0x62), c.result62);
    }
}

TEST(ConfigureGraphicsMemory, WithoutItsPolicyBlockOnlyBit1IsSet) {
    // A block that ends before the last byte of Reg50Field6 counts as none.
    for (const char* policy :
         {"[policy]\nsilicon_ppi = false\n", "[policy.graphics]\npresent = false\n",
          "[policy.graphics]\nblock_size = 0x21\ngraphics_enable = 1\n"}) {
        SCOPED_TRACE(policy);
        // Built without Board, which would open the policy table a second time.
        TestBoard tb(
            std::string("[soc.host_bridge]\nregisters = { \"0x50\" = 0x8000 }\n[graphics]\n") +
            policy);
        EXPECT_EQ(RunStep(tb), (std::vector<Access>{R16(Hb50, 0x8000), W16(Hb50, 0x8002)}));
    }
    // One that ends right after it is used.
    TestBoard tb(Board(0x8000, 0, "[graphics]",
                       "block_size = 0x22\ngraphics_enable = 1\nreg50_field8 = 0x01"));
    RunStep(tb);
    // From 0x8000, bit 15 is cleared and Reg50Field8 puts 1 into bits 13:8. Bit 1 ends clear,
    // which tells this result from the 0x8002 of a block that is not used.
    EXPECT_EQ(tb.board.hostBridge->Get16(0x50), 0x0100);
}

} // namespace
