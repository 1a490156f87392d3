// A folder of a test's own, made by mkdtemp under the test temporary directory and removed with
// everything in it when the test is done, so that tests never share fixed names.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file in the folder and returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    // The names in the folder, sorted, hidden ones included.
    std::vector<std::string> Names() const;

  private:
    std::string path_;
};

} // namespace testsupport
