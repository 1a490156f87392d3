// Sideband access through the bridge at 0:13:0. Every operation that touches the bridge makes
// a hidden bridge visible first and hides it again on every way out, because a hidden bridge
// reads all ones and would look as if its BAR were unprogrammed.
#include "chipset/Sideband.h"

namespace {
// Bridge configuration registers.
constexpr uint32_t VendorIdRegister = 0x00;
constexpr uint32_t CommandRegister = 0x04;
constexpr uint32_t BarRegister = 0x10;
constexpr uint32_t MessageAddress = 0xD0;
constexpr uint32_t MessageData = 0xD4;
constexpr uint32_t MessageStatus = 0xD8; // busy, response, flag, opcode
constexpr uint32_t MessageRouting = 0xDA;
constexpr uint32_t MessageExtendedAddress = 0xDC;
constexpr uint32_t HideControl = 0xE1;

constexpr uint16_t MemoryDecodeEnable = 1u << 1;
constexpr uint16_t MessageBusy = 1u << 0;
constexpr uint16_t AllByteEnables = 0xF000;
constexpr uint16_t StartRegisterRead = 0x0601;
constexpr uint16_t StartRegisterWrite = 0x0701;
constexpr uint8_t NoCompletionSeen = 4;
constexpr uint8_t BlockBitPort = 0xA9;

uint32_t FixedWindowAddress(uint8_t Port, uint16_t Offset) {
    return SidebandWindowBase | (uint32_t(Port) << 16) | Offset;
}

uint32_t MessagePortAndOffset(uint8_t Port, uint32_t Offset) {
    // The offset goes in whole: its bits 23:16 land next to the port, as the bridge expects
    // on this path.
    return (uint32_t(Port) << 24) | Offset;
}

// Reads the status register until the busy bit clears, at most Limit times; returns whether
// it cleared, and the last value read.
bool WaitMessageIdle(uint32_t Limit, uint16_t* Last) {
    for (uint32_t i = 0; i < Limit; ++i) {
        *Last = MmioRead16(SidebandBridgeConfig(MessageStatus));
        if ((*Last & MessageBusy) == 0) {
            return true;
        }
    }
    return false;
}
} // namespace

// Out of line: every sideband access starts with it.
__attribute__((noinline)) bool UnhideSidebandBridge() {
    if (MmioRead16(SidebandBridgeConfig(VendorIdRegister)) == 0xFFFF) {
        MmioWrite8(SidebandBridgeConfig(HideControl), 0x00);
        return false;
    }
    return true;
}

void RehideSidebandBridge(bool WasVisible) {
    if (!WasVisible) {
        MmioWrite8(SidebandBridgeConfig(HideControl), 0x01);
    }
}

bool IsSidebandWindowUsable() {
    const uint32_t base = MmioRead32(SidebandBridgeConfig(BarRegister)) & 0xFF000000u;
    const uint16_t command = MmioRead16(SidebandBridgeConfig(CommandRegister));
    return base != 0 && base != 0xFF000000u && (command & MemoryDecodeEnable) != 0;
}

uint32_t GetSidebandWindowAddress(uint8_t Port, uint32_t Offset) {
    // ORed, not added: offset bits 23:16 reach the port field.
    return (MmioRead32(SidebandBridgeConfig(BarRegister)) & 0xFF000000u) | (uint32_t(Port) << 16) |
           Offset;
}

void SidebandWrite32(uint8_t Port, uint32_t Offset, uint32_t Value) {
    const bool wasVisible = UnhideSidebandBridge();
    if (IsSidebandWindowUsable() && (Offset & 3) == 0) {
        MmioWrite32(GetSidebandWindowAddress(Port, Offset), Value);
    } else {
        MmioWrite32(SidebandBridgeConfig(MessageAddress), MessagePortAndOffset(Port, Offset));
        MmioWrite16(SidebandBridgeConfig(MessageRouting), AllByteEnables);
        MmioWrite32(SidebandBridgeConfig(MessageExtendedAddress), 0);
        MmioWrite32(SidebandBridgeConfig(MessageData), Value);
        MmioWrite16(SidebandBridgeConfig(MessageStatus), StartRegisterWrite);
    }
    RehideSidebandBridge(wasVisible);
}

