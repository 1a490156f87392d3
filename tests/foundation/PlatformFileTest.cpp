// Reading the platform file: bad files are refused with the file, the line and the field.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/TestBoard.h"

namespace {

TEST(PlatformFileTest, ErrorsNameTheFileTheLineAndTheField) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[cpu]\nsse2 = 3\n", "bad.toml:2:8: field 'cpu.sse2': expected true or false"},
        {"[cpu]\nphys_addr_width = 64\n", "bad.toml:2:19: field 'cpu.phys_addr_width'"},
        {"[shared_data]\nprogress_code_prefix = -1\n",
         "field 'shared_data.progress_code_prefix': expected an integer"},
        {"[cpu]\nss2 = true\n", "bad.toml:2:7: field 'cpu.ss2': unknown field"},
        {"[cpu\n", "bad.toml:1:"},
        {"[[pci.function]]\nbdf = \"0:99:0\"\n", "field 'pci.function[0].bdf'"},
    };
    for (auto& c : cases) {
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
    }
}

TEST(PlatformFileTest, DefaultPlatformIsAccepted) {
    auto doc = sim::ConfigDocument::Parse(sim::DefaultPlatformText(), "default.toml");
    EXPECT_NO_THROW(sim::BuildBoard(*doc, "default"));
}

TEST(PlatformFileTest, SocsimExitsWithStatusTwoAndRunsNothingForABadFile) {
    const std::string path = ::testing::TempDir() + "socsim-bad.toml";
    std::ofstream(path) << "[clock]\nmmio_access_ns = \"fast\"\n";
    const std::string cmd = std::string(SOCSIM_PATH) + " " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) {
        out += buf;
    }
    const int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(out.find(path + ":2:18: field 'clock.mmio_access_ns'"), std::string::npos) << out;
    EXPECT_EQ(out.find("Boot report"), std::string::npos);
}

} // namespace
