// Reading the platform file: bad files are refused with the file, the line and the field.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include "support/RunCommand.h"
#include "support/ScratchDir.h"
#include "support/TestBoard.h"

namespace {

// Gives the cases below the reader's own size limit, so the oversize input stays one byte too long
// if the limit is raised. The expected message there spells the limit out as 1048576 and would
// have to be changed by hand.
size_t MaxBytes() {
    return sim::MaxPlatformFileBytes;
}

// A position is line:column, both counted from 1, and the column is that of the value, not of the
// key. In "sse2 = 3" the 3 is the eighth character, hence 2:8. An unknown key is reported the same
// way: "ss2 = true" gives 2:7, where true starts.
TEST(PlatformFileTest, ErrorsNameTheFileTheLineAndTheField) {
    struct Case {
        // The whole text of a platform file, read under the name bad.toml.
        const char* text;
        // A fragment that the message must contain. It may leave out the position or the end of
        // the sentence where the case does not depend on them.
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
        // PlatformError returns the refusal as text and an empty string for an accepted file, so a
        // case that is wrongly accepted fails here too: no expected fragment is found in an empty
        // string.
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
    }
}

// Inputs that stop or mislead the TOML reader are refused before it sees them, with a line.
TEST(PlatformFileTest, InputsTheReaderCannotTakeAreRefusedWithALine) {
    // A table name of 40001 parts, "[a.a.a...]". Part n stands in column 2n, so part 32 is in
    // column 64 and the dot that would start part 33 is in column 65, which is the position
    // expected below.
    const std::string deepHeader = "[" + [] {
        std::string s = "a";
        for (int i = 0; i < 40000; ++i) {
            s += ".a";
        }
        return s;
    }() + "]\n";
    // The first bracket stands in column 5, after "x = ", so the 33rd, one more than the 32 levels
    // allowed, is in column 37.
    const std::string deepArray = "x = " + std::string(20000, '[') + "\n";
    struct Case {
        // A std::string here, unlike in the test above, because some of the inputs are built at
        // run time.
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
        {"a = \"\"\"x\n\\\xC3\xA9\"\"\"", "bad.toml:2:1: expected an escape sequence after '\\'"},
        {"x=[[}", "bad.toml:1:5: expected ']' before '}'"},
        {"x = 0x&\"\\\xC3\xA9\"",
         "bad.toml:1:8: expected \" only at the start of a key or a value"},
        {"x = a'b", "bad.toml:1:6: expected ' only at the start of a key or a value"},
        {"x = [1, , 2]", "bad.toml:1:9: expected a value or ']' before ','"},
        {std::string(MaxBytes() + 1, '#'), "bytes: expected a platform file of at most 1048576"},
    };
    // Some inputs are very long, up to a byte over the size limit, so a failure prints just the
    // first 40 characters of the input and 200 of the message.
    for (auto& c : cases) {
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos)
            << c.text.substr(0, 40) << " gave: " << err.substr(0, 200);
    }
}

// What the screening lets through is still TOML as written: strings hold any character,
// a byte-order mark starts a file, brackets in strings and comments do not count.
TEST(PlatformFileTest, ScreeningLeavesValidTextAlone) {
    // One text gathers the near misses of the cases above: a byte-order mark, open brackets and
    // non-ASCII characters in a comment, unbalanced brackets in a string, and an array over
    // several lines with "]]]" in a comment. In the C++ literal a \x escape takes in all hex
    // digits that follow, so the character after each one must not be 0-9 or a-f.
    const std::string text = "\xEF\xBB\xBF[cpu] # [(\xC8\xAC\n"
                             "sse2 = true\n"
                             "[[pci.function]]\n"
                             "bdf = \"0:5:0\"\n"
                             "name = \"[[\xC8\xAC}}\"\n"
                             "registers = { \"0x00\" = 0x1, \"0x04\" = 2 }\n"
                             "read_only_dwords = [\n  0x00, # ]]]\n  0x04,\n]\n";
    // The text must also make a board, not just parse, so its keys and values have to remain ones
    // the platform accepts.
    EXPECT_EQ(testsupport::PlatformError(text), "");
}

