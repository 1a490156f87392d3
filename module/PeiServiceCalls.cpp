/*
 * Each function forwards its arguments to one entry of the services table behind PeiServices and
 * returns that service's status unchanged, so checking for failure is left to the caller.
 */
#include "module/PeiServiceCalls.h"

EFI_STATUS PeiRegisterForShadow(const EFI_PEI_SERVICES** PeiServices,
                                EFI_PEI_FILE_HANDLE FileHandle) {
    // This service takes the file handle alone, without the services pointer that the other calls
    // pass along.
    return (*PeiServices)->RegisterForShadow(FileHandle);
}

EFI_STATUS PeiNotifyPpi(const EFI_PEI_SERVICES** PeiServices,
                        const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
    return (*PeiServices)->NotifyPpi(PeiServices, NotifyList);
}

EFI_STATUS PeiLocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, void** Ppi) {
    // Instance 0 asks for the first PPI with this GUID; the null argument declines its descriptor.
    return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, Ppi);
}

EFI_STATUS PeiCreateHob(const EFI_PEI_SERVICES** PeiServices, uint16_t Type, uint16_t Length,
                        void** Hob) {
    return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}

EFI_STATUS PeiGetHobList(const EFI_PEI_SERVICES** PeiServices, void** HobList) {
    return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS PeiAllocatePages(const EFI_PEI_SERVICES** PeiServices, EFI_MEMORY_TYPE MemoryType,
                            uintptr_t Pages, EFI_PHYSICAL_ADDRESS* Memory) {
    return (*PeiServices)->AllocatePages(PeiServices, MemoryType, Pages, Memory);
}
