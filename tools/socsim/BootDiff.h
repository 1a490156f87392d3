// Two boots side by side: only what differs between two boot records, section by section, and
// by name what is not compared.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/BootRecord.h"
#include "tools/socsim/ReportView.h"

namespace socsim {

struct Difference {
    std::string section; // "entry status", "services", "registers", "effective types", ...
    std::string item;    // what differs within it: a register, a HOB field, an address range
    std::string a, b;    // the two values; empty where a side has no such item
};

struct BootDifferences {
    std::vector<Difference> differences;
    // Differences past the first MaxListed of a section, counted but not listed.
    static constexpr size_t MaxListed = 1000;
    uint64_t unlisted = 0;
    std::vector<std::string> notCompared; // what is not compared, each with the reason
    bool equal() const { return differences.empty() && unlisted == 0; }
};

// Compares two records. Throws ReportError, the message beginning with the side's name, when a
// side's sections are not in the shape the comparison reads.
BootDifferences DiffRecords(const sim::BootRecord& a, const sim::BootRecord& b,
                            const std::string& nameA = "A", const std::string& nameB = "B");

// Each side named by where it came from ("platforms/x.toml (host engine)").
std::string DiffText(const BootDifferences& d, const std::string& a, const std::string& b);
nlohmann::json DiffJson(const BootDifferences& d, const std::string& a, const std::string& b);

} // namespace socsim
