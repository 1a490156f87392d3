// Policy tables written in a platform file: every case of the module's block walk, one
// scenario file each under platforms/scenarios/, and the errors of the table keys.
#include <algorithm>

#include "chipset/RegisterAccess.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// Each test turns platform text into a TestBoard, usually boots it, and judges the module's walk
// over the policy table from what is left behind. PathTaken reads the graphics outcome from the
// recorded writes, while SiliconTable finds the table in simulated RAM, where it lies before Boot
// as well as after. Some tests therefore look at the table without booting, and one compares the
// same bytes on both sides of a boot. The last test never boots and only compares the error
// messages for malformed table keys.
std::string Scenario(const std::string& name) {
    return FileText(std::string(PLATFORMS_DIR) + "/scenarios/" + name + ".toml");
}

// By the ECAM rule this is 0xE0000000 + (2 << 15) + 0x62 = 0xE0010062. PathTaken compares whole
// addresses, so a write that starts at a neighbouring offset does not match.
const uint32_t Graphics62 = PciConfigAddress(0, 2, 0, 0x62);
const uint32_t HostBridge54 = PciConfigAddress(0, 0, 0, 0x54);

// The outcome is inferred from register writes alone; NotApplied means that neither of the two
// telling writes was seen.
enum class GraphicsPath { NotApplied, Enabled, Disabled };

GraphicsPath PathTaken(const sim::Trace& trace) {
    const auto writes = Writes(trace);
    auto wrote = [&](uint32_t address) {
        return std::any_of(writes.begin(), writes.end(),
                           [&](const Access& a) { return a.address == address; });
    };
    // The disable path clears bit 4 of 0x54 (the debug-unit step sets bit 2 of it with a
    // 32-bit write, the graphics step writes it 8 bits wide).
    const bool disabled = std::any_of(writes.begin(), writes.end(), [](const Access& a) {
        return a.address == HostBridge54 && a.width == 1;
    });
    // The order of the tests matters: a write to Graphics62 means Enabled even if an 8-bit write
    // to HostBridge54 is in the trace too.
    return wrote(Graphics62) ? GraphicsPath::Enabled
           : disabled        ? GraphicsPath::Disabled
                             : GraphicsPath::NotApplied;
}

// The silicon policy table as the PEI core holds it: its address and its size field.
std::pair<uint8_t*, uint32_t> SiliconTable(TestBoard& tb) {
    // The first PPI with the matching GUID decides; later ones are not looked at.
    for (auto& ppi : tb.core().ppis()) {
        if (sim::operator==(ppi.guid, sim::guids::SiliconPolicyPpi)) {
            const uint32_t headerSize = sim::records::ConfigBlockTableHeader.size;
            // The table's length is not known yet, so only the fixed header is mapped here. Once
            // TableSize has been read, the pointer is requested again for the full length.
            const uint8_t* h = tb.platform().RamPointer(ppi.ppi, headerSize);
            // This is the size the table claims for itself, so an overridden TableSize comes back
            // unchanged, as the 0x99 in HeaderOverridesLandInTheTable shows.
            const uint32_t size =
                uint32_t(sim::RecordView(sim::records::ConfigBlockTableHeader, h, headerSize)
                             .Get("TableSize"));
            return {tb.platform().RamPointer(ppi.ppi, size), size};
        }
    }
    // Callers must check for null before they use the pointer, since they add offsets to it.
    return {nullptr, 0};
}

TEST(PolicyTableScenarioTest, EachCaseOfTheBlockWalk) {
    const struct Case {
        const char* file;
        // The two expectations are independent: a table can yield the debug unit's HOB and still
        // leave the graphics step without a policy, as with policy-table-count-above-blocks.
        bool debugUnitHob;
        GraphicsPath graphics;
    } cases[] = {
        {"policy-table-count-above-blocks", true, GraphicsPath::NotApplied},
        {"policy-table-size-field-too-small", false, GraphicsPath::NotApplied},
        {"policy-table-duplicate-guid", true, GraphicsPath::Disabled},
        {"policy-table-zero-size-block", false, GraphicsPath::NotApplied},
        {"policy-table-foreign-block", true, GraphicsPath::Enabled},
        {"policy-table-bytes-after-table", true, GraphicsPath::NotApplied},
        {"policy-table-size-inside-a-block-header", true, GraphicsPath::NotApplied},
    };
    for (auto& c : cases) {
        // A new board for each case keeps the trace and HOB list of one scenario out of the next.
        TestBoard tb(Scenario(c.file));
        tb.Boot();
        // FindGuidHob gives 0 when no such HOB exists, so the comparison turns its result into
        // present or absent.
        EXPECT_EQ(sim::FindGuidHob(tb.board, sim::guids::DebugUnitHob, 0) != 0, c.debugUnitHob)
            << c.file;
        EXPECT_EQ(PathTaken(tb.platform().trace), c.graphics) << c.file;
        // Whatever the table holds, the pre-memory run goes through every step.
        EXPECT_EQ(ProgressValues(tb.platform().trace),
                  (std::vector<uint32_t>{0xB00, 0xB02, 0xB7F, 0xB10, 0xA00, 0xA50, 0xA7F}))
            << c.file;
    }
}

