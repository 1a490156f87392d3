// A folder of one test's own, for the files it writes: made afresh under $TMPDIR (or /tmp)
// with a unique name, and removed with everything in it when the test is done, so that tests
// running at once, in one suite or in two, never meet in a file name. With SOCSIM_KEEP_SCRATCH
// set the folder is kept and named, for a look at what the test wrote.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The folder, without a trailing slash.
    const std::string& path() const { return path_; }
    // The path of a file in the folder.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }
    // Writes the file in the folder and returns its path; a test failure when it cannot.
    std::string Write(const std::string& name, const std::string& bytes) const;
    // The names in the folder, sorted, hidden ones included.
    std::vector<std::string> Names() const;

  private:
    std::string path_;
    bool made_ = false;
};

} // namespace testsupport