TEST(PlatformFileTest, LongKeysAreCutInMessages) {
    // The key is far longer than the message may become. Its first 64 characters are kept,
    // followed by its full length in bytes, so that the reader can still tell which key is meant.
    const std::string err =
        testsupport::PlatformError("[cpu]\n" + std::string(100000, 'k') + " = 1\n");
    EXPECT_NE(err.find("field 'cpu." + std::string(64, 'k') + "... (100000 bytes)': unknown field"),
              std::string::npos)
        << err.substr(0, 300);
    // The search above would also succeed if the full key were repeated elsewhere in the message;
    // the bound on the whole length rules that out.
    EXPECT_LT(err.size(), 300u);
}

// Values that the platform would otherwise change or drop without a word.
TEST(PlatformFileTest, ValuesThatWouldBeSilentlyChangedAreRefused) {
    // These three pieces are put in front of further lines or joined with themselves; a [[...]]
    // header repeated in this way adds an element to the array. Lines that follow a piece belong
    // to its last table.
    const std::string fn = "[[pci.function]]\nbdf = \"0:5:0\"\n";
    const std::string response = "[[ipc_mailbox.response]]\ncommand = 0x10\nsub_command = 2\n";
    const std::string block = "[[mmio.block]]\nbase = 0xFED40000\nsize = 0x100\n";
    // Several cases rest on keys being compared as numbers, not as text: "0x50" and "80" are the
    // same offset, as are "0xDC" and "220", and "0x250" and "592" are the same MSR. Others pair
    // entries of which the later one could not take effect: a response without input, or with an
    // empty one, matches any input, and input [1] also covers [1, 2], so a later response for the
    // same command is refused.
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
         "bad.toml:5:11: field 'ipc_mailbox.response[1].command': expected a response that can "
         "answer: 0x10/2 has one already for every input"},
        {response + "input = [1]\n" + response + "input = [1]\n",
         "bad.toml:8:9: field 'ipc_mailbox.response[1].input': expected a response that can "
         "answer: 0x10/2 has one already for every input that starts with 01"},
        {response + "input = [1]\n" + response + "input = [1, 2]\n",
         "field 'ipc_mailbox.response[1].input': expected a response that can answer"},
        {response + "input = []\n" + response + "input = [5]\n",
         "0x10/2 has one already for every input"},
        {response + response + "input = [1]\n", "has one already for every input"},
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
        {"[cpu.cpuid]\n\"0x7\" = [1, 2, 3, 4]\n\"7\" = [5, 6, 7, 8]\n",
         "bad.toml:3:7: field 'cpu.cpuid.7': expected each leaf once"},
        {"[cpu.mtrr]\nfixed = { \"0x250\" = 0, \"592\" = 0 }\n",
         "field 'cpu.mtrr.fixed.592': expected each MSR once"},
        // A number key holds the number and nothing else.
        {fn + "registers = { \" 0x58\" = 1 }\n",
         "field 'pci.function[0].registers. 0x58': expected a register offset below 0x1000"},
        {fn + "bytes = { \"0x58 \" = 1 }\n", "expected a register offset below 0x1000"},
        {fn + "bytes = { \"+8\" = 1 }\n", "expected a register offset below 0x1000"},
        {"[cpu.cpuid]\n\"\\t7\" = [1, 2, 3, 4]\n", "expected a leaf number"},
        {"[cpu.mtrr]\nfixed = { \" 0x250\" = 0 }\n", "expected a fixed-range MSR number"},
        {"[debug_unit]\nregisters = { \"0x88 \" = 1 }\n", "expected a register offset"},
        {"[sideband_bridge]\nregisters = { \"0xB3: 0xFC\" = 1 }\n",
         "expected a register named \"port:offset\""},
        {"[sideband_bridge]\nconfig_registers = { \"0xB3: 0xA0:0xFC\" = 1 }\n",
         "expected a register named \"port:function id:offset\""},
        {"[[mmio.block]]\nbase = 0xFED40000\nsize = 0x100\nregisters = { \"-4\" = 1 }\n",
         "expected a register offset below 0x100"},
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
        // Each text is laid out to break one rule, because reading stops at the first refusal and
        // a second mistake could hide the one that is meant.
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
    }
    // The last 4 KiB below 4 GiB that is not flash is still fine, and so is 0x50 aligned.
    EXPECT_EQ(testsupport::PlatformError(
                  "[memory]\npermanent_base = 0xFEE00000\npermanent_size = 0x100000\n"),
              "");
    // A byte setting may lie inside a dword that is set as well: 0x51 is the second byte of the
    // dword at 0x50. The rule on alignment and the rule on duplicates hold within registers and
    // within bytes, not between the two.
    EXPECT_EQ(
        testsupport::PlatformError(fn + "registers = { \"0x50\" = 1 }\nbytes = { \"0x51\" = 2 }\n"),
        "");
    // Order decides whether a response can be reached. Inputs [1] and [2] do not cover each other,
    // and the response for any input comes last, where it takes what the first two leave. The same
    // response placed first is refused above.
    EXPECT_EQ(testsupport::PlatformError(response + "input = [1]\n" + response + "input = [2]\n" +
                                         response),
              "");
}