TEST(PolicyTableScenarioTest, FirstOfTwoEqualGuidsIsTheOneChanged) {
    TestBoard tb(Scenario("policy-table-duplicate-guid"));
    tb.Boot();
    auto [table, size] = SiliconTable(tb);
    ASSERT_NE(table, nullptr);
    // The blocks in table order: the extra GraphicsConfig, DebugUnitConfig, GraphicsConfig.
    std::vector<sim::RecordView> graphics;
    // The walk starts behind the table header and goes on only while a whole block header fits
    // inside TableSize. It advances by each block's own Size, so it relies on this scenario's
    // blocks having nonzero sizes.
    for (uint32_t at = sim::records::ConfigBlockTableHeader.size;
         at + sim::records::ConfigBlockHeader.size <= size;) {
        const sim::RecordView header(sim::records::ConfigBlockHeader, table + at, size - at);
        if (sim::operator==(header.Guid("Guid"), sim::guids::GraphicsConfig)) {
            // The same bytes are viewed again with the full GraphicsConfig layout, bounded by what
            // remains of the table.
            graphics.emplace_back(sim::records::GraphicsConfig, table + at, size - at);
        }
        at += uint32_t(header.Get("Size"));
    }
    // This has to be an ASSERT because both elements are indexed below.
    ASSERT_EQ(graphics.size(), 2u);
    EXPECT_EQ(graphics[0].Get("Reg50Field8"), 0u); // was 0x2A
    EXPECT_EQ(graphics[0].Get("Reg50Field6"), 0u); // was 0x1234
    EXPECT_EQ(graphics[0].Get("Reg62Field0"), 5u);
    EXPECT_EQ(graphics[1].Get("Reg50Field8"), 5u);
    // The second block still asks for graphics to be enabled, yet the case list above expects
    // Disabled for this same scenario, so it is the first block that steers the step.
    EXPECT_EQ(graphics[1].Get("GraphicsEnable"), 1u);
}

TEST(PolicyTableScenarioTest, BytesAfterTheTableAreNeitherReadNorWritten) {
    TestBoard tb(Scenario("policy-table-bytes-after-table"));
    // The table is located before the boot so that the same pointer can show the bytes before and
    // after it.
    auto [table, size] = SiliconTable(tb);
    ASSERT_NE(table, nullptr);
    const std::vector<uint8_t> after = {0x05, 0x01, 0x02, 0x01, 0x01, 0x00, 0x5A, 0x5A};
    // This proves that the pattern really lies directly behind TableSize; without it the check
    // after the boot would say nothing about the trailing bytes.
    ASSERT_EQ(std::vector<uint8_t>(table + size, table + size + 8), after);
    tb.Boot();
    // This comparison covers writes only; the graphics path taken with the same file is checked in
    // EachCaseOfTheBlockWalk.
    EXPECT_EQ(std::vector<uint8_t>(table + size, table + size + 8), after);
}

TEST(PolicyTableScenarioTest, RawTableWithCountZeroGivesTheRootPortStepNoPolicy) {
    TestBoard tb(Scenario("policy-table-raw-count-zero"));
    tb.Boot();
    // Nothing between the step's progress code and the next one but the read of the shared
    // data pointer that writing the next code begins with.
    const auto& entries = tb.platform().trace.entries;
    // Finds the first write of a given progress code to port 0x80, or the end iterator if the code
    // was never written.
    auto code = [&](uint32_t value) {
        return std::find_if(entries.begin(), entries.end(), [&](const sim::TraceEntry& e) {
            return e.kind == sim::AccessKind::IoWrite && e.address == 0x80 && e.value == value;
        });
    };
    const auto from = code(0xB10), to = code(0xA00);
    ASSERT_NE(from, entries.end());
    ASSERT_NE(to, entries.end());
    sim::Trace between;
    // Both code writes are left out: the range starts one past 0xB10 and stops before 0xA00. It
    // needs 0xB10 to come first, which is the order of the progress codes in a normal run.
    between.entries.assign(from + 1, to);
    const auto accesses = HardwareAccesses(between);
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0].address, 0xFED00148u);
    // The same platform with a laid-out table runs the step: the file's table is what differs.
    TestBoard laidOut("[root_ports]\nports = [0, 1, 2, 3, 4, 5]\n");
    laidOut.Boot();
    // Whole traces are compared, so this shows only that the laid-out table causes more hardware
    // accesses, not which ones.
    EXPECT_GT(HardwareAccesses(laidOut.platform().trace).size(),
              HardwareAccesses(tb.platform().trace).size());
}

