// Placeholder: the root-port reset sequence lands here.
#include "module/PreMemorySteps.h"
void SequenceRootPortReset() {}
