// Fixed resources given before anything else touches the devices: the sideband bridge's
// window, the SMBus controller's I/O base, the forwarding of the progress-code ports
// 0x80 to 0x8F, and the early single-bit fix-ups.
#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "chipset/Sideband.h"
#include "module/EntryPoint.h"
#include "module/PreMemorySteps.h"

namespace {
constexpr uint32_t SidebandBridgeBar = PciConfigAddress(0, 13, 0, 0x10);
constexpr uint32_t SidebandBridgeCommand = PciConfigAddress(0, 13, 0, 0x04);
constexpr uint8_t MemorySpaceEnable = 1u << 1;

constexpr uint32_t SmbusBase = PciConfigAddress(0, 31, 1, 0x20);
constexpr uint32_t SmbusCommand = PciConfigAddress(0, 31, 1, 0x04);
constexpr uint32_t SmbusHostConfig = PciConfigAddress(0, 31, 1, 0x40);
constexpr uint16_t SmbusIoBase = 0xEFA0;
constexpr uint8_t IoSpaceEnable = 1u << 0;
constexpr uint32_t PlatformParameterSmbusByte = 0x11A;

constexpr uint32_t GenericIoDecode0 = PciConfigAddress(0, 31, 0, 0x84);
constexpr uint32_t GenericIoDecodeCount = 4;
constexpr uint32_t GenericIoDecodeMaxLength = 256;

constexpr uint32_t Port80First = 0x80;
constexpr uint32_t Port80End = 0x90; // one past the last port to forward

struct FixedIoRange {
    uint8_t Base;
    uint8_t Length;
};

// Legacy ranges the platform decodes without a generic decode register.
static const FixedIoRange FixedIoRanges[] = {
    {0x00, 0x20}, {0x44, 0x08}, {0x54, 0x0C}, {0x68, 0x08},
    {0x80, 0x10}, {0x90, 0x10}, {0xC0, 0x40},
};

struct IoRange {
    uint32_t Base;
    uint32_t Length;
};

IoRange DecodeGenericIo(uint32_t Value) {
    return {Value & 0xFFFC, ((Value >> 16) & 0xFC) + 4};
}

uint32_t EncodeGenericIo(uint32_t Base, uint32_t Length) {
    return (((Length - 1) & 0xFC) << 16) | (Base & 0xFFFF) | 1;
}

void SetConfigBits8(uint32_t Address, uint8_t Bits) {
    MmioWrite8(Address, uint8_t(MmioRead8(Address) | Bits));
}

void ClearConfigBits8(uint32_t Address, uint8_t Bits) {
    MmioWrite8(Address, uint8_t(MmioRead8(Address) & ~Bits));
}
} // namespace

void ProgramSidebandBridgeBar() {
    // A top byte of all ones is a hidden or absent bridge, anything else but 0 a window that
    // firmware already placed: both are left alone.
    if ((MmioRead32(SidebandBridgeBar) & 0xFF000000u) != 0) {
        return;
    }
    MmioWrite32(SidebandBridgeBar, SidebandWindowBase);
    SetConfigBits8(SidebandBridgeCommand, MemorySpaceEnable);
}

void ProgramSmbusBase() {
    // None of the old base is kept: bits that 0xEFA0 leaves clear would otherwise survive from
    // a base that firmware left elsewhere, and the controller would not answer at 0xEFA0.
    (void)MmioRead32(SmbusBase);
    MmioWrite32(SmbusBase, SmbusIoBase);
    SetConfigBits8(SmbusCommand, IoSpaceEnable);

    // Without the parameter block there is no setting to follow, so bit 4 stays as it is.
    const uint8_t* parameters = PlatformParameterBlock();
    if (parameters != nullptr && ReadU8(parameters, PlatformParameterSmbusByte) == 0) {
        SetConfigBits8(SmbusHostConfig, 1u << 4);
    }
    SetConfigBits8(SmbusHostConfig, 1u << 3);
    MmioWrite8(SmbusHostConfig, uint8_t((MmioRead8(SmbusHostConfig) & 0xF9) | 0x01));

    IoWrite8(SmbusIoBase, 0xFF);
}

void EnsurePort80Decode() {
    bool fixedCoverage = false;
    for (const FixedIoRange& r : FixedIoRanges) {
        if (r.Base <= Port80First && uint32_t(r.Base) + r.Length > Port80End - 1) {
            fixedCoverage = true;
            break;
        }
    }
    if (!fixedCoverage) {
        return;
    }

    IoRange ranges[GenericIoDecodeCount];
    for (uint32_t i = 0; i < GenericIoDecodeCount; ++i) {
        ranges[i] = DecodeGenericIo(MmioRead32(GenericIoDecode0 + 4 * i));
    }

    for (uint32_t i = 0; i < GenericIoDecodeCount; ++i) {
        const uint32_t base = ranges[i].Base;
        const uint32_t end = base + ranges[i].Length;
        const uint32_t address = GenericIoDecode0 + 4 * i;
        if (base == 0 || base >= Port80End) {
            continue; // free, or wholly above the ports
        }
        if (base <= Port80First) {
            if (end <= Port80First) {
                continue; // ends below the ports
            }
            if (end >= Port80End) {
                return; // already forwards 0x80 to 0x8F
            }
            // Starts at or below 0x80 but stops short of 0x8F, whatever its length.
            MmioWrite32(address, EncodeGenericIo(base, Port80End - base));
            return;
        }
        if (end < Port80End) {
            continue; // lies inside 0x81 to 0x8F
        }
        // Reaches past 0x8F from inside the ports: stretched down to 0x80, within the
        // 256 bytes that the register can express.
        uint32_t length = end - Port80First;
        if (length > GenericIoDecodeMaxLength) {
            length = GenericIoDecodeMaxLength;
        }
        MmioWrite32(address, EncodeGenericIo(Port80First, length));
        return;
    }

    for (uint32_t i = 0; i < GenericIoDecodeCount; ++i) {
        if (ranges[i].Base == 0) {
            MmioWrite32(GenericIoDecode0 + 4 * i, EncodeGenericIo(Port80First, 16));
            return;
        }
    }
}

void ApplyEarlyFixups() {
    SidebandAndThenOr32(0xD1, 0x3400, 0xFFFFFFFFu, 0x00000004u);
    SidebandAndThenOr32(0xC6, 0xF38, 0xFFFFFFFEu, 0x00000000u);
    ClearConfigBits8(PciConfigAddress(0, 13, 2, 0xDC), 1u << 5);
    ClearConfigBits8(PciConfigAddress(0, 31, 0, 0xDC), 1u << 5);
}
