// Reading a whole input file that a user names: only a regular file, and only up to a bound
// checked before anything of its size is allocated. Each tool words its own refusals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostio {

enum class ReadFailure { None, Open, Stat, NotRegular, TooLarge, Read, Shrank };

struct FileRead {
    ReadFailure failure = ReadFailure::None;
    int error = 0;     // errno, for Open, Stat and Read
    mode_t mode = 0;   // the file's type, for NotRegular
    uint64_t size = 0; // the file's size, for TooLarge
    std::vector<uint8_t> bytes;
};

// Opened without blocking, so that a FIFO is refused rather than waited on.
FileRead ReadRegularFile(const std::string& path, uint64_t maxBytes);

// "a directory", "a pipe", ... for a file type that is not a regular file.
const char* FileTypeName(mode_t mode);

} // namespace hostio