// MTRR values for MSRs the processor does not have change nothing: the boot is the same
// without them, so the file is taken with a warning that names them.
TEST(PlatformFileTest, SettingsThatChangeNothingAreWarnedAbout) {
    const std::string slot = "[[cpu.mtrr.slot]]\nbase = 0\nsize = 0x80000000\n";
    // Has no header and must come after "[cpu.mtrr]", or the key would land in another table. The
    // value starts in column 9, after "fixed = ".
    const std::string fixed = "fixed = { \"0x250\" = 0x0606060606060606 }\n";
    // The first three cases set something the processor lacks. The last two show the limits of the
    // warning: variable slots do not depend on fixed_ranges, and switching MTRRs off without any
    // settings for them is no reason to warn.
    struct Case {
        std::string text;
        std::string warning; // empty: none
    } cases[] = {
        {"[cpu]\nhas_mtrr = false\n" + slot,
         "test.toml:3:1: field 'cpu.mtrr.slot': ignored: the processor has no MTRRs"},
        {"[cpu]\nhas_mtrr = false\n[cpu.mtrr]\n" + fixed,
         "test.toml:4:9: field 'cpu.mtrr.fixed': ignored: the processor has no MTRRs"},
        {"[cpu.mtrr]\nfixed_ranges = false\n" + fixed,
         "test.toml:3:9: field 'cpu.mtrr.fixed': ignored: the processor has no fixed-range MTRRs"},
        {"[cpu.mtrr]\nfixed_ranges = false\n" + slot, ""},
        {"[cpu]\nhas_mtrr = false\n", ""},
    };
    for (auto& c : cases) {
        // Building the board is part of the check: a refusal would throw out of this constructor
        // and fail the test, so these files are shown to be accepted as well as warned about.
        testsupport::TestBoard tb(c.text);
        const auto& w = tb.document().warnings();
        if (c.warning.empty()) {
            // The text after << is evaluated only if the check fails, that is when there is a
            // warning, so front() is not called on an empty list.
            EXPECT_TRUE(w.empty()) << c.text << " warned: " << w.front();
        } else {
            // An ASSERT, because the next line reads front(), which needs an element. It also
            // requires that the setting is reported once and nothing else with it.
            ASSERT_EQ(w.size(), 1u) << c.text;
            // rfind from position 0 finds the text only at the very start, so this compares the
            // beginning of the warning and leaves its ending free.
            EXPECT_EQ(w.front().rfind(c.warning, 0), 0u) << c.text << " warned: " << w.front();
        }
    }
}

