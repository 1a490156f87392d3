// Reading the platform file: bad files are refused with the file, the line and the field.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/TestBoard.h"

namespace {

std::string ErrorOf(const std::string& text) {
    try {
        auto doc = sim::ConfigDocument::Parse(text, "bad.toml");
        sim::BuildBoard(*doc, "bad");
    } catch (const sim::ConfigError& e) {
        return e.what();
    }
    return "";
}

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
        const std::string err = ErrorOf(c.text);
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

// A run record in JSON: the shared keys, then its count and time span.
TEST(PlatformFileTest, JsonTraceEntryOfARunCarriesCountAndLastTime) {
    sim::Trace trace;
    for (uint64_t t = 0; t < 5; ++t) {
        trace.Add({sim::AccessKind::MmioRead, 4, 0xFE042004, 1, 100 + 100 * t, "ipc-mailbox", ""});
    }
    ASSERT_EQ(trace.size(), 1u);
    const nlohmann::json j = sim::TraceEntryJson(trace.entries[0]);
    EXPECT_EQ(j["kind"], "mmio-read");
    EXPECT_EQ(j["width"], 4);
    EXPECT_EQ(j["address"], 0xFE042004u);
    EXPECT_EQ(j["value"], 1);
    EXPECT_EQ(j["time_ns"], 100);
    EXPECT_EQ(j["device"], "ipc-mailbox");
    EXPECT_EQ(j["count"], 5);
    EXPECT_EQ(j["last_time_ns"], 500);
}

std::string RunSocsim(const std::string& arguments) {
    FILE* p = popen((std::string(SOCSIM_PATH) + " " + arguments + " 2>&1").c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) {
        out += buf;
    }
    EXPECT_EQ(p ? WEXITSTATUS(pclose(p)) : -1, 0) << out;
    return out;
}

// A mailbox busy for five status reads: the text trace folds each poll into one line unless
// every entry is asked for.
TEST(PlatformFileTest, SocsimTraceKeepsRunsAndFoldsPolls) {
    std::string text = sim::DefaultPlatformText();
    const std::string at = "[ipc_mailbox]\n";
    text.insert(text.find(at) + at.size(), "busy_reads = 5\n");
    const std::string path = ::testing::TempDir() + "socsim-busy-mailbox.toml";
    std::ofstream(path) << text;

    auto lines = [](const std::string& out, const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string folded = RunSocsim("--trace " + path);
    const size_t commands = lines(folded, "0xFE042004 read 6 times over 0.001 ms");
    EXPECT_GE(commands, 1u) << folded;
    const std::string every = RunSocsim("--trace-all " + path);
    EXPECT_EQ(lines(every, "mmio-read  32 0xFE042004"), 6 * commands);
}

} // namespace
