// Every device model and policy block of the simulated platform, built from its section of
// the platform file. Board.cpp calls these in order.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"

namespace sim {

// Device models (one file each).
void AddProgressPort(Board& board, const ConfigSection& root);   // sim/ProgressPort.cpp
void AddSharedData(Board& board, const ConfigSection& root);     // sim/SharedData.cpp

// Policy blocks: the data of each ConfigBlock, header space included (the builder fills the
// header). An absent section gives the block's defaults.
std::vector<uint8_t> BuildGraphicsConfigBlock(const ConfigSection& section);
std::vector<uint8_t> BuildRootPortResetConfigBlock(const ConfigSection& section);
std::vector<uint8_t> BuildDebugUnitConfigBlock(const ConfigSection& section);

}  // namespace sim