uint32_t SidebandRead32(uint8_t Port, uint32_t Offset) {
    const bool wasVisible = UnhideSidebandBridge();
    uint32_t value;
    if (IsSidebandWindowUsable() && (Offset & 3) == 0) {
        value = MmioRead32(GetSidebandWindowAddress(Port, Offset));
    } else {
        // No busy wait: the bridge answers the data read only once the read has completed.
        MmioWrite32(SidebandBridgeConfig(MessageExtendedAddress), 0);
        MmioWrite32(SidebandBridgeConfig(MessageData), 0);
        MmioWrite32(SidebandBridgeConfig(MessageAddress), MessagePortAndOffset(Port, Offset));
        MmioWrite16(SidebandBridgeConfig(MessageRouting), AllByteEnables);
        MmioWrite16(SidebandBridgeConfig(MessageStatus), StartRegisterRead);
        value = MmioRead32(SidebandBridgeConfig(MessageData));
    }
    RehideSidebandBridge(wasVisible);
    return value;
}

void SidebandAndThenOr32(uint8_t Port, uint32_t Offset, uint32_t AndMask, uint32_t OrMask) {
    const uint32_t value = SidebandRead32(Port, Offset);
    SidebandWrite32(Port, Offset, (value & AndMask) | OrMask);
}

EFI_STATUS SidebandWindowRead32(uint8_t Port, uint16_t Offset, uint32_t* Value) {
    if ((Offset & 3) != 0 || Value == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const bool wasVisible = UnhideSidebandBridge();
    *Value = MmioRead32(FixedWindowAddress(Port, Offset));
    RehideSidebandBridge(wasVisible);
    return EFI_SUCCESS;
}

void SetSidebandBlockBit8(uint16_t Block) {
    const uint16_t offset = uint16_t(Block + 0x3C);
    uint32_t value;
    if (EFI_ERROR(SidebandWindowRead32(BlockBitPort, offset, &value))) {
        return;
    }
    const bool wasVisible = UnhideSidebandBridge();
    MmioWrite32(FixedWindowAddress(BlockBitPort, offset), value | 0x100);
    RehideSidebandBridge(wasVisible);
}

EFI_STATUS SidebandMessageBounded(uint8_t Port, uint64_t Offset, uint8_t Opcode, bool Bit7Flag,
                                  uint8_t ByteEnables, uint8_t RoutingField, uint8_t FunctionId,
                                  uint32_t* Data, uint8_t* Response, uint32_t WaitReads) {
    const bool wasVisible = UnhideSidebandBridge();
    EFI_STATUS status = EFI_DEVICE_ERROR;
    uint16_t last = 0;
    // Another transaction may still be in flight; nothing is written until it is done.
    if (WaitMessageIdle(WaitReads, &last)) {
        *Response = NoCompletionSeen;
        MmioWrite32(SidebandBridgeConfig(MessageAddress),
                    (uint32_t(Port) << 24) | uint32_t(Offset & 0xFFFF));
        MmioWrite32(SidebandBridgeConfig(MessageExtendedAddress), uint32_t(Offset >> 16));
        MmioAndThenOr16(SidebandBridgeConfig(MessageStatus), 0x007F,
                        uint16_t((Bit7Flag ? 0x80u : 0u) | (uint32_t(Opcode) << 8)));
        MmioWrite16(SidebandBridgeConfig(MessageRouting),
                    uint16_t((uint32_t(ByteEnables) << 12) | ((uint32_t(RoutingField) & 7) << 8) |
                             FunctionId));
        MmioWrite32(SidebandBridgeConfig(MessageData), 0);
        MmioOr16(SidebandBridgeConfig(MessageStatus), MessageBusy);
        if (WaitMessageIdle(WaitReads, &last)) {
            *Response = uint8_t((last >> 1) & 3);
            if (*Response == 0) {
                *Data = MmioRead32(SidebandBridgeConfig(MessageData));
                status = EFI_SUCCESS;
            }
        }
    }
    RehideSidebandBridge(wasVisible);
    return status;
}

EFI_STATUS SidebandMessage(uint8_t Port, uint64_t Offset, uint8_t Opcode, bool Bit7Flag,
                           uint8_t ByteEnables, uint8_t RoutingField, uint8_t FunctionId,
                           uint32_t* Data, uint8_t* Response) {
    return SidebandMessageBounded(Port, Offset, Opcode, Bit7Flag, ByteEnables, RoutingField,
                                  FunctionId, Data, Response, SidebandMessageWaitReads);
}
