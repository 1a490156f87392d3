/*
 * Reads a whole file into memory through one descriptor: open, check type and size, then read
 * until the size is reached. The first step that fails sets the failure and its detail in the
 * result, and the bytes are then empty.
 */
#include "hostio/ReadRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hostio {

FileRead ReadRegularFile(const std::string& path, uint64_t maxBytes) {
    FileRead r;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.failure = ReadFailure::Open;
        r.error = errno;
        return r;
    }
    struct stat st {};
    // Asking the descriptor rather than the path ensures that the file checked is the file read,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        r.failure = ReadFailure::Stat;
        r.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        r.failure = ReadFailure::NotRegular;
        r.mode = st.st_mode;
    } else if (uint64_t(st.st_size) > maxBytes) {
        r.failure = ReadFailure::TooLarge;
        r.size = uint64_t(st.st_size);
    } else {
        // The size is fixed here, so bytes appended later are not read.
        r.bytes.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < r.bytes.size()) {
            const ssize_t n = read(fd, r.bytes.data() + done, r.bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A read of 0 before the expected size means the file got shorter, and errno says
                // nothing about that.
                r.failure = n == 0 ? ReadFailure::Shrank : ReadFailure::Read;
                r.error = n == 0 ? 0 : errno;
                break;
            }
            done += size_t(n);
        }
    }
    // Any errno needed was saved above, because close may change it.
    close(fd);
    if (r.failure != ReadFailure::None) {
        r.bytes.clear();
    }
    return r;
}

const char* FileTypeName(mode_t mode) {
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a pipe"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "something else";
}

} // namespace hostio
