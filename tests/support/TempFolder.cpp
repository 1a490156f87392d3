/*
 * Creates a unique folder under the test framework's temporary directory on construction and
 * deletes it with its contents on destruction.
 */
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace testsupport {

TempFolder::TempFolder() {
    // TempDir() already ends in a separator, so none is added.
    std::string pattern = ::testing::TempDir() + "socsim-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder from " << pattern;
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::string& bytes) const {
    const std::string path = *this / name;
    // The unnamed stream is destroyed at the end of this statement, so the file is closed before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::vector<std::string> TempFolder::Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no specified order; sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
