// SoC identification from the host bridge: families, stepping codes and root-port counts.
#include <cstdio>

#include "chipset/RegisterAccess.h"
#include "chipset/SocIdentification.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// These are the configuration addresses of bus 0, device 0, function 0, the host bridge. The trace
// tests compare them with the recorded reads, and HostBridgeModelTest reads and writes them
// directly, so both sides agree on one address per register.
constexpr uint32_t VendorId = PciConfigAddress(0, 0, 0, 0x00);
constexpr uint32_t DeviceId = PciConfigAddress(0, 0, 0, 0x02);
constexpr uint32_t RevisionId = PciConfigAddress(0, 0, 0, 0x08);
// The tests expect 0x80 consecutive ids from here, BlockFirst to BlockFirst + 0x7F, to count as
// family 3.
constexpr uint16_t BlockFirst = SocFamilyDeviceIds[4];

// The numbers are written in decimal. The longest text, with two five-digit ids and a three-digit
// revision, takes 60 characters and the terminator, so it fits the 96-byte buffer without being
// cut.
std::string Soc(uint16_t vendor, uint16_t device, uint8_t revision) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[soc]\nvendor_id = %u\ndevice_id = %u\nrevision_id = %u\n",
                  vendor, device, revision);
    return buf;
}

// The rows are filled by position, so the field order matters. A family or stepping of 0xFF is the
// expected answer for an unknown part, which also has 0 root ports.
struct Case {
    uint16_t vendor, device;
    uint8_t revision;
    uint8_t family, stepping, rootPorts;
};

// Each case gets its own board. The getters take no board argument, so tb has to stay alive until
// the last of them has run.
void Check(const Case& c) {
    TestBoard tb(Soc(c.vendor, c.device, c.revision));
    EXPECT_EQ(GetSocFamily(), c.family);
    EXPECT_EQ(GetSteppingCode(), c.stepping);
    EXPECT_EQ(GetRootPortCount(), c.rootPorts);
}

// SCOPED_TRACE lasts until the end of the loop body, so a failure inside Check is reported with
// the ids of its row. The int cast makes the revision print as a number and not as a character.
#define CHECK_CASES(cases)                                                                         \
    for (const Case& c : cases) {                                                                  \
        SCOPED_TRACE(::testing::Message() << std::hex << "vendor 0x" << c.vendor << " device 0x"   \
                                          << c.device << " revision 0x" << int(c.revision));       \
        Check(c);                                                                                  \
    }

TEST(SocIdentificationTest, SteppingCodesOfEachFamily) {
    const uint16_t v = SocVendorId;
    const uint16_t* id = SocFamilyDeviceIds;
    // An unlisted revision loses only the stepping: family 0 with revision 0x09 gives 0xFF but
    // still has 2 root ports. Family 3 has a gap too, with 0x05 and 0x07 unknown around 0x06,
    // which gives 0xC0.
    const Case cases[] = {
        {v, id[0], 0x06, 0, 0x10, 2}, {v, id[0], 0x07, 0, 0x11, 2}, {v, id[0], 0x08, 0, 0x12, 2},
        {v, id[0], 0x0C, 0, 0x13, 2}, {v, id[0], 0x09, 0, 0xFF, 2}, {v, id[0], 0x05, 0, 0xFF, 2},
        {v, id[1], 0x00, 1, 0xFF, 0}, {v, id[1], 0x06, 1, 0xFF, 0}, {v, id[1], 0x0A, 1, 0xFF, 0},
        {v, id[2], 0x0A, 2, 0x50, 6}, {v, id[2], 0x0B, 2, 0x60, 6}, {v, id[2], 0x0C, 2, 0xFF, 6},
        {v, id[2], 0x06, 2, 0xFF, 6}, {v, id[3], 0x00, 3, 0x70, 6}, {v, id[3], 0x01, 3, 0x80, 6},
        {v, id[3], 0x02, 3, 0x90, 6}, {v, id[3], 0x03, 3, 0xA0, 6}, {v, id[3], 0x04, 3, 0xFF, 6},
        {v, id[3], 0x05, 3, 0xFF, 6}, {v, id[3], 0x06, 3, 0xC0, 6}, {v, id[3], 0x07, 3, 0xFF, 6},
        {v, id[3], 0xFF, 3, 0xFF, 6},
    };
    CHECK_CASES(cases)
}

