// The record of one boot: every fact of it, typed, built once after the boot (sim/Report.cpp)
// or read back from a saved JSON report (sim/RecordJson.h). The text report, the JSON, the
// picture, the timeline and the diff of two boots are views of it. Nothing here needs the
// simulator, so the views and the reader of saved reports link without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/Engine.h"
#include "sim/Trace.h"

namespace sim {

// A value of a device model's section: nothing, a flag, a number (with the form the text shows
// it in), a text, a list, or a record of named members in order.
class ReportValue {
  public:
    enum class Kind { Null, Flag, Number, Text, List, Record };
    enum class Form { Decimal, Hex, Nanoseconds };

    ReportValue() = default; // nothing (JSON null)
    static ReportValue Flag(bool value);
    static ReportValue Dec(uint64_t value);
    static ReportValue Hex(uint64_t value, int digits = 0);
    static ReportValue Ns(uint64_t nanoseconds); // text: milliseconds; JSON: nanoseconds
    static ReportValue Text(std::string text);
    static ReportValue List();
    static ReportValue Record();

    // A record's member or a list's item; returns the value added, for filling it further.
    ReportValue& Add(std::string key, ReportValue value);
    ReportValue& Push(ReportValue value);

    Kind kind() const { return kind_; }
    Form form() const { return form_; }
    uint64_t number() const { return number_; }
    int digits() const { return digits_; }
    bool flag() const { return number_ != 0; }
    const std::string& text() const { return text_; }
    const std::vector<std::pair<std::string, ReportValue>>& members() const { return members_; }
    const std::vector<ReportValue>& items() const { return items_; }
    // A record's member by key; null when there is none.
    const ReportValue* Find(std::string_view key) const;

  private:
    Kind kind_ = Kind::Null;
    Form form_ = Form::Decimal;
    int digits_ = 0;
    uint64_t number_ = 0;
    std::string text_;
    std::vector<std::pair<std::string, ReportValue>> members_;
    std::vector<ReportValue> items_;
};

// A device model's part of the record.
struct ReportSection {
    std::string key;   // JSON member name under "sections"
    std::string title; // heading in the text report
    ReportValue data;
};

struct HobField {
    std::string name;
    std::string value; // hex, or a GUID in its 8-4-4-4-12 form
};

struct HobView {
    uint32_t address = 0;
    uint16_t type = 0;
    uint16_t length = 0;
    std::string typeName;
    std::string name; // GUID HOBs: the name of the GUID where it is known, else its text
    std::string guid; // GUID HOBs: the GUID as 8-4-4-4-12 text
    std::vector<HobField> fields; // decoded through the record tables, in order
};

struct ProgressCodeView {
    uint32_t value = 0; // the whole 32-bit write; the code is its low 12 bits
    uint64_t timeNs = 0;
};

// A PEI service call as the trace holds it.
struct ServiceRecord {
    ServiceCall call;
    uint64_t status = 0;
    uint64_t timeNs = 0;
};

struct DeviceAccessCounts {
    std::string device;
    uint64_t reads = 0, writes = 0;
};

struct AllocationRecord {
    uint64_t address = 0;
    uint32_t pages = 0;
    uint32_t memoryType = 0;
};

// The value a register held at the end of the boot: the last access to it, read or write.
struct FinalRegister {
    std::string device; // the track of the trace: the model, or the processor's MSRs or CRs
    std::string space;  // mmio, io, msr, cr
    uint64_t address = 0;
    uint8_t width = 0;
    uint64_t value = 0;
};

// A long poll (1000 reads or more, nothing between them but pauses): where it polled (its first
// read, with the time), how long it went on, and the module's wait that ran out there, if any.
struct PollRecord {
    static constexpr uint64_t ReportedReads = 1000;
    TraceEntry first{};
    uint64_t reads = 0, pauses = 0;
    uint64_t lastTimeNs = 0;
    uint64_t lastValue = 0;
    std::string waitRanOut; // "" when the poll ended on a value
};

// Memory the module was given whose bytes lie partly outside RAM (they read all ones).
struct UnmappedMemory {
    uint64_t address = 0;
    uint64_t length = 0;
    uint64_t unmappedBytes = 0;
};

// A run of the boot that never happened, and why.
struct RunNotRun {
    std::string name;
    std::string why;
};

// Where the boot was stopped: the run in progress, the time, what stopped it.
struct BootStop {
    std::string run;
    uint64_t timeNs = 0;
    std::string what;
};

// Which runs of the module happened, what the entry point returned in each (nothing for a run
// that did not happen), and where the boot was stopped if it was.
struct BootOutcome {
    std::optional<EFI_STATUS> preMemoryStatus;
    std::optional<EFI_STATUS> postMemoryStatus;
    std::vector<RunNotRun> notRun;
    std::optional<BootStop> stopped;
};

// The one-line judgement of a boot, computed from the record.
struct Verdict {
    enum class Result { Completed, WaitsRanOut, Stopped };
    Result result = Result::Completed;
    std::string summary;                  // "the boot completed", "... stopped: ..."
    std::vector<std::string> waitsRanOut; // the module's waits that ran to their bound
};
const char* VerdictResultName(Verdict::Result result); // "completed", "waits-ran-out", "stopped"

struct BootRecord {
    std::string platform;
    std::string engine;
    uint64_t virtualTimeNs = 0;
    BootOutcome outcome;
    std::vector<RunStats> runs; // the runs that happened, in the order they were entered
    std::vector<ProgressCodeView> progressCodes;
    std::vector<ServiceRecord> services;
    std::vector<HobView> hobs;
    std::vector<AllocationRecord> allocations;
    std::vector<DeviceAccessCounts> accessesPerDevice; // by device name
    std::vector<FinalRegister> finalRegisters;         // in the order first reached
    std::vector<PollRecord> polls;
    std::vector<UnmappedMemory> unmappedMemory;
    uint64_t traceEntries = 0;
    std::vector<ReportSection> sections; // the device models', in the order they were added
    // The trace itself: always there for a boot just run; a saved report holds it only when
    // saved with it, and a reader may pass over it (hasTrace says whether it was there).
    bool hasTrace = false;
    std::vector<TraceEntry> trace;
};

Verdict VerdictOf(const BootRecord& record);

// The parts of a record computed from its trace.
std::vector<ProgressCodeView> ProgressCodes(const std::vector<TraceEntry>& trace);
std::vector<ServiceRecord> ServiceCalls(const std::vector<TraceEntry>& trace);
std::vector<DeviceAccessCounts> CountByDevice(const std::vector<TraceEntry>& trace);
std::vector<FinalRegister> FinalRegisters(const std::vector<TraceEntry>& trace);
// The track of the trace an access belongs to: the device's name, the processor's MSRs and
// control registers apart from the rest of the processor, "(nothing)" where none answered.
std::string AccessTrack(AccessKind kind, const std::string& device);

// The text report, for people.
std::string RenderText(const BootRecord& record);
// One section value as the indented lines of the text report.
std::vector<std::string> TextLines(const ReportValue& value);

} // namespace sim