TEST(PlatformFileTest, DefaultPlatformIsAccepted) {
    // A refusal by Parse is outside the check below but still fails the test, since the exception
    // leaves the test body.
    auto doc = sim::ConfigDocument::Parse(sim::DefaultPlatformText(), "default.toml");
    EXPECT_NO_THROW(sim::BuildBoard(*doc, "default"));
}

// The files of a chain of bases, written into a folder of the test's own; the path of each by
// name.
struct BaseFiles {
    // The final slash lets the methods below append a name directly. The folder "sub" has to exist
    // before Write puts a file in it, because opening an ofstream does not create folders; one
    // case also uses it as a base that is a folder.
    BaseFiles() : dir(scratch.path() + "/") { std::filesystem::create_directories(dir + "sub"); }
    std::string Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before the path is handed out and read back.
        std::ofstream(dir + name) << text;
        return dir + name;
    }
    // The merged document of a file, or the refusal.
    std::string Error(const std::string& name,
                      sim::PlatformBases bases = sim::PlatformBases::Files) const {
        try {
            // The full path serves as the document's name. Relative bases are looked up from the
            // folder in that name, and messages start with it, which is why the cases can expect
            // files.dir in front of a file name.
            auto doc =
                sim::ConfigDocument::Parse(testsupport::FileText(dir + name), dir + name, bases);
            // Some refusals arise only here, when the models ask for their settings: a wrong type,
            // an unknown field, or a setting left over from a base.
            sim::BuildBoard(*doc, name);
        } catch (const sim::ConfigError& e) {
            // Only a refusal becomes text. Another kind of exception passes through and fails the
            // test.
            return e.what();
        }
        return "";
    }
    // Must stay declared before dir: members are initialised in this order, and dir is built from
    // the path of scratch.
    testsupport::ScratchDir scratch;
    std::string dir;
};

// Returns the first setting with exactly this key, or null if there is none. The pointer leads
// into the caller's vector, so it holds only as long as that vector lives unchanged.
const sim::ConfigSetting* Find(const std::vector<sim::ConfigSetting>& settings,
                               const std::string& key) {
    for (auto& s : settings) {
        if (s.key == key) {
            return &s;
        }
    }
    return nullptr;
}

