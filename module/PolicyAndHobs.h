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
// Whether the block's own size field and the table both reach FieldsEnd (an offset from the
// block's start), so that every field a step reads or writes lies inside the block.
bool ConfigBlockHolds(const void* Table, const void* Block, uint32_t FieldsEnd);
// LocatePpi for the policy PPI, then GetConfigBlock; null when either is missing or when the
// block is too short to hold the fields up to FieldsEnd.
uint8_t* LocatePolicyBlock(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* PpiGuid,
                           const EFI_GUID* BlockGuid, uint32_t FieldsEnd);
void PublishSidebandWindow();
