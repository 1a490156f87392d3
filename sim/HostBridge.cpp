// The host bridge at 0:0:0.
//
//   [soc]
//   vendor_id = 0x7E57     # default: the SocVendorId setting
//   device_id = 0x0D05     # default: the family-3 id, SocFamilyDeviceIds[3]
//   revision_id = 0x03     # default: a family-3 revision with a stepping code
//
//   [soc.host_bridge]      # the rest of the configuration space at reset
//   registers = { "0x50" = 0x00000000 }   # 32-bit values at dword offsets
//   bytes = { "0x54" = 0x00 }             # single bytes
//
// The ids and the revision are read-only; every other register is plain storage.
#include "sim/HostBridge.h"

#include "BuildSettings.h"
#include "sim/Devices.h"

namespace sim {

HostBridge::HostBridge(uint16_t vendorId, uint16_t deviceId, uint8_t revisionId) {
    Set16(0x00, vendorId);
    Set16(0x02, deviceId);
    Set8(0x08, revisionId);
    for (uint32_t o : {0x00u, 0x01u, 0x02u, 0x03u, 0x08u}) {
        writeMask[o] = 0;
    }
}

void AddHostBridge(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("soc");
    const uint16_t vendorId = uint16_t(s.Uint("vendor_id", SocVendorId, 0xFFFF));
    const uint16_t deviceId = uint16_t(s.Uint("device_id", SocFamilyDeviceIds[3], 0xFFFF));
    const uint8_t revisionId = uint8_t(s.Uint("revision_id", 0x03, 0xFF));
    auto* hb =
        board.platform->AddDevice(std::make_unique<HostBridge>(vendorId, deviceId, revisionId));
    ApplyPciRegisters(*hb, s.Section("host_bridge"));
    // The ids come from the keys above, whatever the register table says.
    hb->Set16(0x00, vendorId);
    hb->Set16(0x02, deviceId);
    hb->Set8(0x08, revisionId);
    board.hostBridge = hb;
    board.platform->MapPci("host-bridge", 0, 0, 0, hb);
}

} // namespace sim