// A file laid over the default: tables merge key by key and keep where each key was written,
// arrays of tables add to the base's, other values replace it, `replace` takes a part whole.
TEST(PlatformFileTest, BaseMergesTablesAddsTablesAndReplacesWhatItNames) {
    BaseFiles files;
    // The middle of a chain of three: top.toml is laid over this file, and this file over the
    // default. It holds one example of each way to merge, and its line numbers are expected below,
    // so a line added here shifts them.
    files.Write("sub/board.toml", "base = \"default\"\n"
                                  "replace = [\"cpu.mtrr.slot\"]\n"
                                  "[soc]\nrevision_id = 0x05\n"
                                  "[[pci.function]]\nbdf = \"0:5:0\"\n"
                                  "[[cpu.mtrr.slot]]\nbase = 0\nsize = 0x40000000\n"
                                  "[root_ports]\nports = [0, 1]\n");
    // A path is taken relative to the file that names it.
    const std::string top = files.Write("top.toml", "base = \"sub/board.toml\"\n"
                                                    "[pm_timer]\nbits = 32\n");
    // Only the top file is read here by the test; Parse follows the base entries and returns one
    // merged document.
    auto doc = sim::ConfigDocument::Parse(testsupport::FileText(top), top);
    const sim::Board board = sim::BuildBoard(*doc, "top");
    const auto settings = doc->Settings();
    const std::string board_file = files.dir + "sub/board.toml";
    // Values are compared in the form Settings prints them: 0x05 becomes 5 and 0x40000000 becomes
    // 1073741824. The lines given for platforms/default.toml are those of the real file, so an
    // edit above them there means new numbers here. The default's function keeps index 0 and the
    // added one gets index 1.
    struct Case {
        std::string key, value, file;
        size_t line;
    } cases[] = {
        {"pm_timer.bits", "32", top, 3},
        {"pm_timer.start", "0", "platforms/default.toml", 109},
        {"soc.revision_id", "5", board_file, 4},
        {"pci.function[0].bdf", "\"0:13:2\"", "platforms/default.toml", 96},
        {"pci.function[1].bdf", "\"0:5:0\"", board_file, 6},
        {"cpu.mtrr.slot[0].size", "1073741824", board_file, 9},
        {"root_ports.ports", "[ 0, 1 ]", board_file, 11},
        {"cpu.mtrr.variable_slots", "10", "platforms/default.toml", 24},
    };
    for (auto& c : cases) {
        const sim::ConfigSetting* s = Find(settings, c.key);
        // An ASSERT, since the lines below read through the pointer.
        ASSERT_NE(s, nullptr) << c.key;
        EXPECT_EQ(s->value, c.value) << c.key;
        EXPECT_EQ(s->file, c.file) << c.key;
        EXPECT_EQ(s->line, c.line) << c.key;
    }
    // The replace entry dropped the base's slots before this file's slot was added. Without it the
    // new slot would have been appended after them, and index 0 would still be the default's.
    EXPECT_EQ(Find(settings, "cpu.mtrr.slot[1].base"), nullptr);
    // base and replace steer the merge and are used up by it, so they do not appear among the
    // settings of the result.
    EXPECT_EQ(Find(settings, "base"), nullptr);
    EXPECT_EQ(Find(settings, "replace"), nullptr);
    // Bit 11 of a variable-range MTRR mask is its valid bit. Clear, it shows that the dropped slot
    // is also off in the built board, not just missing from the document.
    EXPECT_EQ(board.platform->cpu.mtrr.SlotMask(1) & (1u << 11), 0u);
}

