// Reading the tool's inputs: regular files of a bounded size. Its outputs are written by
// hostio's atomic writer (hostio/OutputFile.h).
#pragma once

#include "tools/fvtool/Firmware.h"

#include <string>

namespace fvtool {

// An input or output path the tool cannot use: a usage error, not a fault of an image.
struct InputError : Error {
    using Error::Error;
};

constexpr size_t MaxInputSize = size_t(256) << 20;

// Throws InputError naming the path and what is wrong.
Bytes ReadInputFile(const std::string& Path, size_t MaxSize = MaxInputSize);

} // namespace fvtool
