// The host register-access layer: one access of the stated width per call, in call order.
#include "chipset/RegisterAccess.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// These tests call the register functions against a simulated platform and compare both the
// returned values and the recorded accesses. Scratch keeps a single value for its whole window,
// whatever the offset or width, so a value written at one address is read back at another. SetUp
// maps it and then clears the trace, which leaves only the accesses of the test itself to compare.
// The address tests need no device, since they check plain arithmetic.
class Scratch : public sim::MmioDevice {
  public:
    uint64_t MmioRead(uint32_t, unsigned, std::string&) override { return value; }
    void MmioWrite(uint32_t, unsigned, uint64_t v, std::string&) override { value = v; }
    uint64_t value = 0xFFFFFFFF;
};

class RegisterAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch = tb.platform().AddDevice(std::make_unique<Scratch>());
        tb.platform().MapMmio("scratch", 0xFE000000, 0x1000, scratch);
        tb.ClearTrace();
    }
    TestBoard tb;
    // The platform owns the device, so this pointer is valid only as long as tb.
    Scratch* scratch = nullptr;
};

TEST_F(RegisterAccessTest, ReadModifyWriteFormsAreOneReadThenOneWriteOfTheirWidth) {
    scratch->value = 0xFFFF;
    // (0xFFFF & 0x7F) | 0x400 = 0x047F, so the AND is applied before the OR.
    EXPECT_EQ(MmioAndThenOr16(0xFE000010, 0x7F, 0x400), 0x047F);
    scratch->value = 0x12345678;
    // A plain write returns the value written and records no read.
    EXPECT_EQ(MmioWrite16(0xFE000020, 0xABCD), 0xABCD);
    scratch->value = 0xF0F0F0F0;
    EXPECT_EQ(MmioAnd32(0xFE000030, 0x0000FFFF), 0x0000F0F0u);
    EXPECT_EQ(MmioOr32(0xFE000030, 0x1), 0x0000F0F1u);
    // Bit 15 of 0xF0F1 is already set, so the value does not change, but the write must still take
    // place.
    EXPECT_EQ(MmioOr16(0xFE000040, 0x8000), 0xF0F1);
    MmioWrite8(0xFE000050, 0x5A);
    EXPECT_EQ(MmioRead8(0xFE000050), 0x5A);
    EXPECT_EQ(tb.Accesses(),
              (std::vector<Access>{
                  R16(0xFE000010, 0xFFFF), W16(0xFE000010, 0x047F), W16(0xFE000020, 0xABCD),
                  R32(0xFE000030, 0xF0F0F0F0), W32(0xFE000030, 0x0000F0F0),
                  R32(0xFE000030, 0x0000F0F0), W32(0xFE000030, 0x0000F0F1), R16(0xFE000040, 0xF0F1),
                  W16(0xFE000040, 0xF0F1), W8(0xFE000050, 0x5A), R8(0xFE000050, 0x5A)}));
}

TEST_F(RegisterAccessTest, PortsAndProcessorOperationsAreRecordedInOrder) {
    IoWrite32(0x80, 0xDEADBEEF);
    IoWrite8(0xEFA0, 0xFF);
    // Null is accepted for all four outputs; the return value is the leaf that was asked for.
    EXPECT_EQ(Cpuid(0x80000000, nullptr, nullptr, nullptr, nullptr), 0x80000000u);
    WriteMsr64(0x1234, 0x1122334455667788ull);
    EXPECT_EQ(ReadMsr64(0x1234), 0x1122334455667788ull);
    DisableInterrupts();
    // Asking for the interrupt state is recorded as well, which is why ReadInterruptFlag appears
    // twice in the expected list.
    EXPECT_FALSE(InterruptsEnabled());
    EnableInterrupts();
    EXPECT_TRUE(InterruptsEnabled());
    std::vector<sim::AccessKind> kinds;
    for (auto& e : tb.platform().trace.entries) {
        kinds.push_back(e.kind);
    }
    using K = sim::AccessKind;
    EXPECT_EQ(kinds, (std::vector<K>{K::IoWrite, K::IoWrite, K::Cpuid, K::MsrWrite, K::MsrRead,
                                     K::DisableInterrupts, K::ReadInterruptFlag,
                                     K::EnableInterrupts, K::ReadInterruptFlag}));
    auto acc = tb.Accesses();
    EXPECT_EQ(acc[0], IoW32(0x80, 0xDEADBEEF)); // all 32 bits in one access
    EXPECT_EQ(acc[1], IoW8(0xEFA0, 0xFF));
}

TEST(PciConfigAddressTest, FollowsTheEcamRule) {
    // 13 << 15 = 0x68000, and adding 0xE1 to the base gives 0xE00680E1.
    EXPECT_EQ(PciConfigAddress(0, 13, 0, 0xE1), 0xE00680E1u);
    EXPECT_EQ(PciConfigAddress(0, 31, 1, 0x20), 0xE00F9020u);
    EXPECT_EQ(PciConfigAddress(0, 0, 2, 0x80), 0xE0002080u);
    // The highest bus, device, function and offset fill all 28 address bits, giving 0xEFFFFFFF,
    // which still fits in 32 bits.
    EXPECT_EQ(PciConfigAddress(255, 31, 7, 0xFFF), uint32_t(0xE0000000u + 0x0FFFFFFFu));
}

TEST_F(RegisterAccessTest, UnclaimedConfigurationSpaceReadsAllOnesAtEveryWidth) {
    // Nothing answers at device 5, and all ones is how PCI software recognises an absent function.
    EXPECT_EQ(MmioRead8(PciConfigAddress(0, 5, 0, 0)), 0xFF);
    EXPECT_EQ(MmioRead16(PciConfigAddress(0, 5, 0, 0)), 0xFFFF);
    EXPECT_EQ(MmioRead32(PciConfigAddress(0, 5, 0, 0)), 0xFFFFFFFFu);
}

} // namespace
