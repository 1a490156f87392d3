// Sideband registers by port and offset, through the bridge at 0:13:0: its 16 MiB memory
// window when that is usable, its message registers otherwise.
#pragma once

#include <stdint.h>

#include "chipset/RegisterAccess.h"
#include "pi/Types.h"

void SidebandWrite32(uint8_t Port, uint32_t Offset, uint32_t Value);
uint32_t SidebandRead32(uint8_t Port, uint32_t Offset);
void SidebandAndThenOr32(uint8_t Port, uint32_t Offset, uint32_t AndMask, uint32_t OrMask);
// Always through the window at the fixed base SidebandWindowBase. A misaligned offset or a
// null output gives EFI_INVALID_PARAMETER before any access.
EFI_STATUS SidebandWindowRead32(uint8_t Port, uint16_t Offset, uint32_t* Value);
// Sets bit 8 of port 0xA9 register Block + 0x3C through the fixed window.
REGISTER_ARGS void SetSidebandBlockBit8(uint16_t Block);
// A full message transaction with busy waits; Response: 0 success, 1..3 the completion's
// error code, 4 no completion seen (left unchanged when the bridge never became idle).
// Data and Response are required.
EFI_STATUS SidebandMessage(uint8_t Port, uint64_t Offset, uint8_t Opcode, bool Bit7Flag,
                           uint8_t ByteEnables, uint8_t RoutingField, uint8_t FunctionId,
                           uint32_t* Data, uint8_t* Response);

// Each busy wait of SidebandMessage gives up after this many status reads.
constexpr uint32_t SidebandMessageWaitReads = 0x0FFFFFFF;
// SidebandMessage with another bound on each busy wait, so that a bridge that never becomes
// idle can be exercised without a quarter of a billion reads.
EFI_STATUS SidebandMessageBounded(uint8_t Port, uint64_t Offset, uint8_t Opcode, bool Bit7Flag,
                                  uint8_t ByteEnables, uint8_t RoutingField, uint8_t FunctionId,
                                  uint32_t* Data, uint8_t* Response, uint32_t WaitReads);

// Internal steps, visible for tests.
bool UnhideSidebandBridge(); // returns whether the bridge was visible
void RehideSidebandBridge(bool WasVisible);
bool IsSidebandWindowUsable();
uint32_t GetSidebandWindowAddress(uint8_t Port, uint32_t Offset);

constexpr uint32_t SidebandBridgeConfig(uint32_t Register) {
    return PciConfigAddress(0, 13, 0, Register);
}
