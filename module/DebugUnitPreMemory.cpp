// Placeholder: the debug unit's pre-memory configuration lands here.
#include "module/PreMemorySteps.h"
void ConfigureDebugUnit(const EFI_PEI_SERVICES**) {}
