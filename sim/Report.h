// Building the record of a boot just run (sim/BootRecord.h): from the trace, the HOB list in
// RAM, the core's allocations, the engine's run figures and the sections the device models add.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/BootRecord.h"
#include "sim/RecordJson.h"

namespace sim {

// Walks the HOB list in the platform's RAM and decodes every HOB it knows.
std::vector<HobView> ReadHobList(Board& board);

BootRecord BuildRecord(Board& board, const Engine& engine, const BootOutcome& outcome);

// The record's JSON (without the trace) as a document, and its text: for tests.
nlohmann::json JsonReport(Board& board, const Engine& engine, const BootOutcome& outcome);
std::string TextReport(Board& board, const Engine& engine, const BootOutcome& outcome);
// A section value and a trace entry as the report writes them, as documents: for tests.
nlohmann::json ToJson(const ReportValue& value);
nlohmann::json TraceEntryDocument(const TraceEntry& entry);

} // namespace sim
