// The steps of the pre-memory run, in the order the entry point calls them.
#pragma once

#include "pi/PeiServices.h"

void ProgramSidebandBridgeBar();
void ProgramSmbusBase();
void EnsurePort80Decode();
void ApplyEarlyFixups();
void SequenceRootPortReset();
void ConfigureDebugUnit(const EFI_PEI_SERVICES** PeiServices);
void ConfigureGraphicsMemory(const EFI_PEI_SERVICES** PeiServices);

// The notification that runs once permanent memory is installed.
EFI_STATUS EFIAPI DebugUnitMemoryNotify(EFI_PEI_SERVICES** PeiServices,
                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
