// The host bridge at 0:0:0: the ids that tell the SoC variant, and a plain register file for
// the rest of its configuration space (other steps read and write registers such as 0x50 and
// 0x54).
#pragma once

#include "sim/Platform.h"

namespace sim {

class HostBridge : public PciFunction {
  public:
    HostBridge(uint16_t vendorId, uint16_t deviceId, uint8_t revisionId);
};

} // namespace sim