TEST(PlatformFileTest, BadBasesAreRefusedWithTheFileAndLineThatNameThem) {
    BaseFiles files;
    files.Write("cycle-a.toml", "base = \"cycle-b.toml\"\n");
    files.Write("cycle-b.toml", "\nbase = \"./cycle-a.toml\"\n");
    files.Write("self.toml", "base = \"self.toml\"\n");
    for (int i = 0; i <= 17; ++i) {
        files.Write(
            "deep" + std::to_string(i) + ".toml",
            "base = \"" +
                (i == 17 ? std::string("default") : "deep" + std::to_string(i + 1) + ".toml") +
                "\"\n");
    }
    files.Write("missing.toml", "description = \"x\"\nbase = \"sub/none.toml\"\n");
    files.Write("folder.toml", "base = \"sub\"\n");
    files.Write("number.toml", "base = 3\n");
    files.Write("bad-base.toml", "[cpu]\nsse2 = 3\n");
    // The mistake is in the base, so the message must name the base and its line, not this file
    // that was asked for. The same goes for on-broken.toml, where the base is not even readable as
    // TOML.
    files.Write("on-bad.toml", "base = \"bad-base.toml\"\n");
    files.Write("broken-base.toml", "[cpu\n");
    files.Write("on-broken.toml", "base = \"broken-base.toml\"\n");
    files.Write("typo.toml", "base = \"default\"\n[soc]\nrevison_id = 1\n");
    files.Write("value-for-table.toml", "base = \"default\"\nsoc = 3\n");
    files.Write("table-for-value.toml", "base = \"default\"\n[description]\nx = 1\n");
    files.Write("value-for-tables.toml", "base = \"default\"\n[pci]\nfunction = [1]\n");
    // Switching the bridge off leaves the base's settings for it unread, and an unread setting is
    // refused. The message names the base's line and suggests the replace entry, which
    // off-replaced.toml below then uses.
    files.Write("off.toml", "base = \"default\"\n[sideband_bridge]\npresent = false\n");
    files.Write("replace-alone.toml", "replace = [\"soc\"]\n");
    // The first name is a table and fine; the second is a single value. The expected column 19 is
    // where the second name starts, so the message points at the faulty name and not at the array.
    files.Write("replace-unknown.toml",
                "base = \"default\"\nreplace = [\"soc\", \"soc.revision_id\"]\n");
    files.Write("replace-text.toml", "base = \"default\"\nreplace = \"soc\"\n");
    // The named base has a mistake of its own. With DefaultOnly the message is about the name in
    // this file instead, which shows that the rule on names comes before any complaint about what
    // the base holds.
    files.Write("path.toml", "base = \"bad-base.toml\"\n");
    // As above, lines in platforms/default.toml are written out in some messages and follow edits
    // to that file. Cases that leave out the last member may name other files as bases.
    struct Case {
        std::string file;
        std::string expected;
        sim::PlatformBases bases = sim::PlatformBases::Files;
    } cases[] = {
        {"cycle-a.toml", files.dir +
                             "cycle-b.toml:2:8: field 'base': expected a base that does not "
                             "lead back to a file of the chain (" +
                             files.dir + "cycle-a.toml -> " + files.dir + "cycle-b.toml -> " +
                             files.dir + "cycle-a.toml)"},
        {"self.toml", "self.toml:1:8: field 'base': expected a base that does not lead back"},
        {"deep0.toml", "deep16.toml:1:8: field 'base': expected a chain of at most 16 bases"},
        {"missing.toml", files.dir + "missing.toml:2:8: field 'base': " + files.dir +
                             "sub/none.toml: cannot open the platform file"},
        {"folder.toml", "field 'base': " + files.dir +
                            "sub: expected a regular platform file, "
                            "found a directory"},
        {"number.toml", "number.toml:1:8: field 'base': expected \"default\" or the path"},
        {"on-bad.toml", files.dir + "bad-base.toml:2:8: field 'cpu.sse2': expected true or false"},
        {"on-broken.toml", files.dir + "broken-base.toml:1:"},
        {"typo.toml", files.dir + "typo.toml:3:14: field 'soc.revison_id': unknown field"},
        {"value-for-table.toml", "value-for-table.toml:2:7: field 'soc': expected a table as the "
                                 "base has it (platforms/default.toml:49:1)"},
        {"table-for-value.toml", "field 'description': expected no table as the base has it "
                                 "(platforms/default.toml:3:15)"},
        {"value-for-tables.toml",
         "field 'pci.function': expected an array of tables "
         "([[pci.function]]) as the base has it (platforms/default.toml:95:"},
        {"off.toml", "platforms/default.toml:57:7: field 'sideband_bridge.bar': not read with "
                     "the settings of " +
                         files.dir +
                         "off.toml (it comes from its base; replace = "
                         "[\"sideband_bridge\"] there leaves the base's sideband_bridge out)"},
        {"replace-alone.toml",
         "replace-alone.toml:1:11: field 'replace': expected a file with a base"},
        {"replace-unknown.toml", "replace-unknown.toml:2:19: field 'replace': expected names of "
                                 "tables or arrays of tables of the base ('soc.revision_id' is not "
                                 "one there)"},
        {"replace-text.toml", "field 'replace': expected an array of names of tables"},
        {"path.toml",
         "path.toml:1:8: field 'base': expected \"default\" (this input may name no "
         "other file)",
         sim::PlatformBases::DefaultOnly},
    };
    for (auto& c : cases) {
        const std::string err = files.Error(c.file, c.bases);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.file << " gave: " << err;
    }
    // Switched off with the base's part left out, the same board is fine; so is "default" for
    // an input that may name no file.
    files.Write("off-replaced.toml", "base = \"default\"\nreplace = [\"sideband_bridge\"]\n"
                                     "[sideband_bridge]\npresent = false\n");
    // An empty result means that the file was parsed, merged and built without a refusal.
    EXPECT_EQ(files.Error("off-replaced.toml"), "");
    files.Write("default-only.toml", "base = \"default\"\n");
    EXPECT_EQ(files.Error("default-only.toml", sim::PlatformBases::DefaultOnly), "");
}

