#include "hostio/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace hostio {
namespace {

std::string Reason() {
    return std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes the descriptor and removes the temporary file unless it was renamed.
struct Temporary {
    int fd = -1;
    std::string path;
    bool kept = false;
    ~Temporary() {
        if (fd >= 0) {
            close(fd);
        }
        if (!kept && !path.empty()) {
            unlink(path.c_str());
        }
    }
};

// A new, empty temporary file beside the target, hidden and unique.
void CreateTemporaryBeside(const std::string& path, Temporary& temp) {
    const std::string pattern = DirectoryOf(path) + "/." + NameOf(path) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    temp.fd = mkstemp(name.data());
    if (temp.fd < 0) {
        const int error = errno;
        throw OutputError("cannot write " + path + ": the directory " + DirectoryOf(path) +
                          " is not writable (" + std::strerror(error) + ")");
    }
    temp.path = name.data();
}

} // namespace

void CheckOutputPath(const std::string& path) {
    if (path.empty() || path.back() == '/') {
        throw OutputError("output \"" + path + "\": expected a file name");
    }
    const std::string dir = DirectoryOf(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw OutputError("cannot write " + path + ": the directory " + dir + " does not exist");
    }
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            throw OutputError("cannot write " + path + ": " + Reason());
        }
    } else if (S_ISLNK(st.st_mode)) {
        throw OutputError("not replacing " + path + ": it is a symbolic link");
    } else if (S_ISDIR(st.st_mode)) {
        throw OutputError("not replacing " + path + ": it is a directory");
    } else if (!S_ISREG(st.st_mode)) {
        throw OutputError("not replacing " + path + ": it is not a regular file");
    } else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
               access(path.c_str(), W_OK) != 0) {
        // By its mode too: the superuser may write anything, but a file made read-only is not
        // one the user asked to replace.
        throw OutputError("not replacing " + path + ": it is read-only");
    }
    // Whether a file can be made there, asked of the file system itself: the permission bits
    // do not tell for the superuser or a read-only mount.
    Temporary probe;
    CreateTemporaryBeside(path, probe);
}

void WriteFileAtomically(const std::string& path, const void* data, size_t size) {
    CheckOutputPath(path);
    struct stat existing {};
    const bool replacing = lstat(path.c_str(), &existing) == 0;
    Temporary temp;
    CreateTemporaryBeside(path, temp);
    // The mode of the file it replaces, or that of a new file under the umask.
    mode_t mode = existing.st_mode & 07777;
    if (!replacing) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(temp.fd, mode) != 0) {
        throw OutputError("cannot set the mode of " + temp.path + ": " + Reason());
    }
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(temp.fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw OutputError("cannot write " + temp.path + ": " + Reason());
        }
        done += size_t(n);
    }
    if (fsync(temp.fd) != 0) {
        throw OutputError("cannot write " + temp.path + ": " + Reason());
    }
    const int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0) {
        throw OutputError("cannot write " + temp.path + ": " + Reason());
    }
    // rename replaces a link that appeared meanwhile rather than following it.
    if (rename(temp.path.c_str(), path.c_str()) != 0) {
        throw OutputError("cannot rename " + temp.path + " to " + path + ": " + Reason());
    }
    temp.kept = true;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        return FileIdentity{st.st_dev, st.st_ino, ""};
    }
    if (path.empty() || stat(DirectoryOf(path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino, NameOf(path)};
}

void CheckOutputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs) {
    std::vector<std::pair<const NamedPath*, std::optional<FileIdentity>>> seen;
    for (const NamedPath& in : inputs) {
        seen.push_back({&in, IdentityOf(in.path)});
    }
    const size_t inputCount = seen.size();
    for (const NamedPath& out : outputs) {
        if (out.path.empty()) {
            throw OutputError(out.what + ": expected a file name, not an empty one");
        }
        const std::optional<FileIdentity> id = IdentityOf(out.path);
        for (size_t i = 0; id && i < seen.size(); ++i) {
            if (seen[i].second != id) {
                continue;
            }
            const NamedPath& other = *seen[i].first;
            struct stat st {};
            const bool link = lstat(out.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            const std::string reaches = std::string(link ? "a link to " : "the same file as ") +
                                        other.what + " " + other.path;
            throw OutputError(
                out.what + " " + out.path + ": " + reaches +
                (i < inputCount ? ", which it would overwrite" : ": one would be lost"));
        }
        CheckOutputPath(out.path);
        seen.push_back({&out, id});
    }
}

} // namespace hostio
