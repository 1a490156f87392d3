// The debug unit at 0:0:2: its policy block, the HOBs it hands forward, its fixed addresses,
// and the pieces of its set-up before and after permanent memory.
#pragma once

#include <stdint.h>

#include "chipset/RegisterAccess.h"
#include "pi/PeiServices.h"

extern const EFI_GUID DebugUnitHobGuid;
extern const EFI_GUID DebugUnitMemoryHobGuid;

// DebugUnitConfig: offsets from the start of the block, header included.
constexpr uint32_t DebugUnitConfigEnableMode = 0x1C;
constexpr uint32_t DebugUnitConfigForwardedFlag = 0x1D;
constexpr uint32_t DebugUnitConfigTableEnable = 0x1E;
constexpr uint32_t DebugUnitConfigSecondCopyEnable = 0x1F;
constexpr uint32_t DebugUnitConfigWindow0SizeMiB = 0x20; // 32 bits
constexpr uint32_t DebugUnitConfigWindow1SizeMiB = 0x24; // 32 bits
constexpr uint32_t DebugUnitConfigMode = 0x28;
constexpr uint32_t DebugUnitConfigWindow0Option = 0x29;
constexpr uint32_t DebugUnitConfigWindow1Option = 0x2A;
constexpr uint32_t DebugUnitConfigReg1C00Field4 = 0x2B;
constexpr uint32_t DebugUnitConfigReg1C00Field20 = 0x2C;
constexpr uint32_t DebugUnitConfigReg1C00Field16 = 0x2D;
constexpr uint32_t DebugUnitConfigReg17080Setting = 0x2E;
constexpr uint32_t DebugUnitConfigIpcEbSetting = 0x2F;
constexpr uint32_t DebugUnitConfigExtraEnable = 0x30;

// DebugUnitHob: offsets from the start of the HOB. The policy fields sit at their block
// offset plus DebugUnitHobPolicyShift.
constexpr uint16_t DebugUnitHobLength = 0x54;
constexpr uint32_t DebugUnitHobWindow0Base = 0x18;
constexpr uint32_t DebugUnitHobWindow1Base = 0x1C;
constexpr uint32_t DebugUnitHobPolicyShift = 0x20;
// The notification reads the policy fields up to ExtraEnable; a shorter HOB is no use to it.
constexpr uint32_t DebugUnitHobFieldsEnd = DebugUnitConfigExtraEnable + DebugUnitHobPolicyShift + 1;

// DebugUnitMemoryHob: a 72-byte record after the GUID HOB header; offsets within the record.
constexpr uint16_t DebugUnitMemoryHobLength = 0x60;
constexpr uint32_t DebugUnitMemoryRecordOffset = 0x18;
constexpr uint32_t DebugUnitMemoryRecordSize = 72;
constexpr uint32_t DebugUnitRecordCopy0Address = 0x00;      // 64 bits
constexpr uint32_t DebugUnitRecordCopy0Size = 0x08;         // 32 bits
constexpr uint32_t DebugUnitRecordCopy0Reg110 = 0x0C;       // 32 bits
constexpr uint32_t DebugUnitRecordCopy1Address = 0x10;      // 64 bits
constexpr uint32_t DebugUnitRecordCopy1Size = 0x18;         // 32 bits
constexpr uint32_t DebugUnitRecordCopy1Reg110 = 0x1C;       // 32 bits
constexpr uint32_t DebugUnitRecordWindow0StatusBit1 = 0x20; // 8 bits
constexpr uint32_t DebugUnitRecordWindow0Address = 0x28;    // 64 bits
constexpr uint32_t DebugUnitRecordWindow0Bytes = 0x30;      // 32 bits

// Fixed base addresses the unit is given.
constexpr uint32_t DebugUnitRegisterBase = 0xD3600000;
constexpr uint32_t DebugUnitSecondBarBase = 0xD3800000;
constexpr uint32_t DebugUnitThirdBarBase = 0xD3700000;
constexpr uint32_t DebugUnitAuxiliaryBase = 0xD3400000;
constexpr uint32_t DebugUnitBufferBase = 0xD3680000;
constexpr uint32_t DebugUnitWindowControllerBase = 0xD36A0000;