// Every platform file but the default is the default plus what it states: its merged document
// differs from the default's in the keys it writes (or the parts it replaces) and nowhere else,
// and it writes no key with the default's own value.
TEST(PlatformFileTest, EveryPlatformFileIsTheDefaultPlusWhatItStates) {
    // The default's settings by key, as printed text. Because both sides are printed by Settings,
    // 0x10 and 16 count as the same value, however a file spells them.
    std::map<std::string, std::string> defaults;
    for (auto& s : sim::ConfigDocument::Parse(sim::DefaultPlatformText(), sim::DefaultPlatformName)
                       ->Settings()) {
        defaults[s.key] = s.value;
    }
    size_t files = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(PLATFORMS_DIR)) {
        const std::string path = e.path().string();
        // The default itself is left out, since it has no base and would restate every one of its
        // own values.
        if (!e.is_regular_file() || e.path().extension() != ".toml" ||
            e.path().filename() == "default.toml") {
            continue;
        }
        ++files;
        auto doc = sim::ConfigDocument::Parse(testsupport::FileText(path), path);
        EXPECT_NO_THROW(sim::BuildBoard(*doc, path)) << path;
        // The base must be the default directly. With another file in between, differences that
        // come from it would carry that file's name and fail the check on unstated differences.
        EXPECT_EQ(doc->baseName(), "default") << path;
        // True for a key inside a part the file replaces. The "." or "[" after the name keeps a
        // part from matching a longer name that merely begins the same way: "cpu.mtrr.slot" covers
        // "cpu.mtrr.slot[0].base" but not "cpu.mtrr.slots".
        const auto replaced = [&](const std::string& key) {
            for (auto& r : doc->replaced()) {
                if (key.rfind(r + ".", 0) == 0 || key.rfind(r + "[", 0) == 0) {
                    return true;
                }
            }
            return false;
        };
        std::map<std::string, std::string> merged;
        for (auto& s : doc->Settings()) {
            merged[s.key] = s.value;
            const auto d = defaults.find(s.key);
            // A key the default lacks counts as a difference, such as one in a table that this
            // file adds.
            const bool differs = d == defaults.end() || d->second != s.value;
            // Settings give the file under the name passed to Parse, so comparing with path tells
            // what this file wrote from what came from the default.
            if (s.file == path) {
                // Inside a replaced part the default's values are gone, so repeating one of them
                // is needed there and not a restatement.
                EXPECT_TRUE(differs || replaced(s.key))
                    << path << ":" << s.line << ": " << s.key << " restates the default";
            } else {
                EXPECT_FALSE(differs) << path << ": " << s.key << " differs but is not stated";
            }
        }
        // The loop above sees only keys that are in the merged document; this one goes through the
        // default's keys to find any that the merge dropped without a replace entry.
        for (auto& [key, value] : defaults) {
            EXPECT_TRUE(merged.count(key) != 0 || replaced(key))
                << path << ": the default's " << key << " is lost";
        }
    }
    // With a wrong or empty folder the loop would check nothing and the test would pass; the lower
    // bound on the count prevents that.
    EXPECT_GT(files, 30u);
}

// socsim's output (both streams) and exit status for the given arguments.
testsupport::CommandResult RunSocsim(const std::string& args) {
    // The arguments go into the command line as they are, so a caller can pass several in one
    // string. With input from /dev/null the program cannot wait for a terminal.
    return testsupport::RunCommand(std::string(SOCSIM_PATH) + " " + args + " 2>&1 </dev/null");
}

