// The SoC variant, from the host bridge's ids. Nothing is cached: the registers are read on
// every call.
#include "chipset/SocIdentification.h"

#include "chipset/RegisterAccess.h"

namespace {
constexpr uint32_t HostBridgeVendorId = PciConfigAddress(0, 0, 0, 0x00);
constexpr uint32_t HostBridgeDeviceId = PciConfigAddress(0, 0, 0, 0x02);
constexpr uint32_t HostBridgeRevisionId = PciConfigAddress(0, 0, 0, 0x08);
constexpr uint16_t Family3BlockIds = 0x80;

struct SteppingRow {
    uint8_t Family;
    uint8_t RevisionId;
    uint8_t Code;
};

// Within a family the codes grow with the revision id; callers compare them by magnitude.
static const SteppingRow SteppingTable[] = {
    {0, 0x06, 0x10}, {0, 0x07, 0x11}, {0, 0x08, 0x12}, {0, 0x0C, 0x13},
    {2, 0x0A, 0x50}, {2, 0x0B, 0x60}, {3, 0x00, 0x70}, {3, 0x01, 0x80},
    {3, 0x02, 0x90}, {3, 0x03, 0xA0}, {3, 0x06, 0xC0},
};

// Root ports of families 0 to 3.
static const uint8_t RootPortCounts[4] = {2, 0, 6, 6};
} // namespace

uint8_t GetSocFamily() {
    const uint16_t vendorId = MmioRead16(HostBridgeVendorId);
    const uint16_t deviceId = MmioRead16(HostBridgeDeviceId);
    if (vendorId != SocVendorId) {
        return SocFamilyUnknown;
    }
    for (uint8_t family = 0; family < 4; ++family) {
        if (deviceId == SocFamilyDeviceIds[family]) {
            return family;
        }
    }
    if (uint16_t(deviceId - SocFamilyDeviceIds[4]) < Family3BlockIds) {
        return 3;
    }
    return SocFamilyUnknown;
}

uint8_t GetSteppingCode() {
    const uint8_t revisionId = MmioRead8(HostBridgeRevisionId);
    const uint8_t family = GetSocFamily();
    for (const SteppingRow& row : SteppingTable) {
        if (row.Family == family && row.RevisionId == revisionId) {
            return row.Code;
        }
    }
    return SteppingUnknown;
}

uint8_t GetRootPortCount() {
    const uint8_t family = GetSocFamily();
    return family < 4 ? RootPortCounts[family] : 0;
}
