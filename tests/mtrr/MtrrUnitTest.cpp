// The processor's MTRR model: what it refuses, what it flags, the types it gives, and its
// platform-file section.
#include <gtest/gtest.h>

#include "MtrrTestPlatform.h"
#include "sim/ConfigFile.h"
#include "sim/MtrrUnit.h"

namespace mtrrtest {
namespace {

// The first flag means that caching is disabled, the second that interrupts are enabled, as the
// cases of WritesOutsideTheBracketAreFlaggedButTaken show.
const sim::WriteContext InBracket = {true, false};

sim::MtrrUnit Unit(uint32_t slots = 8, uint32_t width = 36) {
    sim::MtrrUnit unit({true, slots, true, width});
    unit.Poke(0x2FF, 0x000); // MTRRs disabled, as inside the bracket
    return unit;
}

TEST(MtrrUnit, FaultingWritesAreNotStored) {
    struct Case {
        uint32_t msr;
        uint64_t value;
        const char* reason;
    };
    // At width 36 the first two values have bit 36 set, one past the top. Byte 0 of a fixed-range
    // value is the lowest, so 0x0606060606060206 has type 2 in byte 1. Slot 8 would start at 0x200
    // + 2 * 8 = 0x210.
    for (const Case& c : {
             Case{0x200, 0x1000000006, "bits above the physical address width"},
             Case{0x201, 0x1FF0000800, "bits above the physical address width"},
             Case{0x200, 0x80000002, "not a memory type"},
             Case{0x200, 0x80000007, "not a memory type"},
             Case{0x200, 0x80000106, "reserved"},
             Case{0x201, 0xFF0000801, "reserved"},
             Case{0x2FF, 0x003, "not a memory type"},
             Case{0x2FF, 0x1006, "reserved"},
             Case{0x26F, 0x0606060606060206, "byte 1"},
             Case{0x250, 0x0706060606060606, "byte 7"},
             Case{0x210, 0x6, "does not have"}, // slot 8 of 8
             Case{0xFE, 0x10, "read-only"},
         }) {
        sim::MtrrUnit unit = Unit();
        unit.Poke(c.msr, 0x5A5A000);
        unit.Write(c.msr, c.value, InBracket);
        ASSERT_EQ(unit.faults.size(), 1u) << std::hex << c.msr << " " << c.value;
        EXPECT_NE(unit.faults[0].reason.find(c.reason), std::string::npos) << unit.faults[0].reason;
        EXPECT_EQ(unit.faults[0].msr, c.msr);
        // 0xFE reports the unit's shape, not a value stored by the test, so it is not compared.
        // 0x210 does not exist, so the Poke leaves nothing there and it reads as 0.
        if (c.msr != 0xFE) {
            EXPECT_EQ(unit.Read(c.msr), c.msr == 0x210 ? 0u : 0x5A5A000u);
        }
    }
}

TEST(MtrrUnit, WritesOutsideTheBracketAreFlaggedButTaken) {
    struct Case {
        uint32_t msr;
        uint64_t defaultType;
        sim::WriteContext context;
        const char* reason; // null: no fault
    };
    // defaultType is the content of 0x2FF at the time of the write. Writing 0x2FF itself is fine
    // while the MTRRs are enabled, but caching still has to be off; slot and fixed-range MSRs need
    // the MTRRs disabled too.
    for (const Case& c : {
             Case{0x200, 0x000, {true, false}, nullptr},
             Case{0x200, 0x000, {false, false}, "caching enabled"},
             Case{0x200, 0x800, {true, false}, "MTRRs enabled"},
             Case{0x200, 0x000, {true, true}, "interrupts enabled"},
             Case{0x2FF, 0x800, {true, false}, nullptr}, // the write that ends the bracket
             Case{0x2FF, 0x800, {false, false}, "caching enabled"},
             Case{0x268, 0xC00, {true, false}, "MTRRs enabled"},
         }) {
        sim::MtrrUnit unit = Unit();
        unit.Poke(0x2FF, c.defaultType);
        // 0x6 is valid for each register used here: a WB base, a WB default with the MTRRs
        // disabled, or one WB byte. A fault can thus come only from the context, and the value is
        // stored in spite of it.
        unit.Write(c.msr, 0x6, c.context);
        EXPECT_EQ(unit.Read(c.msr), 0x6u);
        if (c.reason == nullptr) {
            EXPECT_TRUE(unit.faults.empty()) << unit.faults[0].reason;
        } else {
            ASSERT_EQ(unit.faults.size(), 1u);
            EXPECT_NE(unit.faults[0].reason.find(c.reason), std::string::npos)
                << unit.faults[0].reason;
        }
    }
}

TEST(MtrrUnit, MissingMsrsFaultOnRead) {
    // The config fields are MTRRs present, slot count, fixed ranges present and address width.
    // Without fixed ranges 0xFE lacks bit 0x100 and reads 0x8.
    sim::MtrrUnit noFixed({true, 8, false, 36});
    EXPECT_EQ(noFixed.Read(0x250), 0u);
    EXPECT_EQ(noFixed.Read(0xFE), 0x8u);
    sim::MtrrUnit none({false, 8, true, 36});
    EXPECT_EQ(none.Read(0xFE), 0u);
    EXPECT_EQ(noFixed.faults.size(), 1u);
    EXPECT_EQ(none.faults.size(), 1u);
    // Handles goes by the MSR number, so it is true even for a unit without MTRRs.
    EXPECT_TRUE(none.Handles(0x2FF));
    EXPECT_FALSE(none.Handles(0x1B));
}

TEST(MtrrUnit, EffectiveTypeFollowsThePrecedenceRules) {
    sim::MtrrUnit unit = Unit();
    auto slot = [&](uint32_t n, uint64_t base, uint64_t length, uint32_t type) {
        unit.Poke(0x200 + 2 * n, base | type);
        unit.Poke(0x201 + 2 * n, ((0 - length) & 0xFFFFFF000) | 0x800);
    };
    slot(0, 0, 4 * GiB, WB);
    slot(1, GiB, GiB, UC);
    slot(2, 2 * GiB, GiB, WT);
    slot(3, 3 * GiB, 512 * MiB, WP);
    slot(4, 0x10000000, 256 * MiB, WB); // same type twice
    unit.Poke(0x20A, 0x6);              // slot 5: values left over, not valid
    unit.Poke(0x20B, 0x7FF);
    unit.Poke(0x250, 0x0606060606060600);
    struct Case {
        uint64_t address;
        uint64_t defaultMsr;
        int type;
    };
    // 7 * GiB / 2 is 3.5 GiB, the first address past slot 3, where only slot 0 is left. 0x405 has
    // the MTRRs disabled, which gives UC whatever the slots and the default say. A type of -1
    // stands for an undefined combination.
    for (const Case& c : {
             Case{0x0, 0xC05, UC},         // fixed byte 0
             Case{0x10000, 0xC05, WB},     // fixed byte 1
             Case{0x0, 0x805, WB},         // fixed ranges disabled: slot 0
             Case{0x0, 0x405, UC},         // MTRRs disabled
             Case{0x10000000, 0xC05, WB},  // WB twice
             Case{GiB, 0xC05, UC},         // UC over WB
             Case{2 * GiB, 0xC05, WT},     // WT over WB
             Case{3 * GiB, 0xC05, -1},     // WP with WB is undefined
             Case{4 * GiB, 0xC05, WP},     // no slot: the default
             Case{7 * GiB / 2, 0xC06, WB}, // slot 0 alone
         }) {
        unit.Poke(0x2FF, c.defaultMsr);
        EXPECT_EQ(unit.EffectiveType(c.address), c.type) << std::hex << c.address;
    }
}

TEST(MtrrUnit, MemoryMapAndReport) {
    sim::MtrrUnit unit({true, 8, true, 39});
    const uint64_t frame = 0x7FFFFFF000;
    unit.Poke(0x200, 0x6);
    unit.Poke(0x201, ((0 - 2 * GiB) & frame) | 0x800);
    unit.Poke(0x202, 0x7F000000);
    unit.Poke(0x203, ((0 - 16 * MiB) & frame) | 0x800);
    for (uint32_t msr : {0x250u, 0x258u}) {
        unit.Poke(msr, 0x0606060606060606);
    }
    unit.Poke(0x2FF, 0xC00);
    std::vector<sim::MemoryRangeType> map = unit.MemoryMap();
    std::vector<std::tuple<uint64_t, uint64_t, int>> got;
    for (const auto& r : map) {
        got.emplace_back(r.base, r.end, r.type);
    }
    // Neighbours of one type are merged: 0x250 and 0x258 together give [0, 0xA0000) though their
    // units differ, and the UC slot joins the UC default above 2 GiB. Fixed ranges not set above
    // stay 0, UC. Ends are exclusive here, while the text below prints the last address.
    EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint64_t, int>>{
                       {0, 0xA0000, WB},
                       {0xA0000, 0x100000, UC},
                       {0x100000, 0x7F000000, WB},
                       {0x7F000000, uint64_t(1) << 39, UC}}));
    const std::string text = unit.FormatMtrrState();
    EXPECT_NE(text.find("slot 0: 0x0000000000-0x007FFFFFFF WB"), std::string::npos) << text;
    EXPECT_NE(text.find("slot 1: 0x007F000000-0x007FFFFFFF UC"), std::string::npos) << text;
    EXPECT_NE(text.find("0x0000100000-0x007EFFFFFF WB"), std::string::npos) << text;
    EXPECT_NE(text.find("default type UC"), std::string::npos) << text;
}

