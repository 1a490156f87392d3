// The graphics device at 0:2:0 with its register 0x62, and the report of the graphics memory
// settings: host-bridge registers 0x50 and 0x54 (the host bridge's own model holds them), the
// byte at 0:2:0 offset 0x62, and the policy's GraphicsConfig fields after the boot.
//
//   [graphics]
//   present = true         # default: true when the section is there
//   vendor_id = 0x7E57     # default: the build's SocVendorId
//   device_id = 0x0D02
//   reg_62 = 0x00          # the byte at 0x62 at reset
//   [graphics.pci]         # further configuration registers (registers/bytes)
#include <cstring>

#include "BuildSettings.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/HostBridge.h"

namespace sim {

namespace {
void Report(Board& board, const PciFunction* gfx, std::vector<ReportSection>& out) {
    ReportSection r{"graphics", "Graphics memory settings", {}, {}};
    if (board.hostBridge != nullptr) {
        const uint16_t v50 = board.hostBridge->Get16(0x50);
        const uint8_t v54 = board.hostBridge->Get8(0x54);
        r.lines.push_back("host bridge 0x50 = " + Hex(v50, 4) + " (bits 13:8 " +
                          Hex((v50 >> 8) & 0x3F, 2) + ", bits 7:6 " +
                          std::to_string((v50 >> 6) & 3) + ", bit 1 " +
                          std::to_string((v50 >> 1) & 1) + "), 0x54 = " + Hex(v54, 2) + " (bit 4 " +
                          std::to_string((v54 >> 4) & 1) + ")");
        r.data["host_bridge_0x50"] = v50;
        r.data["host_bridge_0x54"] = v54;
    }
    if (gfx != nullptr) {
        r.lines.push_back("graphics device 0:2:0 0x62 = " + Hex(gfx->Get8(0x62), 2));
        r.data["graphics_0x62"] = gfx->Get8(0x62);
    } else {
        r.lines.push_back("no graphics device at 0:2:0");
        r.data["graphics_0x62"] = nullptr;
    }
    if (const uint8_t* b =
            FindPolicyBlock(board, guids::SiliconPolicyPpi, guids::GraphicsConfig, 0x22)) {
        const uint16_t field6 = uint16_t(b[0x20] | (b[0x21] << 8));
        r.lines.push_back("policy GraphicsConfig now: Reg50Field8 " + Hex(b[0x1C], 2) +
                          ", Reg50Bit1 " + Hex(b[0x1D], 2) + ", Reg62Field0 " + Hex(b[0x1E], 2) +
                          ", GraphicsEnable " + Hex(b[0x1F], 2) + ", Reg50Field6 " +
                          Hex(field6, 4));
        r.data["policy"] = {{"reg50_field8", b[0x1C]},
                            {"reg50_bit1", b[0x1D]},
                            {"reg62_field0", b[0x1E]},
                            {"graphics_enable", b[0x1F]},
                            {"reg50_field6", field6}};
    } else {
        r.lines.push_back("no GraphicsConfig in the silicon policy");
        r.data["policy"] = nullptr;
    }
    out.push_back(std::move(r));
}
} // namespace

void AddGraphics(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("graphics");
    PciFunction* gfx = nullptr;
    if (s.Bool("present", root.Has("graphics"))) {
        Platform& p = *board.platform;
        gfx = p.AddDevice(std::make_unique<PciFunction>());
        ApplyPciRegisters(*gfx, s.Section("pci"));
        gfx->Set16(0x00, uint16_t(s.Uint("vendor_id", SocVendorId, 0xFFFF)));
        gfx->Set16(0x02, uint16_t(s.Uint("device_id", 0x0D02, 0xFFFF)));
        for (uint32_t o = 0; o < 4; ++o) {
            gfx->writeMask[o] = 0;
        }
        gfx->Set8(0x62, uint8_t(s.Uint("reg_62", 0, 0xFF)));
        p.MapPci("graphics", 0, 2, 0, gfx);
    }
    board.reporters.push_back(
        [gfx](Board& b, std::vector<ReportSection>& out) { Report(b, gfx, out); });
}

} // namespace sim
