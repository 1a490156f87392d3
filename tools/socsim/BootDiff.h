// Two boots side by side: only what differs between two JSON boot reports, by section.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/socsim/ReportView.h"

namespace socsim {

struct Difference {
    std::string section; // "entry status", "registers", "effective types", ...
    std::string item;    // what differs within it: a register, a HOB field, an address range
    std::string a, b;    // the two values; empty where a side has no such item
};

struct BootDifferences {
    std::vector<Difference> differences;
    std::vector<std::string> notCompared; // what a side's report lacks, with the reason
};

// Compares two JSON boot reports (with their traces, for the final register values). Throws
// ReportError when either is not a boot report this program can read.
BootDifferences DiffReports(const nlohmann::json& a, const nlohmann::json& b);
// The same for reports whose views are read already (the views' accesses stand for the traces).
BootDifferences DiffReports(const nlohmann::json& a, const BootView& va, const nlohmann::json& b,
                            const BootView& vb);

// Each side named by where it came from ("platforms/x.toml (host engine)").
std::string DiffText(const BootDifferences& d, const std::string& a, const std::string& b);
nlohmann::json DiffJson(const BootDifferences& d, const std::string& a, const std::string& b);

} // namespace socsim