sim::MtrrUnit Configure(const std::string& toml) {
    auto doc = sim::ConfigDocument::Parse(toml, "board.toml");
    // The section is applied over this shape. ReadsTheSection configures 8 slots, so reading 0x108
    // from 0xFE proves that the 10 was replaced, while the width of 39 stays.
    sim::MtrrUnit unit({true, 10, true, 39});
    sim::ConfigureMtrrUnit(unit, doc->Root().Section("cpu").Section("mtrr"));
    doc->CheckAllKeysUsed();
    return unit;
}

TEST(ConfigureMtrrUnit, ReadsTheSection) {
    // The first slot is given by base, size and type and encoded for width 39, which makes its
    // mask 0x7F80000800; the second gives its MSR values directly. With type UC and fixed ranges
    // off, 0x2FF is just the enable bit 0x800.
    sim::MtrrUnit unit = Configure(R"(
[cpu.mtrr]
variable_slots = 8
fixed_ranges = true
default_type = "UC"
enabled = true
fixed_enabled = false
fixed = { "0x250" = 0x0606060606060606, "0x26F" = 0x0505050505050505 }
[[cpu.mtrr.slot]]
base = 0x0
size = 0x80000000
type = "WB"
[[cpu.mtrr.slot]]
base_msr = 0x7F000000
mask_msr = 0x7FFF000800
)");
    EXPECT_EQ(unit.Read(0xFE), 0x108u);
    EXPECT_EQ(unit.Read(0x2FF), 0x800u);
    EXPECT_EQ(unit.Read(0x250), 0x0606060606060606u);
    EXPECT_EQ(unit.Read(0x26F), 0x0505050505050505u);
    EXPECT_EQ(unit.Read(0x258), 0u);
    EXPECT_EQ(unit.Read(0x200), 0x6u);
    EXPECT_EQ(unit.Read(0x201), 0x7F80000800u);
    EXPECT_EQ(unit.Read(0x203), 0x7FFF000800u);
    EXPECT_EQ(unit.config().physAddrWidth, 39u);
    EXPECT_EQ(unit.EffectiveType(0x7F000000), int(UC));
}

