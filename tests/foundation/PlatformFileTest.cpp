// Reading the platform file: bad files are refused with the file, the line and the field.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "support/RunCommand.h"
#include "support/TestBoard.h"

namespace {

size_t MaxBytes() {
    return sim::MaxPlatformFileBytes;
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
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
    }
}

// Inputs that stop or mislead the TOML reader are refused before it sees them, with a line.
TEST(PlatformFileTest, InputsTheReaderCannotTakeAreRefusedWithALine) {
    const std::string deepHeader = "[" + [] {
        std::string s = "a";
        for (int i = 0; i < 40000; ++i) {
            s += ".a";
        }
        return s;
    }() + "]\n";
    const std::string deepArray = "x = " + std::string(20000, '[') + "\n";
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"[(", "bad.toml:1:2: expected a table name after '['"},
        {"[[ \n", "bad.toml:1:4: expected a table name"},
        {"\xEF\xBB", "bad.toml:1:1: expected UTF-8 text (byte 0xEF"},
        {"a = 1\n\xC8\x01", "bad.toml:2:1: expected UTF-8 text (byte 0xC8"},
        {"a = \"\xED\xA0\x80\"", "expected UTF-8 text"}, // a surrogate
        {"a = \"\xC0\xAF\"", "expected UTF-8 text"},     // an overlong '/'
        {deepHeader, "bad.toml:1:65: expected a dotted key or table name of at most 32 parts"},
        {deepArray, "bad.toml:1:37: expected at most 32 nested arrays and inline tables"},
        {"\xC8\xAC = 1", "bad.toml:1:1: expected ASCII outside strings"},
        {"a = 1\xC8\xAC", "bad.toml:1:6: expected ASCII outside strings"},
        {"a = \"\"\"\\\n  \xC8\xAC\"\"\"", "expected an ASCII character first after a line-ending"},
        {"x=[[}", "bad.toml:1:5: expected ']' before '}'"},
        {"x = [1, , 2]", "bad.toml:1:9: expected a value or ']' before ','"},
        {std::string(MaxBytes() + 1, '#'), "bytes: expected a platform file of at most 1048576"},
    };
    for (auto& c : cases) {
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos)
            << c.text.substr(0, 40) << " gave: " << err.substr(0, 200);
    }
}

// What the screening lets through is still TOML as written: strings hold any character,
// a byte-order mark starts a file, brackets in strings and comments do not count.
TEST(PlatformFileTest, ScreeningLeavesValidTextAlone) {
    const std::string text = "\xEF\xBB\xBF[cpu] # [(\xC8\xAC\n"
                             "sse2 = true\n"
                             "[[pci.function]]\n"
                             "bdf = \"0:5:0\"\n"
                             "name = \"[[\xC8\xAC}}\"\n"
                             "registers = { \"0x00\" = 0x1, \"0x04\" = 2 }\n"
                             "read_only_dwords = [\n  0x00, # ]]]\n  0x04,\n]\n";
    EXPECT_EQ(testsupport::PlatformError(text), "");
}

TEST(PlatformFileTest, LongKeysAreCutInMessages) {
    const std::string err =
        testsupport::PlatformError("[cpu]\n" + std::string(100000, 'k') + " = 1\n");
    EXPECT_NE(err.find("field 'cpu." + std::string(64, 'k') + "... (100000 bytes)': unknown field"),
              std::string::npos)
        << err.substr(0, 300);
    EXPECT_LT(err.size(), 300u);
}

