// The bridge at 0:31:0: its four generic I/O decode registers (0x84, 0x88, 0x8C, 0x90), which
// forward I/O ranges to the legacy bus, and the byte at 0xDC. Writes to a decode register are
// named by the range they forward; the report says which register forwards ports 0x80-0x8F.
//
//   [lpc_bridge]
//   present = true             # default: true when the section is there
//   vendor_id = 0x7E57         # default: the build's SocVendorId
//   device_id = 0x0D1F
//   decode = [0, 0, 0, 0]      # the decode registers at reset, 0x84 first
//   reg_dc = 0x20              # the byte at 0xDC at reset
//   [lpc_bridge.pci]           # further configuration registers (registers/bytes)
//
// A decode register holds: bit 0 enable, bits 15:2 the base, bits 23:18 the range size minus
// one (bits 7:2 of it), so ranges run from 4 to 256 bytes.
#include "BuildSettings.h"
#include "sim/Devices.h"

namespace sim {

namespace {
constexpr uint32_t FirstDecode = 0x84, DecodeCount = 4;

struct Range {
    uint32_t base, length;
    bool enabled;
};

Range DecodeRange(uint32_t v) {
    return {v & 0xFFFC, ((v >> 16) & 0xFC) + 4, (v & 1) != 0};
}

std::string RangeText(const Range& r) {
    if (r.base == 0) {
        return "free";
    }
    return "ports " + Hex(r.base, 2) + "-" + Hex(r.base + r.length - 1, 2) + " (" +
           std::to_string(r.length) + " bytes" + (r.enabled ? "" : ", disabled") + ")";
}

class LpcBridge : public PciFunction {
  public:
    void ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        PciFunction::ConfigWrite(offset, width, value, note);
        if (offset >= FirstDecode && offset < FirstDecode + 4 * DecodeCount) {
            const uint32_t index = (offset - FirstDecode) / 4;
            note = "generic I/O decode " + std::to_string(index) + ": " + RangeText(Decode(index));
        }
    }
    Range Decode(uint32_t index) const { return DecodeRange(Get32(FirstDecode + 4 * index)); }
};

void Report(const LpcBridge& b, std::vector<ReportSection>& out) {
    ReportSection r{"lpc_bridge", "Generic I/O decodes (0:31:0)", ReportValue::Record()};
    ReportValue& decodes = r.data.Add("decodes", ReportValue::List());
    int forwarding = -1;
    for (uint32_t i = 0; i < DecodeCount; ++i) {
        const Range d = b.Decode(i);
        decodes.Push(ReportValue::Hex(b.Get32(FirstDecode + 4 * i), 8));
        if (forwarding < 0 && d.base != 0 && d.enabled && d.base <= 0x80 &&
            d.base + d.length >= 0x90) {
            forwarding = int(i);
        }
    }
    // The register that forwards ports 0x80 to 0x8F; none when no decode does.
    r.data.Add("port80_decode",
               forwarding < 0 ? ReportValue() : ReportValue::Hex(FirstDecode + 4 * forwarding));
    r.data.Add("reg_dc", ReportValue::Hex(b.Get8(0xDC), 2));
    out.push_back(std::move(r));
}
} // namespace

void AddLpcBridge(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("lpc_bridge");
    if (!s.Bool("present", root.Has("lpc_bridge"))) {
        return;
    }
    Platform& p = *board.platform;
    auto* b = p.AddDevice(std::make_unique<LpcBridge>());
    ApplyPciRegisters(*b, s.Section("pci"));
    b->Set16(0x00, uint16_t(s.Uint("vendor_id", SocVendorId, 0xFFFF)));
    b->Set16(0x02, uint16_t(s.Uint("device_id", 0x0D1F, 0xFFFF)));
    for (uint32_t o = 0; o < 4; ++o) {
        b->writeMask[o] = 0;
    }
    const std::vector<uint64_t> decode = s.UintArray("decode", 0xFFFFFFFF);
    if (decode.size() > DecodeCount) {
        s.Fail("decode", "at most four values, for 0x84, 0x88, 0x8C and 0x90");
    }
    for (size_t i = 0; i < decode.size(); ++i) {
        b->Set32(FirstDecode + 4 * uint32_t(i), uint32_t(decode[i]));
    }
    b->Set8(0xDC, uint8_t(s.Uint("reg_dc", 0x20, 0xFF)));
    p.MapPci("lpc-bridge", 0, 31, 0, b);
    board.reporters.push_back([b](Board&, std::vector<ReportSection>& out) { Report(*b, out); });
}

} // namespace sim
