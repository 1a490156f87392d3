// The HOB records that the PEI core and the later boot phases read. They hold no pointers, so
// the layout is the same on every host; the offsets below are the ones a 32-bit PEI core and
// later phases rely on.
#pragma once

#include "pi/Types.h"

// Defines the records of the HOB list, which follow one another in memory without links. Each
// starts with the same header: its type tells which struct to read the record as, and its length
// leads to the next one, until the end type is met. The assertions pin sizes and offsets, so an
// edit that shifts a checked field stops the build.
constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

constexpr uint32_t EFI_RESOURCE_MEMORY_MAPPED_IO = 1;
// The attribute values are single bits and are combined: present, initialized and uncacheable
// together give 0x403.
constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x1;
constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x2;
constexpr uint32_t EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x400;

struct EFI_HOB_GENERIC_HEADER {
    uint16_t HobType;
    // Counts the whole record, header included, so adding it to a record's address gives the next
    // record.
    uint16_t HobLength;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

struct EFI_HOB_HANDOFF_INFO_TABLE {
    EFI_HOB_GENERIC_HEADER Header;
    uint32_t Version;
    uint32_t BootMode;
    EFI_PHYSICAL_ADDRESS EfiMemoryTop;
    EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
    EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
    EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
    EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 0x38);
// 8 bytes of header and two 4-byte fields end at 0x10, already a multiple of 8, so no padding
// comes in between.
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30);

// Only the fixed front of the record: the data that Name identifies follows at 0x18, and HobLength
// covers it too.
struct EFI_HOB_GUID_TYPE {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 0x18);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 0x08);

struct EFI_HOB_RESOURCE_DESCRIPTOR {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_GUID Owner;
    uint32_t ResourceType;
    uint32_t ResourceAttribute;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    uint64_t ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 0x30);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, Owner) == 0x08);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 0x18);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute) == 0x1C);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 0x20);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 0x28);

// Not a record by itself; it is the body that follows the generic header in
// EFI_HOB_MEMORY_ALLOCATION.
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
    EFI_GUID Name;
    EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
    uint64_t MemoryLength;
    EFI_MEMORY_TYPE MemoryType;
    uint8_t Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 0x28);

struct EFI_HOB_MEMORY_ALLOCATION {
    EFI_HOB_GENERIC_HEADER Header;
    EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 0x30);
// The base address follows the 16-byte Name inside the body: 8 + 0x10 = 0x18.
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor) + 0x10 == 0x18);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor) +
                  offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType) ==
              0x28);
// Reserved directly after MemoryType proves that the enum takes exactly 4 bytes.
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor) +
                  offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, Reserved) ==
              0x2C);
