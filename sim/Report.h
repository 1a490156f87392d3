// The boot report: what a firmware engineer reads after a simulated boot. It is one data model
// (BootReport), built once from the trace, the HOB list, the allocations and the device models'
// data, with two renderers, text and JSON. Device models fill data only (ReportValue); neither
// they nor anything else writes a value twice for the two formats.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sim/Boot.h"

namespace sim {

// A value of the report: nothing, a flag, a number (with the form the text shows it in), a
// text, a list, or a record of named members in order.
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

// A device model's part of the report.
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
    uint32_t address;
    uint16_t type;
    uint16_t length;
    std::string typeName;
    std::string name; // GUID HOBs: the name of the GUID where it is known, else its text
    std::string guid; // GUID HOBs: the GUID as 8-4-4-4-12 text
    std::vector<HobField> fields; // decoded through the record tables, in order
};

// Walks the HOB list in the platform's RAM and decodes every HOB it knows.
std::vector<HobView> ReadHobList(Board& board);

struct ProgressCodeView {
    uint32_t value;
    uint64_t timeNs;
};
std::vector<ProgressCodeView> ProgressCodes(const Trace& trace);

struct ServiceCallView {
    std::string call;
    uint64_t status;
    uint64_t timeNs;
};

struct DeviceAccessCounts {
    std::string device;
    uint64_t reads = 0, writes = 0;
};

struct BootReport {
    std::string platform;
    std::string engine;
    uint64_t virtualTimeNs = 0;
    BootOutcome outcome;
    std::vector<RunStats> runs;
    std::vector<ProgressCodeView> progressCodes;
    std::vector<ServiceCallView> services;
    std::vector<HobView> hobs;
    std::vector<PageAllocation> allocations;
    std::vector<DeviceAccessCounts> accessesPerDevice; // by device name
    uint64_t traceEntries = 0;
    std::vector<ReportSection> sections; // the device models', in the order they were added
};

BootReport BuildReport(Board& board, const Engine& engine, const BootOutcome& outcome);
nlohmann::json RenderJson(const BootReport& report);
std::string RenderText(const BootReport& report);
// One value as JSON, and as the indented lines of the text report.
nlohmann::json ToJson(const ReportValue& value);
std::vector<std::string> TextLines(const ReportValue& value);

// Both in one call, for the program and the tests.
nlohmann::json JsonReport(Board& board, const Engine& engine, const BootOutcome& outcome);
std::string TextReport(Board& board, const Engine& engine, const BootOutcome& outcome);

} // namespace sim
