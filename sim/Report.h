// The boot report: what a firmware engineer reads after a simulated boot, as text or JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Boot.h"

namespace sim {

struct ReportSection {
    std::string key;   // JSON member name
    std::string title; // heading in the text report
    std::vector<std::string> lines;
    nlohmann::json data;
};

struct HobView {
    uint32_t address;
    uint16_t type;
    uint16_t length;
    std::string typeName;
    std::string name;                                        // GUID name for GUID HOBs
    std::string guid;                                        // GUID HOBs: 8-4-4-4-12 text
    std::vector<std::pair<std::string, std::string>> fields; // decoded, in order
};

// Walks the HOB list in the platform's RAM and decodes every HOB it knows.
std::vector<HobView> ReadHobList(Board& board);

struct ProgressCodeView {
    uint32_t value;
    uint64_t timeNs;
};
std::vector<ProgressCodeView> ProgressCodes(const Trace& trace);

nlohmann::json JsonReport(Board& board, const Engine& engine, const BootOutcome& outcome);
std::string TextReport(Board& board, const Engine& engine, const BootOutcome& outcome);

} // namespace sim