// Values that the platform would otherwise change or drop without a word.
TEST(PlatformFileTest, ValuesThatWouldBeSilentlyChangedAreRefused) {
    const std::string fn = "[[pci.function]]\nbdf = \"0:5:0\"\n";
    const std::string response = "[[ipc_mailbox.response]]\ncommand = 0x10\nsub_command = 2\n";
    const std::string block = "[[mmio.block]]\nbase = 0xFED40000\nsize = 0x100\n";
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {fn + "registers = { \"0x51\" = 1 }\n",
         "field 'pci.function[0].registers.0x51': expected a dword offset"},
        {fn + "registers = { \"0x50\" = 1, \"80\" = 2 }\n",
         "field 'pci.function[0].registers.80': expected each offset once"},
        {fn + "bytes = { \"0xDC\" = 1, \"220\" = 2 }\n", "expected each offset once"},
        {fn + "read_only_dwords = [0x52]\n", "field 'pci.function[0].read_only_dwords'"},
        {"[soc.host_bridge]\nregisters = { \"0x51\" = 1 }\n", "expected a dword offset"},
        {response + response,
         "bad.toml:5:11: field 'ipc_mailbox.response[1].command': expected one "
         "response per command, sub-command and input (0x10/2 has one already"},
        {response + "input = [1]\n" + response + "input = [1]\n",
         "field 'ipc_mailbox.response[1].command': expected one response per command"},
        {response + response + "input = [1]\n", "expected one response per command"},
        {response + "input = [" + "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]\n",
         "field 'ipc_mailbox.response[0].input': expected at most 16 bytes"},
        {block + block, "field 'mmio.block[1].base': expected a range no other part of the "
                        "platform claims (registers at 0xFED40000 is there)"},
        {"[[mmio.block]]\nbase = 0xFED00100\nsize = 0x100\n", "(shared-data-pointer is there)"},
        {"[[mmio.block]]\nbase = 0xFFFFFF00\nsize = 0x1000\n", "field 'mmio.block[0].size'"},
        {"[[mmio.block]]\nbase = 0xFED40000\nsize = 0x100\nregisters = { \"0xFE\" = 1 }\n",
         "expected a 32-bit register that ends inside the block"},
        {"[[mmio.block]]\nsize = 0x100\n", "field 'mmio.block[0].base'"},
        {"[cpu.mtrr]\nvariable_slots = 41\n",
         "field 'cpu.mtrr.variable_slots': expected an integer from 0 to 0x28"},
        {"[memory]\npermanent_base = 0xFEF20000\npermanent_size = 0x1000\n",
         "field 'memory.permanent_base': expected permanent memory clear of cache-as-RAM"},
        {"[memory]\npermanent_base = 0xFEE00000\npermanent_size = 0x200000\n",
         "clear of cache-as-RAM (the stack, the HOB list and the IDT) at 0xFEF00000"},
        {"[memory]\npermanent_base = 0xFF800000\n", "clear of the flash"},
        {"[memory]\npermanent_base = 0xE0000000\n", "clear of PCI configuration space"},
        {"[memory]\npermanent_base = 0xFFFFF000\npermanent_size = 0x2000\n",
         "field 'memory.permanent_size': expected permanent memory that ends at or below 4 GiB"},
        {"[memory]\npermanent_size = 0\n", "expected a non-zero multiple of 4 KiB"},
        {"[memory]\npermanent_base = 0xFED00000\npermanent_size = 0x100000\n",
         "field 'memory.permanent_base': expected permanent memory clear of device registers "
         "(shared-data-pointer is there)"},
        {"[[sideband_bridge.transaction]]\nport = 0xB3\n[[sideband_bridge.transaction]]\nport = "
         "0xB3\n",
         "field 'sideband_bridge.transaction[1].port': expected a rule that an earlier one"},
        {"[[sideband_bridge.transaction]]\ncount = 0\n", "expected at least 1"},
        {"[[sideband_bridge.transaction]]\nresponse = 4\n", "transaction[0].response"},
        {"[root_ports]\nports = [0, 1]\n[[root_ports.port]]\nindex = 2\n",
         "field 'root_ports.port[0].index': expected a port that is there"},
        {"[root_ports]\n[[root_ports.port]]\nindex = 1\n[[root_ports.port]]\nindex = 1\n",
         "expected each port once"},
        {"[root_ports]\n[[root_ports.port]]\nregisters = { \"0x338\" = 1 }\n",
         "field 'root_ports.port[0].index'"},
        {"[sideband_bridge]\nconfig_registers = { \"0xB3:0xFC\" = 1 }\n",
         "field 'sideband_bridge.config_registers.0xB3:0xFC': expected a register named "
         "\"port:function id:offset\""},
        {"[sideband_bridge]\nconfig_registers = { \"0xB3:0x100:0xFC\" = 1 }\n",
         "expected a register named \"port:function id:offset\""},
        {"[sideband_bridge]\nregisters = { \"0xB3:0xFC\" = 1, \"0xB3:0x00FC\" = 2 }\n",
         "expected each register once"},
        {"[debug_unit]\nregisters = { \"0x88\" = 1, \"136\" = 2 }\n", "expected each offset once"},
        {"[pm_timer]\nbits = 16\n", "field 'pm_timer.bits': expected 24 or 32"},
        {"[pm_timer]\nstart = 0x1000000\n", "field 'pm_timer.start'"},
        {"[cpu.cpuid]\n\"0x7\" = [1, 2, 3]\n",
         "field 'cpu.cpuid.0x7': expected four values: [eax, ebx, ecx, edx]"},
        {"[cpu.cpuid]\n\"seven\" = [1, 2, 3, 4]\n", "expected a leaf number"},
        {"[[changing_register]]\naddress = 0xFED17080\nio_port = 0x80\nreads = [1]\n",
         "expected exactly one of address (memory-mapped), io_port, or bdf"},
        {"[[changing_register]]\naddress = 0x7E000000\nreads = [1]\n",
         "field 'changing_register[0].address': expected a device register, not RAM"},
        {"[[changing_register]]\naddress = 0xFED17082\nreads = [1]\n",
         "expected a register aligned to its width (4)"},
        {"[[changing_register]]\nio_port = 0x80\nwidth = 1\nreads = [0x100]\n",
         "field 'changing_register[0].reads'"},
        {"[[changing_register]]\naddress = 0xFED17080\n",
         "expected reads, from_ns or after_memory"},
        {"[[changing_register]]\naddress = 0xFED17080\nfrom_ns = 5\n", "from_ns_value"},
        {"[[changing_register]]\naddress = 0xFED17080\nreads = [1]\n[[changing_register]]\n"
         "address = 0xFED17082\nwidth = 2\nreads = [2]\n",
         "field 'changing_register[1].address': expected a register no other changing_register"},
    };
    for (auto& c : cases) {
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
    }
    // The last 4 KiB below 4 GiB that is not flash is still fine, and so is 0x50 aligned.
    EXPECT_EQ(testsupport::PlatformError(
                  "[memory]\npermanent_base = 0xFEE00000\npermanent_size = 0x100000\n"),
              "");
    EXPECT_EQ(
        testsupport::PlatformError(fn + "registers = { \"0x50\" = 1 }\nbytes = { \"0x51\" = 2 }\n"),
        "");
    EXPECT_EQ(testsupport::PlatformError(response + "input = [1]\n" + response + "input = [2]\n" +
                                         response),
              "");
}

