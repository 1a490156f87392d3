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
#include "sim/Records.h"

namespace sim {

namespace {
void Report(Board& board, const PciFunction* gfx, std::vector<ReportSection>& out) {
    ReportSection r{"graphics", "Graphics memory settings", ReportValue::Record()};
    if (board.hostBridge != nullptr) {
        r.data.Add("host_bridge_0x50", ReportValue::Hex(board.hostBridge->Get16(0x50), 4));
        r.data.Add("host_bridge_0x54", ReportValue::Hex(board.hostBridge->Get8(0x54), 2));
    }
    // None when there is no graphics device at 0:2:0.
    r.data.Add("graphics_0x62", gfx ? ReportValue::Hex(gfx->Get8(0x62), 2) : ReportValue());
    // The policy block as it is now (the disable path writes two of its fields); none when the
    // silicon policy holds no GraphicsConfig.
    const RecordLayout& layout = records::GraphicsConfig;
    const uint32_t end = layout.Field("Reg50Field6").End();
    ReportValue& policy = r.data.Add("policy", ReportValue());
    if (const uint8_t* b =
            FindPolicyBlock(board, guids::SiliconPolicyPpi, guids::GraphicsConfig, end)) {
        const RecordView block(layout, b, end);
        for (const RecordField& f : layout.fields) {
            policy.Add(f.key, ReportValue::Hex(block.Get(f.name), int(2 * f.width)));
        }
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
