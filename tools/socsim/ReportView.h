// The parts of a boot record that the picture, the timeline file and the diff of two boots are
// drawn from: a projection of the record (sim/BootRecord.h), whether of a boot just run or of a
// saved report read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/BootRecord.h"
#include "sim/RecordJson.h"

namespace socsim {

// A record whose sections lack what a view needs, or hold it in the wrong shape; the message
// names the member ("sections.mtrr.end of boot.memory_map[1]: expected ...").
using ReportError = sim::RecordError;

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
    std::string verdict; // the record's verdict in a line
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

// The view of a record (the accesses from its trace, where it has one); throws ReportError for
// sections it cannot use.
BootView ViewOfRecord(const sim::BootRecord& record);

// The MTRR states of a record's MTRR section, in the order the boot reached them.
std::vector<MtrrStateView> MtrrStates(const sim::BootRecord& record);

// Adds one access to the view: its device track, and a wait where the record stands for a run
// of polls.
void AddAccess(BootView& view, AccessView access);

// An unsigned number of a section at `path`: a number, or a text in hex or decimal as HOB
// fields hold them; throws ReportError naming the path.
uint64_t ValueNumber(const sim::ReportValue& value, const std::string& path);
uint64_t TextNumber(const std::string& text, const std::string& path);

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
