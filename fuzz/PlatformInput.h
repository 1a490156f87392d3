// The bytes of a fuzz input as a platform file: written to an in-memory file of this process
// (nothing is left behind when a run is cut short) and read back by its path the way socsim
// reads one, with the reader's own checks of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "sim/ConfigFile.h"

namespace fuzzinputs {

// Throws sim::ConfigError when the reader refuses the file.
inline std::string ReadAsPlatformFile(const uint8_t* Data, size_t Size) {
    static const int fd = ::memfd_create("platform.toml", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, Data, Size, 0) != static_cast<ssize_t>(Size)) {
        std::perror("fuzz: the in-memory platform file");
        std::abort();
    }
    return sim::ReadPlatformFile("/proc/self/fd/" + std::to_string(fd));
}

} // namespace fuzzinputs
