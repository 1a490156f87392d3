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
// Plain register files described by the platform file ([[pci.function]], [[mmio.block]]);
// added last, so they fill in functions and ranges that no dedicated model claims.
void AddGenericDevices(Board& board, const ConfigSection& root);  // sim/GenericDevices.cpp
// Helpers for models with a PCI function: "b:d:f" parsing, and the registers/bytes tables
// of a section applied to a function's configuration space.
bool ParseBdf(const std::string& text, unsigned& bus, unsigned& device, unsigned& function);
void ApplyPciRegisters(PciFunction& function, const ConfigSection& section);

// Policy blocks: the data of each ConfigBlock, header space included (the builder fills the
// header). An absent section gives the block's defaults.
std::vector<uint8_t> BuildGraphicsConfigBlock(const ConfigSection& section);
std::vector<uint8_t> BuildRootPortResetConfigBlock(const ConfigSection& section);
std::vector<uint8_t> BuildDebugUnitConfigBlock(const ConfigSection& section);

}  // namespace sim
