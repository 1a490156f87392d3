// Every device model and policy block of the simulated platform, built from its section of
// the platform file. Board.cpp calls these in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/Report.h"

namespace sim {

// Device models (one file each).
void AddProgressPort(Board& board, const ConfigSection& root);   // sim/ProgressPort.cpp
void AddSharedData(Board& board, const ConfigSection& root);     // sim/SharedData.cpp
void AddHostBridge(Board& board, const ConfigSection& root);     // sim/HostBridge.cpp
void AddSidebandBridge(Board& board, const ConfigSection& root); // sim/SidebandBridge.cpp
void AddIpcMailbox(Board& board, const ConfigSection& root);     // sim/IpcMailboxDevice.cpp
// The debug unit at 0:0:2 with its register space, window controller and buffer.
void AddDebugUnit(Board& board, const ConfigSection& root); // sim/DebugUnit.cpp
// The module that writes the debug unit's window bases into DebugUnitHob before memory.
void AddDebugUnitWindows(Board& board, const ConfigSection& root); // sim/DebugUnitWindows.cpp
// The first GUID HOB of that name at least minLength long, as a RAM address; 0 when none.
uint32_t FindGuidHob(Board& board, const EFI_GUID& guid, uint16_t minLength);
// Pre-memory setup: the PM timer (with the root-port wait report), the SMBus controller
// 0:31:1, the bridge 0:31:0, the root-port clusters, the graphics device 0:2:0.
void AddPmTimer(Board& board, const ConfigSection& root);   // sim/PmTimer.cpp
void AddSmbus(Board& board, const ConfigSection& root);     // sim/Smbus.cpp
void AddLpcBridge(Board& board, const ConfigSection& root); // sim/LpcBridge.cpp
void AddRootPorts(Board& board, const ConfigSection& root); // sim/RootPorts.cpp (after the fabric)
void AddGraphics(Board& board, const ConfigSection& root);  // sim/Graphics.cpp
// Plain register files described by the platform file ([[pci.function]], [[mmio.block]]);
// added last, so they fill in functions and ranges that no dedicated model claims.
void AddGenericDevices(Board& board, const ConfigSection& root); // sim/GenericDevices.cpp
// Helpers for models with a PCI function: "b:d:f" parsing, and the registers/bytes tables
// of a section applied to a function's configuration space.
bool ParseBdf(const std::string& text, unsigned& bus, unsigned& device, unsigned& function);
void ApplyPciRegisters(PciFunction& function, const ConfigSection& section);

// The policy modules: both policy PPIs with their configuration-block tables, from [policy].
void AddPolicy(Board& board, const ConfigSection& root); // sim/Policy.cpp
// A policy block where its producer's table holds it now (after the boot, for reports), at
// least minLength bytes long; null when the PPI or the block is absent.
const uint8_t* FindPolicyBlock(Board& board, const EFI_GUID& ppiGuid, const EFI_GUID& blockGuid,
                               uint32_t minLength); // sim/Policy.cpp
const uint8_t* FindPolicyBlock(Platform& platform, PeiCore& core, const EFI_GUID& ppiGuid,
                               const EFI_GUID& blockGuid, uint32_t minLength);
// [[ram_change]]: RAM words that another agent rewrites during the boot (after the models that
// lay out records, so its changes between the runs come after theirs).
void AddRamChanges(Board& board, const ConfigSection& root); // sim/RamChanges.cpp
// [trace]: the module's RAM accesses traced and named by record field (after every model that
// lays out a record in RAM).
void AddRamTrace(Board& board, const ConfigSection& root); // sim/RamTrace.cpp

} // namespace sim
