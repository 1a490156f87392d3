// The platform file reader and the board built from it, on arbitrary bytes as the file.
// A refusal is a ConfigError; anything else that escapes, a crash, a hang or unbounded memory
// is a finding.
#include <cstddef>
#include <cstdint>

#include "fuzz/PlatformInput.h"
#include "sim/Boot.h"
#include "sim/ConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    try {
        auto doc = sim::ConfigDocument::Parse(fuzzinputs::ReadAsPlatformFile(Data, Size),
                                              "fuzz.toml", sim::PlatformBases::DefaultOnly);
        sim::Board board = sim::BuildBoard(*doc, "fuzz.toml");
    } catch (const sim::ConfigError&) {
    }
    return 0;
}
