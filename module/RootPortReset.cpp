// Reset sequencing of the PCI Express root ports: the policy's reset registers around a wait
// that gives the ports 100 ms from the moment the platform recorded, the clusters'
// configuration codes, and the per-port configuration fix-ups.
#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "chipset/Sideband.h"
#include "chipset/SocIdentification.h"
#include "module/EntryPoint.h"
#include "module/PeiServiceCalls.h"
#include "module/PmTimer.h"
#include "module/PolicyAndHobs.h"
#include "module/PreMemorySteps.h"

namespace {
// RootPortResetConfig, offsets from the start of the block.
constexpr uint32_t ResetRecordsOffset = 0x1C;
constexpr uint32_t ResetRecordSize = 12;
constexpr uint32_t RecordPortFixupEnable = 0;
constexpr uint32_t RecordPostDelayRegister = 4;
constexpr uint32_t RecordPreDelayRegister = 8;
constexpr uint32_t DelayStartTicksOffset = 0x64;
constexpr uint32_t SkipResetSequenceOffset = 0x68;
constexpr uint32_t RootPortResetConfigFieldsEnd = SkipResetSequenceOffset + 1;
constexpr uint32_t ResetRecordCount = 6; // the block has room for six ports

constexpr uint32_t RequiredDelayMs = 100;

struct RootPortCluster {
    uint8_t Device;
    uint8_t SidebandPort;
    uint8_t FirstPort;
};

static const RootPortCluster RootPortClusters[2] = {
    {0x14, 0xB3, 0},
    {0x13, 0xB4, 2},
};

// When a cluster's status bits are not all set, its ports may sit at other functions than
// their nominal ones, and the cluster's function map says where.
struct ClusterStatus {
    uint32_t Address;
    uint32_t Mask;
};
static const ClusterStatus ClusterStatusRegisters[2] = {
    {0xFE043034u, 0x00C00000u},
    {0xFE043038u, 0x00000078u},
};

constexpr uint32_t ClusterConfigRegister = 0xFC;
constexpr uint8_t ConfigReadOpcode = 4;
constexpr uint8_t AllByteEnables = 0xF;

constexpr uint32_t PortConfig338 = 0x338;
constexpr uint32_t PortConfigF4 = 0xF4;

const uint8_t* ResetRecord(const uint8_t* Block, uint32_t Port) {
    return Block + ResetRecordsOffset + ResetRecordSize * Port;
}

void ChangeNamedRegister(uint32_t Named, uint32_t AndMask, uint32_t OrMask) {
    const uint8_t port = uint8_t(Named >> 16);
    const uint32_t offset = Named & 0xFFFF;
    SidebandWrite32(port, offset, (SidebandRead32(port, offset) & AndMask) | OrMask);
}

// Milliseconds still to wait so that 100 ms have passed since StartTicks; 0 means a wait of
// one tick, above 100 no wait at all.
uint32_t RemainingDelayMs(uint32_t StartTicks) {
    const uint32_t now = ReadPmTimer();
    // The difference is taken on the counter's 24 bits, so a wrap since StartTicks still
    // gives the time that passed instead of an underflow that would skip the wait.
    const uint32_t elapsedTicks = (now - StartTicks) & PmTimerCounterMask;
    // Whole seconds, then the rest: below 2^24 ticks, the rest times 1000 fits in 32 bits,
    // and the floor is the same as of the nanoseconds divided by 10^6.
    const uint32_t elapsedMs = elapsedTicks / PmTimerFrequency * 1000u +
                               elapsedTicks % PmTimerFrequency * 1000u / PmTimerFrequency;
    return RequiredDelayMs - elapsedMs;
}

void RunResetSequence(const uint8_t* Block, uint32_t Ports) {
    for (uint32_t i = 0; i < Ports; ++i) {
        const uint32_t named = ReadU32(ResetRecord(Block, i), RecordPreDelayRegister);
        if (named != 0) {
            ChangeNamedRegister(named, 0xFF9FFFFFu, 0);
        }
    }

    const uint32_t startTicks = ReadU32(Block, DelayStartTicksOffset);
    if (startTicks == 0) {
        DelayMicroseconds(RequiredDelayMs * 1000);
    } else {
        const uint32_t remainingMs = RemainingDelayMs(startTicks);
        if (remainingMs <= RequiredDelayMs) {
            DelayMicroseconds(remainingMs * 1000);
        }
    }

    for (uint32_t i = 0; i < Ports; ++i) {
        const uint32_t named = ReadU32(ResetRecord(Block, i), RecordPostDelayRegister);
        if (named != 0) {
            ChangeNamedRegister(named, 0xFFFFFFFFu, 1);
        }
    }
}

// Configuration register 0xFC of function 0 of a cluster's device, through a message.
bool ReadClusterConfigCode(uint8_t SidebandPort, uint8_t Device, uint32_t* Code) {
    uint32_t data = 0;
    uint8_t response = 0;
    const EFI_STATUS status =
        SidebandMessage(SidebandPort, ClusterConfigRegister, ConfigReadOpcode, false,
                        AllByteEnables, 0, uint8_t(Device * 8), &data, &response);
    if (status != EFI_SUCCESS) {
        return false;
    }
    *Code = (data >> 14) & 3;
    return true;
}

// Out of line, which the image is smaller for.
__attribute__((noinline)) void ApplyClusterConfigCodes(uint8_t Family) {
    uint32_t code = 0;
    if (ReadClusterConfigCode(RootPortClusters[0].SidebandPort, RootPortClusters[0].Device,
                              &code) &&
        code == 1) {
        SetSidebandBlockBit8(Family == 0 ? 0x2000 : 0x2500);
    }
    if (Family != 2 && Family != 3) {
        return;
    }
    if (!ReadClusterConfigCode(RootPortClusters[1].SidebandPort, RootPortClusters[1].Device,
                               &code)) {
        return;
    }
    if (code >= 1) {
        SetSidebandBlockBit8(0x2100);
    }
    if (code == 3) {
        SetSidebandBlockBit8(0x2200);
    }
    if (code >= 2) {
        SetSidebandBlockBit8(0x2300);
    }
}

void ApplyPortFixups(const uint8_t* Block, uint32_t Ports) {
    for (uint32_t i = 0; i < Ports; ++i) {
        const uint32_t cluster = i <= 1 ? 0 : 1;
        const RootPortCluster& c = RootPortClusters[cluster];
        const ClusterStatus& s = ClusterStatusRegisters[cluster];
        uint32_t function = i - c.FirstPort;
        if ((MmioRead32(s.Address) & s.Mask) != s.Mask) {
            uint32_t map = 0;
            if (SidebandWindowRead32(c.SidebandPort, 0, &map) == EFI_SUCCESS) {
                function = (map >> (4 * function)) & 7;
            }
        }
        const uint32_t port = PciConfigAddress(0, c.Device, function, 0);
        if (MmioRead16(port) == 0xFFFF ||
            ReadU32(ResetRecord(Block, i), RecordPortFixupEnable) == 0) {
            continue;
        }
        MmioAnd32(port + PortConfig338, ~(1u << 26));
        MmioAnd32(port + PortConfigF4, ~(1u << 2));
    }
}
} // namespace

void SequenceRootPortReset() {
    const uint8_t family = GetSocFamily();
    if (family != 0 && family != 2 && family != 3) {
        return;
    }
    void* table = nullptr;
    const EFI_STATUS located = PeiLocatePpi(GetPeiServices(), &RootPortPolicyPpiGuid, &table);
    WriteProgressCode(ProgressRootPortPolicy);
    // Without the policy there are no registers to sequence and no ports to fix up.
    void* block = nullptr;
    if (EFI_ERROR(located) || table == nullptr ||
        EFI_ERROR(GetConfigBlock(table, &RootPortResetConfigGuid, &block)) ||
        !ConfigBlockHolds(table, block, RootPortResetConfigFieldsEnd)) {
        return;
    }
    const uint8_t* config = static_cast<const uint8_t*>(block);

    const uint8_t socFamily = GetSocFamily();
    uint32_t ports = GetRootPortCount();
    if (ports > ResetRecordCount) {
        ports = ResetRecordCount;
    }
    if (ReadU8(config, SkipResetSequenceOffset) == 0) {
        RunResetSequence(config, ports);
    }
    ApplyClusterConfigCodes(socFamily);
    ApplyPortFixups(config, ports);
}
