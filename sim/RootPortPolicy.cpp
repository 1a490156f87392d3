// RootPortResetConfig, the block of the root-port policy, from [policy.root_port]: one record
// per root port (at 0x1C + 12 * port), DelayStartTicks at 0x64 and SkipResetSequence at 0x68.
// An absent key gives 0: no registers to sequence, no fix-ups, no recorded delay start.
//
//   [policy.root_port]
//   fixup_enable = [1, 1, 1, 1, 1, 1]          # record + 0, per port
//   post_delay_registers = [0xB30104, ...]     # record + 4, port in bits 23:16, offset 15:0
//   pre_delay_registers = [0xB30100, ...]      # record + 8
//   delay_start_ticks = 0                      # PM timer reading the 100 ms count from
//   skip_reset_sequence = 0
//   block_size = 0x6C                          # bytes the block's header gives; a smaller
//                                              # one drops the fields past it
//
// Also the lookup of a policy block in its producer's table, for the reports.
#include <cstring>

#include "sim/Devices.h"
#include "sim/Guids.h"

namespace sim {

namespace {
constexpr uint32_t BlockSize = 0x6C;    // 0x69 bytes of header and fields, rounded to 4
constexpr uint32_t MinBlockSize = 0x1C; // the header, which holds the GUID and the size
constexpr unsigned Ports = 6;

void Put32(std::vector<uint8_t>& b, uint32_t offset, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        b[offset + i] = uint8_t(v >> (8 * i));
    }
}
} // namespace

std::vector<uint8_t> BuildRootPortResetConfigBlock(const ConfigSection& s) {
    std::vector<uint8_t> block(BlockSize, 0);
    const struct {
        const char* key;
        uint32_t at;
    } arrays[] = {{"fixup_enable", 0}, {"post_delay_registers", 4}, {"pre_delay_registers", 8}};
    for (auto& a : arrays) {
        const std::vector<uint64_t> values = s.UintArray(a.key, 0xFFFFFFFF);
        if (values.size() > Ports) {
            s.Fail(a.key, "at most six values, one per root port");
        }
        for (unsigned i = 0; i < values.size(); ++i) {
            Put32(block, 0x1C + 12 * i + a.at, uint32_t(values[i]));
        }
    }
    Put32(block, 0x64, uint32_t(s.Uint("delay_start_ticks", 0, 0xFFFFFFFF)));
    block[0x68] = uint8_t(s.Uint("skip_reset_sequence", 0, 0xFF));
    block.resize(s.Uint("block_size", BlockSize, 0x1000));
    if (block.size() < MinBlockSize) {
        s.Fail("block_size", "at least 0x1C, the size of the block header");
    }
    return block;
}

const uint8_t* FindPolicyBlock(Board& board, const EFI_GUID& ppiGuid, const EFI_GUID& blockGuid,
                               uint32_t minLength) {
    for (auto& ppi : board.core->ppis()) {
        if (!(ppi.guid == ppiGuid)) {
            continue;
        }
        const uint8_t* header = board.platform->RamPointer(ppi.ppi, 0x24);
        if (header == nullptr) {
            return nullptr;
        }
        const uint32_t size = header[2] | (header[3] << 8);
        const uint32_t count = header[0x1E] | (header[0x1F] << 8);
        const uint8_t* t = board.platform->RamPointer(ppi.ppi, size);
        uint32_t offset = 0x24;
        for (uint32_t i = 0; t != nullptr && i < count && offset + 0x1C <= size; ++i) {
            EFI_GUID g;
            std::memcpy(&g, t + offset + 8, sizeof g);
            if (g == blockGuid) {
                return offset + minLength <= size ? t + offset : nullptr;
            }
            const uint32_t blockSize = t[offset + 2] | (t[offset + 3] << 8);
            if (blockSize == 0) {
                break;
            }
            offset += blockSize;
        }
        return nullptr;
    }
    return nullptr;
}

} // namespace sim