TEST(PolicyTableScenarioTest, HeaderOverridesLandInTheTable) {
    // There is no boot here, so the checks see the table exactly as the platform text produced it.
    TestBoard tb(R"(
[policy.graphics]
size_field = 0x11
guid = "aaaaaaaa-0000-0000-0000-000000000001"
[policy.silicon_table]
table_size = 0x99
block_count = 7
)");
    auto [table, size] = SiliconTable(tb);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(size, 0x99u);
    const uint32_t headerSize = sim::records::ConfigBlockTableHeader.size;
    const sim::RecordView header(sim::records::ConfigBlockTableHeader, table, headerSize);
    EXPECT_EQ(header.Get("BlockCount"), 7u);
    // DebugUnitConfig first, then the graphics block with its overrides.
    const sim::RecordView graphics(sim::records::ConfigBlockHeader,
                                   table + headerSize + sim::records::DebugUnitConfig.size,
                                   sim::records::ConfigBlockHeader.size);
    // The block is reached by adding record sizes because its GUID is overridden and could not be
    // searched for.
    EXPECT_EQ(graphics.Get("Size"), 0x11u);
    EXPECT_EQ(sim::FormatGuid(graphics.Guid("Guid")), "aaaaaaaa-0000-0000-0000-000000000001");
}

TEST(PolicyTableScenarioTest, BadTableKeysNameTheFieldAndWhatWasExpected) {
    // Each text breaks one rule, often by the smallest step. A block of size 0x1C, for example,
    // has 0x1C - 0x1C = 0 bytes left for data, so a single data byte is already too many.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[policy.silicon_table]\nraw = [1, 2]\n",
         "bad.toml:2:7: field 'policy.silicon_table.raw': expected at least 0x24 bytes"},
        {"[policy.graphics]\nreg50_field8 = 1\n[policy.silicon_table]\nraw = []\n",
         "field 'policy.silicon_table.raw': expected a raw table alone"},
        {"[policy.silicon_table]\nraw = [256]\n", "field 'policy.silicon_table.raw': expected an "
                                                  "array of integers, each from 0 to 255"},
        {"[policy.root_port_table]\nblock_count = 0x10000\n",
         "field 'policy.root_port_table.block_count': expected an integer from 0 to 0xFFFF"},
        {"[policy.graphics]\nblock_size = 0x10\n",
         "field 'policy.graphics.block_size': expected at least 0x1C"},
        {"[policy.debug_unit]\nguid = \"nope\"\n",
         "field 'policy.debug_unit.guid': expected a GUID"},
        {"[[policy.silicon_table.extra_block]]\nsize = 0x20\n",
         "field 'policy.silicon_table.extra_block[0].guid': expected the block's GUID"},
        {"[[policy.silicon_table.extra_block]]\nguid = \"GraphicsConfig\"\nposition = 3\n",
         "field 'policy.silicon_table.extra_block[0].position': expected an integer from 0 to 0x2"},
        {"[[policy.silicon_table.extra_block]]\nguid = \"GraphicsConfig\"\nsize = 0x1C\n"
         "data = [1]\n",
         "field 'policy.silicon_table.extra_block[0].data': expected at most size - 0x1C bytes"},
        {"[policy.graphics]\nblock_size = 0x4000\n[policy.silicon_table]\ntrailing_bytes = [1]\n",
         "field 'policy.silicon_table.trailing_bytes': expected a table of at most 0x4000 bytes"},
        {"[policy.silicon_table]\ntrailing = [1]\n", "field 'policy.silicon_table.trailing': "
                                                     "unknown field"},
    };
    // The keys of a table whose PPI is left out are read all the same.
    EXPECT_EQ(testsupport::PlatformError(
                  "[policy]\nsilicon_ppi = false\n[policy.silicon_table]\nblock_count = 1\n"),
              "");
    for (auto& c : cases) {
        const std::string err = testsupport::PlatformError(c.text);
        // A substring is enough because most cases leave out the position. The first one includes
        // it: 2:7 is the opening bracket in the second line, "raw = [1, 2]".
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
    }
}

} // namespace
