// The module's walk of a policy table over a table made of the bytes. The table is as long as
// its own size field says (at least its header): that field is all the module can know of it,
// so a read past it is a fault of the walk, and the block found and the fields a step then
// reads must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "module/DebugUnit.h"
#include "module/PolicyAndHobs.h"

namespace {

void Require(bool Holds) {
    if (!Holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // The first two bytes choose how many bytes of a block the step reads; the rest is the table.
    if (Size < 2) {
        return -1;
    }
    const uint32_t fieldsEnd = uint32_t(Data[0]) | uint32_t(Data[1]) << 8;
    Data += 2;
    Size -= 2;
    uint32_t claimed = 0;
    if (Size >= ConfigBlockTableSizeOffset + 2) {
        claimed = uint32_t(Data[ConfigBlockTableSizeOffset]) |
                  uint32_t(Data[ConfigBlockTableSizeOffset + 1]) << 8;
    }
    const size_t tableSize =
        claimed < ConfigBlockTableHeaderSize ? ConfigBlockTableHeaderSize : claimed;
    std::vector<uint8_t> table(tableSize, 0);
    std::memcpy(table.data(), Data, Size < tableSize ? Size : tableSize);
    const uint8_t* start = table.data();
    const uint8_t* end = start + claimed;

    const EFI_GUID* wanted[] = {&RootPortResetConfigGuid, &DebugUnitConfigGuid,
                                &GraphicsConfigGuid};
    for (const EFI_GUID* guid : wanted) {
        void* block = reinterpret_cast<void*>(uintptr_t(1));
        void* const untouched = block;
        const EFI_STATUS status = GetConfigBlock(start, guid, &block);
        if (status != EFI_SUCCESS) {
            Require(status == EFI_NOT_FOUND && block == untouched);
            continue;
        }
        const auto* found = static_cast<const uint8_t*>(block);
        Require(found >= start + ConfigBlockTableHeaderSize &&
                found + ConfigBlockHeaderSize <= end);
        Require(GuidsEqual(reinterpret_cast<const EFI_GUID*>(found + ConfigBlockGuidOffset), guid));
        for (uint32_t reach : {ConfigBlockHeaderSize, fieldsEnd}) {
            if (ConfigBlockHolds(start, found, reach)) {
                Require(found + reach <= end);
                volatile uint8_t sum = 0;
                for (uint32_t i = 0; i != reach; ++i) {
                    sum = uint8_t(sum + found[i]);
                }
            }
        }
    }
    return 0;
}
