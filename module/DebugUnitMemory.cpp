// Placeholder: the debug unit's memory setup lands here.
#include "module/PreMemorySteps.h"
EFI_STATUS EFIAPI DebugUnitMemoryNotify(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    return EFI_NOT_FOUND;
}