TEST(PlatformFileTest, DefaultPlatformIsAccepted) {
    auto doc = sim::ConfigDocument::Parse(sim::DefaultPlatformText(), "default.toml");
    EXPECT_NO_THROW(sim::BuildBoard(*doc, "default"));
}

// socsim's output (both streams) and exit status for the given arguments.
testsupport::CommandResult RunSocsim(const std::string& args) {
    return testsupport::RunCommand(std::string(SOCSIM_PATH) + " " + args + " 2>&1 </dev/null");
}

TEST(PlatformFileTest, SocsimExitsWithStatusTwoAndRunsNothingForABadFile) {
    const std::string path = ::testing::TempDir() + "socsim-bad.toml";
    std::ofstream(path) << "[clock]\nmmio_access_ns = \"fast\"\n";
    const std::string fifo = ::testing::TempDir() + "socsim-fifo.toml";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string args;
        std::string expected;
    } cases[] = {
        {path, path + ":2:18: field 'clock.mmio_access_ns'"},
        {::testing::TempDir(), "expected a regular platform file, found a directory"},
        {"/dev/zero", "/dev/zero: expected a regular platform file, found a character device"},
        {fifo, "expected a regular platform file, found a pipe"},
        {path + "-missing", "cannot open the platform file"},
        {"--engine fast", "--engine: fast not in {host,emulated}"},
        {"--engine", "--engine: 1 required"},
        {"--tracing", "--tracing"},
        {path + " " + path, "was not expected"},
    };
    for (auto& c : cases) {
        const auto [status, out] = RunSocsim(c.args);
        EXPECT_EQ(status, 2) << c.args;
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.args << " gave: " << out;
        EXPECT_EQ(out.find("Boot report"), std::string::npos) << c.args;
    }
    std::remove(fifo.c_str());
}

TEST(PlatformFileTest, SocsimHelpNamesTheOptionsAndTheExitStatus) {
    const auto [status, out] = RunSocsim("--help");
    EXPECT_EQ(status, 0);
    for (const char* word :
         {"--engine", "--trace", "--json", "Exit status: 0", "1 the boot", "2"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word;
    }
}

// A run record in JSON: the shared keys, then its count and time span.
TEST(PlatformFileTest, JsonTraceEntryOfARunCarriesCountAndLastTime) {
    sim::Trace trace;
    for (uint64_t t = 0; t < 5; ++t) {
        trace.Add({sim::AccessKind::MmioRead, 4, 0xFE042004, 1, 100 + 100 * t, "ipc-mailbox", ""});
    }
    ASSERT_EQ(trace.size(), 1u);
    const nlohmann::json j = sim::TraceEntryDocument(trace.entries[0]);
    EXPECT_EQ(j["kind"], "mmio-read");
    EXPECT_EQ(j["width"], 4);
    EXPECT_EQ(j["address"], 0xFE042004u);
    EXPECT_EQ(j["value"], 1);
    EXPECT_EQ(j["time_ns"], 100);
    EXPECT_EQ(j["device"], "ipc-mailbox");
    EXPECT_EQ(j["count"], 5);
    EXPECT_EQ(j["last_time_ns"], 500);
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
    const auto [foldedStatus, folded] = RunSocsim("--trace " + path);
    EXPECT_EQ(foldedStatus, 0);
    const size_t commands = lines(folded, "0xFE042004 read 6 times over 0.001 ms");
    EXPECT_GE(commands, 1u) << folded;
    const auto [everyStatus, every] = RunSocsim("--trace-all " + path);
    EXPECT_EQ(everyStatus, 0);
    EXPECT_EQ(lines(every, "mmio-read  32 0xFE042004"), 6 * commands);
}

} // namespace
