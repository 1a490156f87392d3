// The parts of a JSON boot report (with its trace) that the pictures, the timeline file and the
// diff of two boots are drawn from. Read from the JSON alone, so that a saved report serves as
// well as a boot just run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace socsim {

// A report that lacks a member the views need, or holds one of the wrong kind; the message
// names the member ("runs[1].start_ns: expected an unsigned integer").
class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TypedRange {
    uint64_t base;
    uint64_t end; // exclusive
    std::string type;
};

struct MtrrSlotView {
    uint32_t slot;
    uint64_t base;
    uint64_t mask;
    uint64_t size; // the length a contiguous mask covers
    std::string type;
};

struct MtrrStateView {
    std::string moment; // the report's key: "before memory is installed", "end of boot", ...
    std::vector<TypedRange> map;
    uint64_t limit = 0;    // end of the address space (end of the last range)
    bool hasSlots = false; // whether the report lists the variable slots
    std::vector<MtrrSlotView> slots;
};

struct MarkedWindow {
    std::string label;
    uint64_t base;
    uint64_t size;
};

struct RunSpan {
    std::string name;
    uint64_t status;
    uint64_t startNs;
    uint64_t endNs;
};

struct StepSpan {
    std::string name;
    uint32_t code; // the progress code written before it (0 for the first step)
    uint64_t startNs;
    uint64_t endNs;
    std::string run;
};

struct WaitSpan {
    std::string name;
    uint64_t startNs;
    uint64_t endNs;
    std::string track; // a run's name or a device track
};

struct ProgressMark {
    uint32_t code; // low 12 bits
    uint32_t value;
    uint64_t timeNs;
};

struct AccessView {
    std::string kind;
    unsigned width;
    uint64_t address;
    uint64_t value;
    uint64_t timeNs;
    uint64_t lastTimeNs; // equal to timeNs unless the record stands for a run of polls
    uint64_t count;      // accesses the record stands for
    std::string track;   // the device that answered, by the report's device names
    std::string note;
    // A poll folded as it was recorded: the PAUSEs between its reads, its last reading, and
    // whether each reading differed from the one before (a timer).
    uint64_t pauses = 0;
    uint64_t lastValue = 0;
    bool eachReadChanges = false;
};

struct BootView {
    std::string platform;
    std::string engine;
    uint64_t virtualTimeNs = 0;
    std::vector<RunSpan> runs;
    std::vector<StepSpan> steps;
    std::vector<WaitSpan> waits;
    std::vector<ProgressMark> progress;
    std::vector<MtrrStateView> mtrrStates; // in the report's order
    std::vector<MarkedWindow> windows;     // the debug unit's windows and the sideband window
    bool hasTrace = false;
    std::vector<AccessView> accesses; // hardware accesses only, in order
    std::vector<std::string> devices; // tracks in order of first access
};

// Reads the view (the accesses from the report's trace, where it has one); throws ReportError
// for a report it cannot use.
BootView ReadBootView(const nlohmann::json& report);

// Adds one access of the trace to the view: its device track, and a wait where the record
// stands for a run of polls. For a boot just run, whose trace need not pass through JSON.
void AddAccess(BootView& view, AccessView access);

// Checks that the JSON is a boot report of this program; throws ReportError when not.
void RequireBootReport(const nlohmann::json& report);

// An unsigned number of the report at `path` (an integer, or a string in hex or decimal as
// HOB fields hold them); throws ReportError naming the path.
uint64_t ReportNumber(const nlohmann::json& value, const std::string& path);

// The MTRR states the memory map shows: as memory initialisation left them (before memory is
// installed) and after the notification (end of boot), each with the caption to show; others
// only where those two are missing.
std::vector<std::pair<const MtrrStateView*, std::string>> PictureStates(const BootView& view);

// The track an access is drawn on: the device's name, the processor's MSRs and control
// registers apart from the rest of the processor.
std::string AccessTrack(const std::string& kind, const std::string& device);

std::string HexText(uint64_t value, int digits = 0);
std::string SizeText(uint64_t bytes); // "4 KiB", "2 GiB", "0x1800 bytes"

} // namespace socsim
