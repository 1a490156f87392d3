// Graphics memory settings of the policy, applied to the host bridge and the graphics device;
// when the policy disables graphics, the fields are cleared instead, in the registers and in
// the policy block, so that later readers of the policy see them as 0.
#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "module/PolicyAndHobs.h"
#include "module/PreMemorySteps.h"

namespace {
// GraphicsConfig, offsets from the start of the block.
constexpr uint32_t GraphicsReg50Field8 = 0x1C;
constexpr uint32_t GraphicsReg50Bit1 = 0x1D;
constexpr uint32_t GraphicsReg62Field0 = 0x1E;
constexpr uint32_t GraphicsEnable = 0x1F;
constexpr uint32_t GraphicsReg50Field6 = 0x20;

constexpr uint32_t HostBridge50 = PciConfigAddress(0, 0, 0, 0x50);
constexpr uint32_t HostBridge54 = PciConfigAddress(0, 0, 0, 0x54);
constexpr uint32_t GraphicsVendorId = PciConfigAddress(0, 2, 0, 0x00);
constexpr uint32_t Graphics62 = PciConfigAddress(0, 2, 0, 0x62);
// The last field of GraphicsConfig is the 16-bit Reg50Field6 at 0x20.
constexpr uint32_t GraphicsConfigFieldsEnd = 0x22;
} // namespace

void ConfigureGraphicsMemory(const EFI_PEI_SERVICES** PeiServices) {
    uint8_t* config = LocatePolicyBlock(PeiServices, &SiliconPolicyPpiGuid, &GraphicsConfigGuid,
                                        GraphicsConfigFieldsEnd);
    MmioOr16(HostBridge50, 0x0002);
    // Without the policy block there is nothing to apply, and no block to clear fields in.
    if (config == nullptr) {
        return;
    }
    if (MmioRead16(GraphicsVendorId) == 0xFFFF) {
        return;
    }

    if (ReadU8(config, GraphicsEnable) == 0) {
        MmioAndThenOr16(HostBridge50, 0x003F, 0x0002);
        WriteU16(config, GraphicsReg50Field6, 0);
        WriteU8(config, GraphicsReg50Field8, 0);
        MmioWrite8(HostBridge54, uint8_t(MmioRead8(HostBridge54) & ~(1u << 4)));
        return;
    }

    MmioWrite16(HostBridge50, uint16_t(MmioRead16(HostBridge50) & 0x00FF));
    MmioOr16(HostBridge50, uint16_t((ReadU8(config, GraphicsReg50Field8) & 0x3F) << 8));
    const uint16_t field6 = ReadU16(config, GraphicsReg50Field6);
    if (field6 != 0) {
        MmioAndThenOr16(HostBridge50, 0xFF3F, uint16_t((field6 & 3) << 6));
    }
    MmioWrite8(Graphics62,
               uint8_t((MmioRead8(Graphics62) & 0xE0) | ReadU8(config, GraphicsReg62Field0)));
    if (ReadU8(config, GraphicsReg50Bit1) != 0) {
        MmioOr16(HostBridge50, 0x0002);
    } else {
        MmioWrite16(HostBridge50, uint16_t(MmioRead16(HostBridge50) & 0xFFFD));
    }
}
