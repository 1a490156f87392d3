// The cases of a sweep: the places a fault can strike in a fault-free boot (its PEI service calls,
// sideband accesses and transactions, mailbox commands, waits, policy tables and blocks, HOBs),
// found in that boot's record, and for each place every fault the platform file can state there,
// as an overlay of platform-file text laid over the platform.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"

namespace socsim::sweep {

// One table of platform-file settings: key (a dotted key for a sub-table) and its TOML value.
using Settings = std::vector<std::pair<std::string, std::string>>;

// A fault as platform-file settings over the platform.
struct Overlay {
    std::map<std::string, Settings> tables; // "pei_core" -> its keys
    // Arrays of tables the fault adds to ("sideband_bridge.transaction"); the added tables come
    // before the platform's own, which the overlay then states again after them.
    std::map<std::string, std::vector<Settings>> arraysFirst;
    // Tables the overlay states whole (`replace`), such as "sideband_bridge".
    std::vector<std::string> replaceTables;
};

struct FaultCase {
    std::string id;        // "locate-ppi#2/device-error": the point, a slash, the kind
    std::string point;     // "locate-ppi#2"
    std::string kind;      // "device-error"
    std::string group;     // what the point is: "service", "sideband", "mailbox", "wait", ...
    std::string label;     // what the point reaches, for people: "LocatePpi(SiliconPolicyPpi)"
    bool longCase = false; // runs a module wait to its bound
    Overlay overlay;
    std::vector<std::string> parts; // the single cases a pair is made of
};

// What the enumeration reads of the fault-free boot.
struct FaultFreeBoot {
    const sim::Trace* trace = nullptr;
    std::map<uint64_t, std::string> hobNames; // each HOB of the list by its address
    std::vector<sim::RamRecord> ramRecords;
    const sim::ConfigDocument* document = nullptr; // the platform, to state its arrays again
};

// Every single-fault case of that boot, sorted by id (ids are unique).
std::vector<FaultCase> EnumerateCases(const FaultFreeBoot& boot);

// Every pair of two cases of different points, among the single cases given, sorted by id
// ("A+B"); a pair whose faults set one key to two values is left out.
std::vector<FaultCase> PairCases(const std::vector<FaultCase>& singles);

// The overlay as platform-file text (no base key).
std::string OverlayText(const Overlay& overlay, const sim::ConfigDocument& platform);

// A platform file of the case that socsim can boot: `base` naming the platform ("default" for
// the built-in one, else the absolute path of its file), then the overlay.
std::string CaseFileText(const FaultCase& c, const sim::ConfigDocument& platform,
                         const std::string& platformPath);

} // namespace socsim::sweep