TEST(SocIdentificationTest, FamilyThreeBlockAndForeignHostBridges) {
    const uint16_t v = SocVendorId;
    // Both ends of the block are tried, then a known device id under another vendor, which must
    // not match. The all-ones row is what a configuration read returns when no device answers.
    const Case cases[] = {
        {v, BlockFirst, 0x06, 3, 0xC0, 6},
        {v, uint16_t(BlockFirst + 0x7F), 0x00, 3, 0x70, 6},
        {v, uint16_t(BlockFirst - 1), 0x00, 0xFF, 0xFF, 0}, // wraps far above the block
        {uint16_t(v ^ 0x0101), SocFamilyDeviceIds[3], 0x03, 0xFF, 0xFF, 0},
        {uint16_t(v ^ 0x0101), SocFamilyDeviceIds[0], 0x06, 0xFF, 0xFF, 0},
        {0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 0},
    };
    CHECK_CASES(cases)
    // Just past the block, unless that id is one of the other families'.
    const uint16_t past = uint16_t(BlockFirst + 0x80);
    if (past != SocFamilyDeviceIds[0] && past != SocFamilyDeviceIds[1] &&
        past != SocFamilyDeviceIds[2]) {
        Check({v, past, 0x00, 0xFF, 0xFF, 0});
    }
}

// Every call reads the registers again: the revision first, then the ids.
TEST(SocIdentificationTest, EachCallReadsTheHostBridgeAfresh) {
    TestBoard tb(Soc(SocVendorId, SocFamilyDeviceIds[2], 0x0B));
    // The results are dropped because only the trace counts: the stepping call makes the first
    // three reads, the root-port call the last two.
    GetSteppingCode();
    GetRootPortCount();
    const uint16_t v = SocVendorId, d = SocFamilyDeviceIds[2];
    EXPECT_EQ(tb.Accesses(),
              (std::vector<Access>{R8(RevisionId, 0x0B), R16(VendorId, v), R16(DeviceId, d),
                                   R16(VendorId, v), R16(DeviceId, d)}));
    // A foreign vendor still has its device id read.
    TestBoard foreign(Soc(0x1234, SocFamilyDeviceIds[2], 0x0B));
    GetSocFamily();
    EXPECT_EQ(foreign.Accesses(), (std::vector<Access>{R16(VendorId, 0x1234), R16(DeviceId, d)}));
}

TEST(SocIdentificationTest, DefaultPlatformIsFamilyThreeWithASteppingCode) {
    TestBoard tb;
    EXPECT_EQ(GetSocFamily(), 3);
    EXPECT_NE(GetSteppingCode(), SteppingUnknown);
}

} // namespace

namespace {

TEST(HostBridgeModelTest, IdsAreReadOnlyAndOtherRegistersPlainStorage) {
    TestBoard tb(R"(
[soc]
device_id = 0x0C10
[soc.host_bridge]
registers = { "0x00" = 0x11112222, "0x50" = 0x12345678 }
)");
    EXPECT_EQ(MmioRead32(PciConfigAddress(0, 0, 0, 0x50)), 0x12345678u);
    MmioWrite32(PciConfigAddress(0, 0, 0, 0x54), 0xA5A5A5A5);
    EXPECT_EQ(MmioRead32(PciConfigAddress(0, 0, 0, 0x54)), 0xA5A5A5A5u);
    // This 32-bit write covers the vendor and the device id together, so both are read back. The
    // 0x11112222 given for register 0x00 in the platform text must not show either.
    MmioWrite32(VendorId, 0);
    EXPECT_EQ(MmioRead16(VendorId), SocVendorId);
    EXPECT_EQ(MmioRead16(DeviceId), 0x0C10);
}

} // namespace
