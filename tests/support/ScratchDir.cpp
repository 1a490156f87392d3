/*
 * Gives a test a folder on disk for as long as the object lives. The constructor builds a name
 * from the running test and lets mkdtemp create the folder. It sets made_ only on success, and the
 * destructor deletes nothing unless made_ is set. Write and Names work directly on path_.
 */
#include "support/ScratchDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

namespace {

// The test's own name in the folder's, so that a folder left by a killed run says whose it is.
std::string TestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char& c : name) {
        // A slash would name a subfolder that mkdtemp does not create, so "Inst/Suite.Case/0"
        // becomes "Inst_Suite.Case_0". The cast is needed because isalnum is undefined for
        // negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') {
            c = '_';
        }
    }
    return name.substr(0, 80);
}

} // namespace

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
    std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/socsim-" + TestName() + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place and needs a terminated, writable buffer; the iterators
    // copy no terminator.
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        // The test fails; its writes go to a folder that does not exist, so they fail too.
        ADD_FAILURE() << "cannot make a temporary folder " << pattern << ": "
                      << std::strerror(errno);
        path_ = pattern;
        return;
    }
    path_ = buf.data();
    made_ = true;
}

ScratchDir::~ScratchDir() {
    if (!made_) {
        return;
    }
    if (const char* keep = std::getenv("SOCSIM_KEEP_SCRATCH"); keep != nullptr && keep[0] != 0) {
        std::fprintf(stderr, "the files of %s are kept in %s\n", TestName().c_str(), path_.c_str());
        return;
    }
    // The error_code overload keeps remove_all from throwing a filesystem error, which would end
    // the process in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
        ADD_FAILURE() << "cannot remove the temporary folder " << path_ << ": " << ec.message();
    }
}

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
    const std::string file = File(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes first, so the check below also catches errors that appear only then, such as
    // a full disk.
    out.close();
    EXPECT_TRUE(out) << "cannot write " << file;
    return file;
}

std::vector<std::string> ScratchDir::Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
