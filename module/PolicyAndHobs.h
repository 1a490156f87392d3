// Policy lookup in configuration-block tables, HOB creation, and the sideband-window HOBs.
#pragma once

#include "pi/PeiServices.h"

constexpr uint32_t ConfigBlockTableSizeOffset = 0x02;
constexpr uint32_t ConfigBlockTableCountOffset = 0x1E;
constexpr uint32_t ConfigBlockTableHeaderSize = 0x24;
constexpr uint32_t ConfigBlockSizeOffset = 0x02;
constexpr uint32_t ConfigBlockGuidOffset = 0x08;
constexpr uint32_t ConfigBlockHeaderSize = 0x1C;

extern const EFI_GUID SiliconPolicyPpiGuid;
extern const EFI_GUID RootPortPolicyPpiGuid;
extern const EFI_GUID RootPortResetConfigGuid;
extern const EFI_GUID DebugUnitConfigGuid;
extern const EFI_GUID GraphicsConfigGuid;

const EFI_PEI_SERVICES** GetPeiServices();
void* BuildHob(uint16_t Type, uint16_t Length);
BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B);
EFI_STATUS GetConfigBlock(const void* Table, const EFI_GUID* BlockGuid, void** Block);
// LocatePpi for the policy PPI, then GetConfigBlock; null when either is missing.
uint8_t* LocatePolicyBlock(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* PpiGuid,
                           const EFI_GUID* BlockGuid);
void PublishSidebandWindow();
