// GraphicsConfig, the graphics block of the silicon policy, from [policy.graphics]. Every field
// is at its offset in the block (header included); an absent key gives 0, so an absent section
// is a policy that disables graphics.
//
//   [policy.graphics]
//   reg50_field8 = 0x05      # 0x1C  bits 5:0 become host bridge 0x50 bits 13:8
//   reg50_bit1 = 1           # 0x1D  host bridge 0x50 bit 1 set (non-zero) or cleared
//   reg62_field0 = 0x02      # 0x1E  ORed into 0:2:0 0x62 after its bits 4:0 are cleared
//   graphics_enable = 1      # 0x1F  0 selects the disable path
//   reg50_field6 = 1         # 0x20  (u16) when non-zero, bits 1:0 become 0x50 bits 7:6
//   block_size = 0x24        # bytes the block's header gives; a smaller one drops the
//                            # fields past it
#include "sim/Devices.h"

namespace sim {

namespace {
constexpr uint32_t BlockSize = 0x24;    // 0x22 bytes of header and fields, rounded to 4
constexpr uint32_t MinBlockSize = 0x1C; // the header, which holds the GUID and the size
} // namespace

std::vector<uint8_t> BuildGraphicsConfigBlock(const ConfigSection& s) {
    std::vector<uint8_t> block(BlockSize, 0);
    block[0x1C] = uint8_t(s.Uint("reg50_field8", 0, 0xFF));
    block[0x1D] = uint8_t(s.Uint("reg50_bit1", 0, 0xFF));
    block[0x1E] = uint8_t(s.Uint("reg62_field0", 0, 0xFF));
    block[0x1F] = uint8_t(s.Uint("graphics_enable", 0, 0xFF));
    const uint16_t field6 = uint16_t(s.Uint("reg50_field6", 0, 0xFFFF));
    block[0x20] = uint8_t(field6);
    block[0x21] = uint8_t(field6 >> 8);
    block.resize(s.Uint("block_size", BlockSize, 0x1000));
    if (block.size() < MinBlockSize) {
        s.Fail("block_size", "at least 0x1C, the size of the block header");
    }
    return block;
}

} // namespace sim
