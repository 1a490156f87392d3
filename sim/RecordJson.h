// The boot record as JSON: one writer and one reader. The reader takes a saved report, which is
// outside input: it reads it as a stream of events straight into the record (no document tree),
// with the nesting, every list and the memory the record takes bounded, and names the member
// (with its path) of anything it refuses.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/BootRecord.h"

namespace sim {

// The schema this program writes and reads.
inline constexpr const char* ReportSchema = "socsim-report/2";

// A saved report that is not one this program can read; the message names the member
// ("hobs[0]: expected an object").
class RecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The JSON report (indented; each trace entry on one line). The trace is written only when
// asked for. Texts that are not valid UTF-8 are written with U+FFFD for each bad byte.
std::string RecordJson(const BootRecord& record, bool withTrace);

// One section value, and one trace entry, as the report writes them.
std::string ValueJson(const ReportValue& value);
std::string TraceEntryJson(const TraceEntry& entry);

// Bounds of what a saved report may hold, far above what any boot records (a boot stops at
// 2 000 000 trace entries) and low enough that two reports are compared within 2 GB.
struct RecordLimits {
    static constexpr uint64_t Bytes = uint64_t(256) << 20;     // the file itself
    static constexpr unsigned Depth = 32;                      // nesting of arrays and objects
    static constexpr uint64_t ListItems = 2000000;             // any one list or object
    static constexpr uint64_t SectionValues = 1000000;         // values of the models' sections
    static constexpr uint64_t RecordBytes = uint64_t(1) << 30; // the record in memory
};

struct ReadOptions {
    // Keep the trace's entries (a diff needs only what the record holds beside them; their
    // shape is checked either way).
    bool keepTrace = true;
};

// Reads a JSON report into the record; throws RecordError when it is not one.
BootRecord ReadRecordJson(std::string_view text, const ReadOptions& options = {});

} // namespace sim
