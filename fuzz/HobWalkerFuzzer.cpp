// The module's search for its GUID HOB in a HOB list made of the bytes. The list is laid out
// as a PEI core leaves it: every HOB header lies in the list, no HOB's length runs past the
// list, and an end-of-list HOB closes it; the lengths themselves (zero, short, odd) and the
// contents are the input's. The HOB found must lie in the list and hold every field read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "module/DebugUnit.h"
#include "module/PolicyAndHobs.h"
#include "pi/Hob.h"

namespace {

void Require(bool Holds) {
    if (!Holds) {
        std::abort();
    }
}

uint16_t Get16(const uint8_t* P) {
    return uint16_t(P[0] | P[1] << 8);
}

void Put16(uint8_t* P, uint16_t V) {
    P[0] = uint8_t(V);
    P[1] = uint8_t(V >> 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    constexpr size_t Header = sizeof(EFI_HOB_GENERIC_HEADER);
    std::vector<uint8_t> list(Data, Data + Size);
    size_t at = 0;
    while (at + Header <= list.size()) {
        if (Get16(&list[at]) == EFI_HOB_TYPE_END_OF_HOB_LIST) {
            break;
        }
        const size_t length = Get16(&list[at + 2]);
        if (length < Header) {
            at += Header; // the walk must stop at this HOB, which is kept
            break;
        }
        if (length > list.size() - at) {
            Put16(&list[at + 2], uint16_t(list.size() - at));
        }
        at += Get16(&list[at + 2]);
    }
    // Whatever the input, an end-of-list HOB closes the list where the walk arrives.
    list.resize(at + Header, 0);
    Put16(&list[at], EFI_HOB_TYPE_END_OF_HOB_LIST);
    Put16(&list[at + 2], Header);
    list.shrink_to_fit();
    const uint8_t* start = list.data();
    const uint8_t* end = start + list.size();

    const uint8_t* hob = nullptr;
    const EFI_STATUS status = FindDebugUnitHob(start, &hob);
    if (status != EFI_SUCCESS) {
        Require(status == EFI_NOT_FOUND && hob == nullptr);
        return 0;
    }
    Require(hob >= start && hob + DebugUnitHobFieldsEnd <= end);
    Require(Get16(hob) == EFI_HOB_TYPE_GUID_EXTENSION && Get16(hob + 2) >= DebugUnitHobFieldsEnd);
    Require(GuidsEqual(reinterpret_cast<const EFI_GUID*>(hob + 8), &DebugUnitHobGuid));
    Require(FindDebugUnitHob(nullptr, &hob) == EFI_NOT_FOUND);
    return 0;
}
