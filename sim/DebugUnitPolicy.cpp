// DebugUnitConfig, the debug unit's policy block, from [policy.debug_unit]. Every field is at
// its offset in the block (header included); an absent key gives 0, so an absent section is
// a unit that is off.
//
//   [policy.debug_unit]
//   enable_mode = 1          # 0x1C   forwarded_flag = 0      # 0x1D
//   table_enable = 1         # 0x1E   second_copy_enable = 1  # 0x1F
//   window0_size_mib = 16    # 0x20   window1_size_mib = 16   # 0x24
//   mode = 1                 # 0x28   window0_option = 0      # 0x29
//   window1_option = 0       # 0x2A   reg1c00_field4 = 0      # 0x2B
//   reg1c00_field20 = 0      # 0x2C   reg1c00_field16 = 0     # 0x2D
//   reg17080_setting = 4     # 0x2E   ipc_eb_setting = 4      # 0x2F
//   extra_enable = 0         # 0x30
#include "sim/Devices.h"

namespace sim {

namespace {
struct Field {
    const char* key;
    uint32_t offset;
    unsigned bytes;
};

const Field DebugUnitConfigFields[] = {
    {"enable_mode", 0x1C, 1},
    {"forwarded_flag", 0x1D, 1},
    {"table_enable", 0x1E, 1},
    {"second_copy_enable", 0x1F, 1},
    {"window0_size_mib", 0x20, 4},
    {"window1_size_mib", 0x24, 4},
    {"mode", 0x28, 1},
    {"window0_option", 0x29, 1},
    {"window1_option", 0x2A, 1},
    {"reg1c00_field4", 0x2B, 1},
    {"reg1c00_field20", 0x2C, 1},
    {"reg1c00_field16", 0x2D, 1},
    {"reg17080_setting", 0x2E, 1},
    {"ipc_eb_setting", 0x2F, 1},
    {"extra_enable", 0x30, 1},
};

constexpr uint32_t BlockSize = 0x34; // 0x31 bytes of header and fields, rounded to 4
} // namespace

std::vector<uint8_t> BuildDebugUnitConfigBlock(const ConfigSection& s) {
    std::vector<uint8_t> block(BlockSize, 0);
    for (const Field& f : DebugUnitConfigFields) {
        const uint64_t max = f.bytes == 4 ? 0xFFFFFFFFull : 0xFFull;
        const uint64_t v = s.Uint(f.key, 0, max);
        for (unsigned i = 0; i < f.bytes; ++i) {
            block[f.offset + i] = uint8_t(v >> (8 * i));
        }
    }
    return block;
}

} // namespace sim
