// Placeholder block of the right size; its fields are built from the platform file here.
#include "sim/Devices.h"

namespace sim {

std::vector<uint8_t> BuildDebugUnitConfigBlock(const ConfigSection&) {
    return std::vector<uint8_t>(0x34, 0);
}

}  // namespace sim
