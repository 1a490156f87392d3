// Thin calls of the PEI services the module uses, so each call site reads as one line. A
// services pointer that names no table makes every call fail with EFI_INVALID_PARAMETER.
#pragma once

#include "pi/PeiServices.h"

EFI_STATUS PeiRegisterForShadow(const EFI_PEI_SERVICES** PeiServices,
                                EFI_PEI_FILE_HANDLE FileHandle);
EFI_STATUS PeiNotifyPpi(const EFI_PEI_SERVICES** PeiServices,
                        const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
EFI_STATUS PeiLocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, void** Ppi);
EFI_STATUS PeiCreateHob(const EFI_PEI_SERVICES** PeiServices, uint16_t Type, uint16_t Length,
                        void** Hob);
EFI_STATUS PeiGetHobList(const EFI_PEI_SERVICES** PeiServices, void** HobList);
EFI_STATUS PeiAllocatePages(const EFI_PEI_SERVICES** PeiServices, EFI_MEMORY_TYPE MemoryType,
                            uintptr_t Pages, EFI_PHYSICAL_ADDRESS* Memory);
