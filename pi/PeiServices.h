// The PEI services table the PEI core hands to every module, and the PPI and notify
// descriptors it takes.
// Every entry the module never calls is kept as an untyped slot so the offsets still match.
#pragma once

#include "pi/Types.h"

// Describes the binary interface between a module and the PEI core: a table of function pointers
// found by position, and the descriptor lists passed through it. A module calls a service through
// its slot and hands the table pointer back as the first argument in most of them. PPIs and
// notifications are described by arrays whose last element carries a terminating flag.
struct EFI_PEI_SERVICES;
// Named ahead because the notify function takes a pointer to the descriptor that in turn holds the
// function.
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// Contains no pointers, so it takes 24 bytes on every host and the first service starts at 0x18.
struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// One element of a list. InstallPpi receives no count, so the last element must have the
// terminating bit in Flags.
struct EFI_PEI_PPI_DESCRIPTOR {
    uintptr_t Flags;
    const EFI_GUID* Guid;
    void* Ppi;
};

using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        void* Ppi);

// Shares its first two fields with the PPI descriptor and has a function where that one has the
// interface pointer.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
    uintptr_t Flags;
    const EFI_GUID* Guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

constexpr uintptr_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr uintptr_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
// Combined with the kind of entry: a last or only PPI descriptor has 0x10 | 0x80000000 =
// 0x80000010.
constexpr uintptr_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

using EFI_PEI_INSTALL_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
using EFI_PEI_LOCATE_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_GUID* Guid, uintptr_t Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
using EFI_PEI_NOTIFY_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
using EFI_PEI_GET_HOB_LIST = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                 void** HobList);
using EFI_PEI_CREATE_HOB = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, uint16_t Type,
                                               uint16_t Length, void** Hob);
using EFI_PEI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, uintptr_t Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);
using EFI_PEI_REGISTER_FOR_SHADOW = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle);

// The order of the members is the interface: inserting, removing or moving one would send every
// later call to the wrong service. An untyped slot can be given its function type without shifting
// anything, as both are one pointer wide.
struct EFI_PEI_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_PEI_INSTALL_PPI InstallPpi;
    void* ReInstallPpi;
    EFI_PEI_LOCATE_PPI LocatePpi;
    EFI_PEI_NOTIFY_PPI NotifyPpi;
    void* GetBootMode;
    void* SetBootMode;
    EFI_PEI_GET_HOB_LIST GetHobList;
    EFI_PEI_CREATE_HOB CreateHob;
    void* FfsFindNextVolume;
    void* FfsFindNextFile;
    void* FfsFindSectionData;
    void* InstallPeiMemory;
    EFI_PEI_ALLOCATE_PAGES AllocatePages;
    void* AllocatePool;
    void* CopyMem;
    void* SetMem;
    void* ReportStatusCode;
    void* ResetSystem;
    void* CpuIo;
    void* PciCfg;
    void* FfsFindFileByName;
    void* FfsGetFileInfo;
    void* FfsGetVolumeInfo;
    EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
    void* FindSectionData3;
    void* FfsGetFileInfo2;
    void* ResetSystem2;
    void* FreePages;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only where pointers have 4 bytes, as wider ones move the offsets.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 0x48);
// Slot n lies at 0x18 + 4 * n. RegisterForShadow is slot 23, counted from 0, so 0x18 + 0x5C =
// 0x74; the 28 slots together end at 0x88.
static_assert(offsetof(EFI_PEI_SERVICES, RegisterForShadow) == 0x74);
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88);
#endif
