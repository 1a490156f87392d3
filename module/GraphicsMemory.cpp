// Placeholder: the graphics memory configuration lands here.
#include "module/PreMemorySteps.h"
void ConfigureGraphicsMemory(const EFI_PEI_SERVICES**) {}
