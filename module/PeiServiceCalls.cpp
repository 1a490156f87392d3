#include "module/PeiServiceCalls.h"

namespace {
// The table behind a services pointer, or null when the pointer names none (a slot below the
// IDT that the core left empty or that was overwritten): then no service can be reached, and
// the call fails without following the pointer.
const EFI_PEI_SERVICES* Table(const EFI_PEI_SERVICES** PeiServices) {
    return PeiServices == nullptr ? nullptr : *PeiServices;
}
} // namespace

EFI_STATUS PeiRegisterForShadow(const EFI_PEI_SERVICES** PeiServices,
                                EFI_PEI_FILE_HANDLE FileHandle) {
    const EFI_PEI_SERVICES* table = Table(PeiServices);
    return table ? table->RegisterForShadow(FileHandle) : EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiNotifyPpi(const EFI_PEI_SERVICES** PeiServices,
                        const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
    const EFI_PEI_SERVICES* table = Table(PeiServices);
    return table ? table->NotifyPpi(PeiServices, NotifyList) : EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiLocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, void** Ppi) {
    const EFI_PEI_SERVICES* table = Table(PeiServices);
    return table ? table->LocatePpi(PeiServices, Guid, 0, nullptr, Ppi) : EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiCreateHob(const EFI_PEI_SERVICES** PeiServices, uint16_t Type, uint16_t Length,
                        void** Hob) {
    const EFI_PEI_SERVICES* table = Table(PeiServices);
    return table ? table->CreateHob(PeiServices, Type, Length, Hob) : EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiGetHobList(const EFI_PEI_SERVICES** PeiServices, void** HobList) {
    const EFI_PEI_SERVICES* table = Table(PeiServices);
    return table ? table->GetHobList(PeiServices, HobList) : EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiAllocatePages(const EFI_PEI_SERVICES** PeiServices, EFI_MEMORY_TYPE MemoryType,
                            uintptr_t Pages, EFI_PHYSICAL_ADDRESS* Memory) {
    const EFI_PEI_SERVICES* table = Table(PeiServices);
    return table ? table->AllocatePages(PeiServices, MemoryType, Pages, Memory)
                 : EFI_INVALID_PARAMETER;
}
