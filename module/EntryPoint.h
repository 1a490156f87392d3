// The module's entry point, its two runs, and the progress codes on port 0x80.
#pragma once

#include "pi/PeiServices.h"

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES** PeiServices);

// The register that holds the 32-bit address of the firmware's shared data record.
constexpr uint32_t SharedGlobalDataPointerRegister = 0xFED00148u;
constexpr uint32_t SharedGlobalDataProgressPrefixOffset = 0x0C;
constexpr uint32_t SharedGlobalDataPlatformParametersOffset = 0x50;

constexpr uint32_t ProgressSidebandBar = 0xB00;
constexpr uint32_t ProgressFixedDecodes = 0xB02;
constexpr uint32_t ProgressRootPorts = 0xB7F;
constexpr uint32_t ProgressRootPortPolicy = 0xB10;
constexpr uint32_t ProgressDebugUnit = 0xA00;
constexpr uint32_t ProgressGraphics = 0xA50;
constexpr uint32_t ProgressPreMemoryDone = 0xA7F;

// The shared data record, read afresh through the register on every call.
const uint8_t* SharedGlobalData();
uint32_t ProgressCodePrefix();
const uint8_t* PlatformParameterBlock();
REGISTER_ARGS void WriteProgressCode(uint32_t Code);
void EnableSse();

void RunPreMemory(const EFI_PEI_SERVICES** PeiServices);
void RunPostMemory();

extern const EFI_PEI_NOTIFY_DESCRIPTOR MemoryInstalledNotify;
extern const EFI_GUID PermanentMemoryInstalledPpiGuid;
