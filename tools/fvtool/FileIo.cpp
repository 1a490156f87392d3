/*
 * Reads bounded input files and replaces output files in one step. ReadInputFile turns a failed
 * read into an InputError that names the path. WriteFileAtomically runs CheckOutputPath, fills a
 * temporary file in the target's directory, gives it its mode, syncs and closes it, and then
 * renames it over the target. Until that rename the target is untouched, and Temporary removes the
 * partial file when an error is thrown on the way.
 */
#include "tools/fvtool/FileIo.h"

#include "hostio/ReadRegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fvtool {
namespace {

std::string Reason() {
    return std::strerror(errno);
}

std::string DirectoryOf(const std::string& Path) {
    // "out/fv.bin" gives "out", "fv.bin" gives "." and "/fv.bin" gives "/", since cutting at slash
    // 0 would leave an empty directory name.
    const size_t slash = Path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOf(const std::string& Path) {
    const size_t slash = Path.find_last_of('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Closes the descriptor and removes the temporary file unless it was renamed.
struct Temporary {
    int Fd = -1;
    std::string Path;
    bool Kept = false;
    ~Temporary() {
        if (Fd >= 0) {
            close(Fd);
        }
        if (!Kept && !Path.empty()) {
            unlink(Path.c_str());
        }
    }
};

} // namespace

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

void CheckOutputPath(const std::string& Path) {
    if (Path.empty() || Path.back() == '/') {
        throw InputError("output \"" + Path + "\": expected a file name");
    }
    const std::string dir = DirectoryOf(Path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw InputError("cannot write " + Path + ": the directory " + dir + " does not exist");
    }
    if (access(dir.c_str(), W_OK) != 0) {
        throw InputError("cannot write " + Path + ": the directory " + dir + " is not writable");
    }
    // lstat looks at the link itself where stat would follow it, so a link is refused below even
    // when its target is missing.
    if (lstat(Path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw InputError("cannot write " + Path + ": " + Reason());
    }
    if (S_ISLNK(st.st_mode)) {
        throw InputError("not replacing " + Path + ": it is a symbolic link");
    }
    if (S_ISDIR(st.st_mode)) {
        throw InputError("not replacing " + Path + ": it is a directory");
    }
    if (!S_ISREG(st.st_mode)) {
        throw InputError("not replacing " + Path + ": it is not a regular file");
    }
    // By its mode too: the superuser may write anything, but a file made read-only is not
    // one the user asked to replace.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(Path.c_str(), W_OK) != 0) {
        throw InputError("not replacing " + Path + ": it is read-only");
    }
}

void WriteFileAtomically(const std::string& Path, ByteView Data) {
    CheckOutputPath(Path);
    struct stat existing {};
    const bool replacing = lstat(Path.c_str(), &existing) == 0;
    Temporary temp;
    // "out/fv.bin" gives "out/.fv.bin.XXXXXX"; staying in the same directory keeps the later
    // rename within one file system.
    std::string pattern = DirectoryOf(Path) + "/." + NameOf(Path) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    temp.Fd = mkstemp(name.data());
    if (temp.Fd < 0) {
        throw InputError("cannot create a temporary file beside " + Path + ": " + Reason());
    }
    // Set after mkstemp succeeds, so that the destructor unlinks a file this call created.
    temp.Path = name.data();
    // The mode of the file it replaces, or that of a new file under the umask.
    mode_t mode = existing.st_mode & 07777;
    if (!replacing) {
        // The umask can be read only by setting it, so it is put back at once; a mask of 022 makes
        // the mode 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // mkstemp opens the file to its owner alone, so the mode has to be set explicitly.
    if (fchmod(temp.Fd, mode) != 0) {
        throw InputError("cannot set the mode of " + temp.Path + ": " + Reason());
    }
    size_t done = 0;
    while (done < Data.size()) {
        const ssize_t n = write(temp.Fd, Data.data() + done, Data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw InputError("cannot write " + temp.Path + ": " + Reason());
        }
        done += size_t(n);
    }
    // Synced before the rename, so that after a crash the target's name does not stand for data
    // that never reached the disk.
    if (fsync(temp.Fd) != 0) {
        throw InputError("cannot write " + temp.Path + ": " + Reason());
    }
    const int fd = temp.Fd;
    // Cleared before close, since the destructor must not close the number a second time, whether
    // or not close fails.
    temp.Fd = -1;
    if (close(fd) != 0) {
        throw InputError("cannot write " + temp.Path + ": " + Reason());
    }
    // rename replaces a link that appeared meanwhile rather than following it.
    if (rename(temp.Path.c_str(), Path.c_str()) != 0) {
        throw InputError("cannot rename " + temp.Path + " to " + Path + ": " + Reason());
    }
    // After the rename the temporary name is gone, so the destructor has nothing left to unlink.
    temp.Kept = true;
}

} // namespace fvtool
