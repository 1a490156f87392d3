// A saved report, as socsim diff reads one: the reader, then what the diff does with the record.
// A report the reader refuses (RecordError) is a refusal; one it accepts must write back to text
// that reads again to the same text, give a view or a refusal by path, and equal itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/RecordJson.h"
#include "tools/socsim/BootDiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view text(reinterpret_cast<const char*>(Data), Size);
    sim::BootRecord record;
    try {
        record = sim::ReadRecordJson(text, sim::ReadOptions{Size % 2 == 0});
    } catch (const sim::RecordError&) {
        return -1;
    }
    const std::string written = sim::RecordJson(record, record.hasTrace && Size % 2 == 0);
    if (sim::RecordJson(sim::ReadRecordJson(written), record.hasTrace && Size % 2 == 0) !=
        written) {
        std::abort(); // the record does not read back as it was written
    }
    try {
        (void)socsim::ViewOfRecord(record);
        if (!socsim::DiffRecords(record, record).equal()) {
            std::abort(); // a record differs from itself
        }
    } catch (const socsim::ReportError&) {
    }
    (void)sim::RenderText(record);
    return 0;
}