TEST(ConfigureMtrrUnit, ErrorsNameTheField) {
    struct Case {
        const char* toml;
        const char* field;
    };
    // 0x3000 is not a power of two, base 0x1000 is not a multiple of 0x2000, 0x251 is not a
    // fixed-range MSR, and 2 puts an invalid type in byte 0. The last case has more slots than the
    // unit, so the error names the list and not an element.
    for (const Case& c : {
             Case{"[cpu.mtrr]\ndefault_type = \"XX\"\n", "cpu.mtrr.default_type"},
             Case{"[cpu.mtrr]\nvariable_slots = 300\n", "cpu.mtrr.variable_slots"},
             Case{"[cpu.mtrr]\nfixed = { \"0x251\" = 0 }\n", "cpu.mtrr.fixed.0x251"},
             Case{"[cpu.mtrr]\nfixed = { \"0x250\" = 2 }\n", "cpu.mtrr.fixed.0x250"},
             Case{"[[cpu.mtrr.slot]]\nsize = 0x3000\n", "cpu.mtrr.slot[0].size"},
             Case{"[[cpu.mtrr.slot]]\nbase = 0x1000\nsize = 0x2000\n", "cpu.mtrr.slot[0].base"},
             Case{"[[cpu.mtrr.slot]]\nsize = 0x1000\ntype = \"XX\"\n", "cpu.mtrr.slot[0].type"},
             Case{"[cpu.mtrr]\nvariable_slots = 1\n[[cpu.mtrr.slot]]\nsize = 0x1000\n"
                  "[[cpu.mtrr.slot]]\nsize = 0x1000\n",
                  "cpu.mtrr.slot"},
         }) {
        try {
            Configure(c.toml);
            ADD_FAILURE() << "accepted: " << c.toml;
        } catch (const sim::ConfigError& e) {
            // The quotes make the match exact: 'cpu.mtrr.slot' is not found in a message that
            // names 'cpu.mtrr.slot[0].size'.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.field + "'"),
                      std::string::npos)
                << e.what();
        }
    }
}

} // namespace
} // namespace mtrrtest
