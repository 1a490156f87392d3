// Reading the tool's inputs and writing its outputs: inputs are regular files of a bounded size;
// an output is written to a unique temporary file beside its target and renamed over it, so
// that a reader never sees half of it, and what stands at the target is replaced only when it
// is a regular file the user may write (never a symbolic link or a directory).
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
// Throws InputError when Path could not be written as an output: its directory is missing or
// not writable, or a symbolic link, a directory, another kind of file, or a read-only file
// stands there.
void CheckOutputPath(const std::string& Path);
void WriteFileAtomically(const std::string& Path, ByteView Data);

} // namespace fvtool
