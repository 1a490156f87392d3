// Writing the files a user names as outputs, shared by the tools. An output is written to a
// unique temporary file beside its target and renamed over it, so that a reader never sees half
// of it, and what stands at the target is replaced only when it is a regular file the user may
// write (never a symbolic link or a directory). An output is checked before any work is done:
// that it can be written, and that it is none of the inputs and no other output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hostio {

// An output path that cannot be used, or an output that could not be written; the message
// names the path and what is wrong.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws OutputError when path could not be written as an output: no file name, its directory
// is missing or not writable (found out by creating a temporary file there and removing it), or
// a symbolic link, a directory, another kind of file, or a read-only file stands there.
void CheckOutputPath(const std::string& path);

// Checks the path as CheckOutputPath does, then writes data to a temporary file beside it,
// flushes it to the disk and renames it over the path. Throws OutputError.
void WriteFileAtomically(const std::string& path, const void* data, size_t size);
inline void WriteFileAtomically(const std::string& path, std::string_view text) {
    WriteFileAtomically(path, text.data(), text.size());
}

// Which file a path reaches: an existing one (through any link) by its device and inode, a
// name that does not exist yet by its directory's device and inode and the name, so that two
// spellings of one place compare equal.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string newName; // empty for an existing file
    bool operator==(const FileIdentity&) const = default;
};
// nullopt when neither the file nor its directory can be found.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// A path with what the user called it: "--svg", "the platform file".
struct NamedPath {
    std::string what;
    std::string path;
};

// Throws OutputError when an output is empty, reaches the same file as an input or as another
// output (a link to either included), or cannot be written (CheckOutputPath). Nothing is
// created.
void CheckOutputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);

} // namespace hostio