TEST(PlatformFileTest, SocsimExitsWithStatusTwoAndRunsNothingForABadFile) {
    const testsupport::ScratchDir dir;
    const std::string path = dir.Write("bad.toml", "[clock]\nmmio_access_ns = \"fast\"\n");
    const std::string fifo = dir.File("fifo.toml");
    // Opening a pipe for reading waits until someone writes, and nobody does here, so the program
    // must look at the kind of file before it opens it or this test would hang. /dev/zero is a
    // similar case: reading it to the end would not finish.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string args;
        std::string expected;
    } cases[] = {
        {path, path + ":2:18: field 'clock.mmio_access_ns'"},
        {dir.path(), "expected a regular platform file, found a directory"},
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
        // Mistakes in the file and mistakes in the arguments share the same status.
        EXPECT_EQ(status, 2) << c.args;
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.args << " gave: " << out;
        // The title of the report stands for a run: if it is missing from the output, the program
        // stopped before the boot was reported.
        EXPECT_EQ(out.find("Boot report"), std::string::npos) << c.args;
    }
}

TEST(PlatformFileTest, SocsimHelpNamesTheOptionsAndTheExitStatus) {
    const auto [status, out] = RunSocsim("--help");
    EXPECT_EQ(status, 0);
    // Fragments rather than the full help text, so its layout and wording can change as long as
    // the options and the statuses are still named.
    for (const char* word :
         {"--engine", "--trace", "--json", "Exit status: 0", "1 the boot", "2"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word;
    }
}

// A run record in JSON: the shared keys, then its count and time span.
TEST(PlatformFileTest, JsonTraceEntryOfARunCarriesCountAndLastTime) {
    sim::Trace trace;
    for (uint64_t t = 0; t < 5; ++t) {
        // Five equal reads, 100 ns apart, at 100, 200, 300, 400 and 500 ns. They differ in time
        // alone, which is what lets the trace join them into one entry.
        trace.Add({sim::AccessKind::MmioRead, 4, 0xFE042004, 1, 100 + 100 * t, "ipc-mailbox", ""});
    }
    // An ASSERT, because entries[0] is read next; it also proves that the five reads were joined.
    ASSERT_EQ(trace.size(), 1u);
    const nlohmann::json j = sim::TraceEntryDocument(trace.entries[0]);
    EXPECT_EQ(j["kind"], "mmio-read");
    EXPECT_EQ(j["width"], 4);
    EXPECT_EQ(j["address"], 0xFE042004u);
    EXPECT_EQ(j["value"], 1);
    // The time of the first read of the run. The last one, 100 + 4 * 100 = 500, has a key of its
    // own below.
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
    // Inserted right after the header, so the key belongs to the mailbox's table whatever follows
    // there. The default text has to contain the header in exactly this form, line end included.
    text.insert(text.find(at) + at.size(), "busy_reads = 5\n");
    const testsupport::ScratchDir dir;
    const std::string path = dir.Write("busy-mailbox.toml", text);

    // Counts how often a text occurs. This equals the number of lines as long as the text stands
    // at most once on a line, which holds for the two fragments used below.
    auto lines = [](const std::string& out, const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const auto [foldedStatus, folded] = RunSocsim("--trace " + path);
    EXPECT_EQ(foldedStatus, 0);
    // Six reads per poll: five that find the mailbox busy and one that finds it ready. The count
    // of such lines is taken from the output, so the test does not depend on how many commands a
    // boot sends.
    const size_t commands = lines(folded, "0xFE042004 read 6 times over 0.001 ms");
    // Without at least one poll the comparison at the end would be 0 with 6 * 0 and prove nothing.
    EXPECT_GE(commands, 1u) << folded;
    const auto [everyStatus, every] = RunSocsim("--trace-all " + path);
    EXPECT_EQ(everyStatus, 0);
    // Every folded line must come back as six separate ones, so folding changes what is printed
    // and loses no read. It also means that this register is read nowhere outside such polls.
    EXPECT_EQ(lines(every, "mmio-read  32 0xFE042004"), 6 * commands);
}

} // namespace
