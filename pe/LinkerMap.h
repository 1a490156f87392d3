// The linker's map of an image: where the read-only data lies that the linker merged into the
// end of a code section, so that readers of the code (the image check, the emulated engine)
// can tell it from instructions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pe/PeFile.h"

namespace pe {

// Read-only data inside a code section: [start, end) as addresses.
struct DataRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// A map that does not describe the image: its code could not be told from its data.
struct MapError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The map's contributions named .rdata in code sections. Throws InputError for a map that
// cannot be read, MapError for one that does not fit the image.
std::vector<DataRange> ReadMergedDataRanges(const std::string& path, const Image& image);

// The map beside an image: the image's path with ".map" in place of its extension.
std::string MapBeside(const std::string& imagePath);

} // namespace pe
