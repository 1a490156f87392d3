#include "tools/fvtool/FileIo.h"

#include "hostio/ReadRegularFile.h"

#include <cstdio>
#include <cstring>

namespace fvtool {

Bytes ReadInputFile(const std::string& Path, size_t MaxSize) {
    hostio::FileRead r = hostio::ReadRegularFile(Path, MaxSize);
    std::string problem;
    switch (r.failure) {
    case hostio::ReadFailure::None:
        // A member is not moved implicitly on return, so the move spares a copy of the bytes.
        return std::move(r.bytes);
    case hostio::ReadFailure::Open:
    case hostio::ReadFailure::Stat:
    case hostio::ReadFailure::Read:
        problem = std::strerror(r.error);
        break;
    case hostio::ReadFailure::NotRegular:
        problem = "not a regular file";
        break;
    case hostio::ReadFailure::TooLarge: {
        char text[96];
        std::snprintf(text, sizeof text, "a file of 0x%llx bytes: expected at most 0x%zx",
                      static_cast<unsigned long long>(r.size), MaxSize);
        problem = text;
        break;
    }
    case hostio::ReadFailure::Shrank:
        problem = "the file shrank while it was read";
        break;
    }
    throw InputError("cannot read " + Path + ": " + problem);
}

} // namespace fvtool
