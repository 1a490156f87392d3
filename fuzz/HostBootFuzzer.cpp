// A whole boot on the host engine from a platform file of the bytes: the board, both runs
// of the module, the notification, its record and a report. Files the reader refuses are left out
// of the corpus; on a board it accepts, anything that escapes, a crash, a hang or unbounded memory
// is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/PlatformInput.h"
#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::unique_ptr<sim::ConfigDocument> doc;
    sim::Board board;
    try {
        doc = sim::ConfigDocument::Parse(fuzzinputs::ReadAsPlatformFile(Data, Size), "fuzz.toml",
                                         sim::PlatformBases::DefaultOnly);
        board = sim::BuildBoard(*doc, "fuzz.toml");
    } catch (const sim::ConfigError&) {
        return -1;
    }
    // The module's longest wait polls a quarter of a billion times; a fuzzed board that makes it
    // wait is stopped far sooner, as the hang it would be taken for, which is a report too.
    board.platform->bounds.identicalAccesses = 1u << 16;
    sim::HostEngine engine;
    const sim::BootOutcome outcome = sim::RunBoot(board, engine);
    // The record, and one of its two reports: which one, by the length of the file.
    const sim::BootRecord record = sim::BuildRecord(board, engine, outcome);
    if (Size % 2 == 0) {
        (void)sim::RenderText(record);
    } else {
        (void)sim::RecordJson(record, false);
    }
    return 0;
}