// Register X of the unit's register space.
constexpr uint32_t DebugUnitRegister(uint32_t Offset) {
    return DebugUnitRegisterBase + Offset;
}
constexpr uint32_t DebugUnitEntryTableFirst = 0x08; // 32 registers, 0x08 to 0x84
constexpr uint32_t DebugUnitEntryTableCount = 32;
constexpr uint32_t DebugUnitExtraEntry = 0x88;
constexpr uint32_t DebugUnitRegC8 = 0xC8;
constexpr uint32_t DebugUnitClockRatio = 0xCC;
constexpr uint32_t DebugUnitRegD8 = 0xD8;
constexpr uint32_t DebugUnitRegDC = 0xDC;
constexpr uint32_t DebugUnitRegE0 = 0xE0;
constexpr uint32_t DebugUnitSavedPage = 0xE4;
constexpr uint32_t DebugUnitPortControl = 0x1C00;
constexpr uint32_t DebugUnitCounterControl = 0x2000;
constexpr uint32_t DebugUnitCounterCaps = 0x2004;
constexpr uint32_t DebugUnitCounterALow = 0x2008;
constexpr uint32_t DebugUnitCounterAHigh = 0x200C;
constexpr uint32_t DebugUnitCounterBLow = 0x2010;
constexpr uint32_t DebugUnitCounterBHigh = 0x2014;
constexpr uint32_t DebugUnitHoldBit = 1u << 24; // in 0xE0 and 0x1C00

// The window controller.
constexpr uint32_t DebugUnitWindow0Control = DebugUnitWindowControllerBase + 0x100;
constexpr uint32_t DebugUnitWindow0Status = DebugUnitWindowControllerBase + 0x104;
constexpr uint32_t DebugUnitWindow0BasePages = DebugUnitWindowControllerBase + 0x108;
constexpr uint32_t DebugUnitWindow0SizePages = DebugUnitWindowControllerBase + 0x10C;
constexpr uint32_t DebugUnitWindowReg110 = DebugUnitWindowControllerBase + 0x110;
constexpr uint32_t DebugUnitWindowCopyLength = DebugUnitWindowControllerBase + 0x118;
constexpr uint32_t DebugUnitWindow1Control = DebugUnitWindowControllerBase + 0x200;
constexpr uint32_t DebugUnitWindow1BasePages = DebugUnitWindowControllerBase + 0x208;
constexpr uint32_t DebugUnitWindow1SizePages = DebugUnitWindowControllerBase + 0x20C;
constexpr uint32_t DebugUnitWindowControllerControl = DebugUnitWindowControllerBase + 0x1000;
constexpr uint32_t DebugUnitWindowControllerReg1018 = DebugUnitWindowControllerBase + 0x1018;
constexpr uint32_t DebugUnitWindowControllerReg1030 = DebugUnitWindowControllerBase + 0x1030;

// PCI configuration registers.
constexpr uint32_t DebugUnitPci(uint32_t Register) {
    return PciConfigAddress(0, 0, 2, Register);
}
constexpr uint32_t HostBridgePci(uint32_t Register) {
    return PciConfigAddress(0, 0, 0, Register);
}
constexpr uint32_t SecondCopyGatePci = PciConfigAddress(0, 13, 2, 0x30);

constexpr uint32_t Reg17080Data = 0xFED17080;
constexpr uint32_t Reg17080Command = 0xFED17084;
constexpr uint32_t Reg17080CommandValue = 0x8000000B;
constexpr uint32_t DebugUnitClockReferenceHz = 19200000;

constexpr uint32_t DebugUnitPageSize = 0x1000;

// Pieces of the pre-memory configuration, visible for tests. Config is the DebugUnitConfig
// block.
EFI_STATUS ConfigureDebugUnitPort(const uint8_t* Config);
void MeasureDebugUnitClockRatio();
void ProgramDebugUnitEntryTable(const uint8_t* Config);
void ProgramDebugUnitMode(const uint8_t* Config);
uint32_t DebugUnitReg17080Value(uint8_t Setting);

// The first DebugUnitHob in the list, or EFI_NOT_FOUND (also for a list that cannot be walked
// safely, or a matching HOB too short for the fields the notification reads).
EFI_STATUS FindDebugUnitHob(const void* HobList, const uint8_t** Hob);
