// Placeholder: the fixed decodes and base addresses land here.
#include "module/PreMemorySteps.h"
void ProgramSidebandBridgeBar() {}
void ProgramSmbusBase() {}
void EnsurePort80Decode() {}
void ApplyEarlyFixups() {}
