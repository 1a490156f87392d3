// Base UEFI and PI types used by the module, laid out for 32-bit x86 (4-byte pointers).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The C calling convention, which a PEI core uses to call modules and services on 32-bit x86
// (the caller pops the arguments). Named, since the image's own functions pop their
// arguments themselves (-mrtd, cmake/Image.cmake).
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

// On the 32-bit processor, a function so marked takes its first two arguments in registers:
// for a few functions called from many places the image is smaller for it.
#if defined(__i386__)
#define REGISTER_ARGS __attribute__((regparm(2)))
#else
#define REGISTER_ARGS
#endif

// UINTN on the 32-bit target; kept 32 bits wide on the host too, so statuses read the same.
using EFI_STATUS = uint32_t;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_PEI_FILE_HANDLE = void*;
using BOOLEAN = uint8_t;

constexpr EFI_STATUS EfiErrorBit = 0x80000000u;
constexpr EFI_STATUS EfiError(uint32_t Code) {
    return EfiErrorBit | Code;
}
constexpr bool EFI_ERROR(EFI_STATUS Status) {
    return (Status & EfiErrorBit) != 0;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);

struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);

enum EFI_MEMORY_TYPE : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);
