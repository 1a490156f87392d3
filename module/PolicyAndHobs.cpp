/*
 * Finds policy blocks by GUID and describes the sideband window to later boot phases through HOBs.
 * A lookup goes from the PPI to its table, walks the table's blocks and then checks that the match
 * is long enough, handing out a pointer into the table itself, so a caller's writes change the
 * policy that others read. HOB creation fetches the services pointer through the IDT, so its
 * callers need not pass one. Failures come back as null or an error status, except in the window's
 * publication, which skips a HOB it cannot create.
 */
#include "module/PolicyAndHobs.h"

#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "module/PeiServiceCalls.h"
#include "pi/Hob.h"

const EFI_GUID SiliconPolicyPpiGuid = {
    0xcfe5ec91, 0x31ed, 0x47e9, {0xbe, 0x7d, 0x9c, 0xcb, 0x59, 0x13, 0x4b, 0x71}};
const EFI_GUID RootPortPolicyPpiGuid = {
    0x820695b0, 0xc2f2, 0x4ec7, {0xa2, 0x52, 0xdb, 0x0d, 0xbe, 0xe8, 0x38, 0xa3}};
const EFI_GUID RootPortResetConfigGuid = {
    0xd5403298, 0x1bca, 0x46bc, {0x97, 0x6c, 0x87, 0x5c, 0x26, 0x05, 0x06, 0x2c}};
const EFI_GUID DebugUnitConfigGuid = {
    0x4f822ab6, 0xefb7, 0x4c0b, {0xba, 0x75, 0x52, 0x98, 0xce, 0x28, 0xad, 0x99}};
const EFI_GUID GraphicsConfigGuid = {
    0x7200eef0, 0xbe7f, 0x4061, {0x93, 0xe3, 0x3c, 0xd0, 0x36, 0x7c, 0xe1, 0x51}};

const EFI_PEI_SERVICES** GetPeiServices() {
    // The PEI core keeps the services pointer in the pointer-sized slot just below the IDT.
    const uint32_t idtBase = ReadIdtBase();
    // The base is widened to 64 bits before the subtraction; with 4-byte pointers the slot is at
    // idtBase - 4.
    auto* slot = static_cast<const EFI_PEI_SERVICES***>(
        PhysicalAddressToPointer(uint64_t(idtBase) - sizeof(void*)));
    return *slot;
}

// CreateHob fills in the generic header only, so the caller must set every field after it.
void* BuildHob(uint16_t Type, uint16_t Length) {
    void* hob = nullptr;
    const EFI_STATUS status = PeiCreateHob(GetPeiServices(), Type, Length, &hob);
    return EFI_ERROR(status) ? nullptr : hob;
}

BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
    // Two 8-byte reads compare all 16 bytes of the GUIDs.
    return ReadU64(A, 0) == ReadU64(B, 0) && ReadU64(A, 8) == ReadU64(B, 8);
}

// Returns the first block with a matching GUID; *Block is written only on success.
EFI_STATUS GetConfigBlock(const void* Table, const EFI_GUID* BlockGuid, void** Block) {
    const uint16_t count = ReadU16(Table, ConfigBlockTableCountOffset);
    const uint32_t tableSize = ReadU16(Table, ConfigBlockTableSizeOffset);
    uint32_t offset = 0;
    for (uint32_t index = 0; index != count; ++index) {
        // A block is only looked at when its whole header lies inside the table, so a
        // block starting at (or near) the table's end is never read from beyond it.
        if (ConfigBlockTableHeaderSize + offset + ConfigBlockHeaderSize > tableSize) {
            return EFI_NOT_FOUND;
        }
        auto* block = static_cast<const uint8_t*>(Table) + ConfigBlockTableHeaderSize + offset;
        if (GuidsEqual(reinterpret_cast<const EFI_GUID*>(block + ConfigBlockGuidOffset),
                       BlockGuid)) {
            *Block = const_cast<uint8_t*>(block);
            return EFI_SUCCESS;
        }
        // Sizes chain the blocks, so a wrong size misplaces every later one. The count bounds the
        // loop even when a size is 0 and the same block is looked at again.
        offset += ReadU16(block, ConfigBlockSizeOffset);
    }
    return EFI_NOT_FOUND;
}

bool ConfigBlockHolds(const void* Table, const void* Block, uint32_t FieldsEnd) {
    const uint32_t offset =
        uint32_t(static_cast<const uint8_t*>(Block) - static_cast<const uint8_t*>(Table));
    // Both limits must hold: for a first block at 0x24 and FieldsEnd 0x22, the block's size must
    // be at least 0x22 and the table's at least 0x46.
    return ReadU16(Block, ConfigBlockSizeOffset) >= FieldsEnd &&
           offset + FieldsEnd <= ReadU16(Table, ConfigBlockTableSizeOffset);
}

uint8_t* LocatePolicyBlock(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* PpiGuid,
                           const EFI_GUID* BlockGuid, uint32_t FieldsEnd) {
    void* table = nullptr;
    if (EFI_ERROR(PeiLocatePpi(PeiServices, PpiGuid, &table)) || table == nullptr) {
        return nullptr;
    }
    void* block = nullptr;
    // The order matters: block is set only when GetConfigBlock succeeds, and the size check reads
    // through it.
    if (EFI_ERROR(GetConfigBlock(table, BlockGuid, &block)) ||
        !ConfigBlockHolds(table, block, FieldsEnd)) {
        return nullptr;
    }
    return static_cast<uint8_t*>(block);
}

void PublishSidebandWindow() {
    // 16 MB, shared by both HOBs so that they describe the same window.
    constexpr uint64_t WindowLength = 0x1000000;
    if (auto* rd = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
            BuildHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)))) {
        rd->ResourceType = EFI_RESOURCE_MEMORY_MAPPED_IO;
        rd->ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT |
                                EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE;
        rd->PhysicalStart = SidebandWindowBase;
        rd->ResourceLength = WindowLength;
        ZeroMem(&rd->Owner, sizeof rd->Owner);
    }
    // Created independently of the resource HOB: if one cannot be built, the other is still
    // published.
    if (auto* ma = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(
            BuildHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)))) {
        ZeroMem(&ma->AllocDescriptor.Name, sizeof ma->AllocDescriptor.Name);
        ma->AllocDescriptor.MemoryBaseAddress = SidebandWindowBase;
        ma->AllocDescriptor.MemoryLength = WindowLength;
        ma->AllocDescriptor.MemoryType = EfiLoaderCode;
        ZeroMem(ma->AllocDescriptor.Reserved, sizeof ma->AllocDescriptor.Reserved);
    }
}
