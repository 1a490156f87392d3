// The platform files of platforms/scenarios/ that set the PEI core's state, each booted whole:
// what the module does there, read from the HOB list, the core's records and the trace.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "pi/Hob.h"
#include "sim/Guids.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

struct Booted {
    std::unique_ptr<TestBoard> tb;
    std::vector<sim::HobView> hobs;
    bool Has(const std::string& name) const {
        for (auto& h : hobs) {
            if (h.name == name) {
                return true;
            }
        }
        return false;
    }
    // The service calls of one name, in order.
    std::vector<sim::TraceEntry> Calls(const std::string& name) const {
        std::vector<sim::TraceEntry> out;
        for (auto& e : tb->platform().trace.entries) {
            if (e.service && e.service->name == name) {
                out.push_back(e);
            }
        }
        return out;
    }
};

// Each scenario is booted once for all the tests that look at it.
const Booted& Boot(const std::string& scenario) {
    static std::map<std::string, Booted> booted;
    if (auto it = booted.find(scenario); it != booted.end()) {
        return it->second;
    }
    std::ifstream in(std::string(PLATFORMS_DIR) + "/scenarios/" + scenario + ".toml");
    EXPECT_TRUE(in) << scenario;
    std::stringstream ss;
    ss << in.rdbuf();
    Booted b{std::make_unique<TestBoard>(ss.str()), {}};
    const sim::BootOutcome out = b.tb->Boot();
    EXPECT_EQ(out.preMemoryStatus, EFI_SUCCESS) << scenario;
    b.hobs = sim::ReadHobList(b.tb->board);
    return booted.emplace(scenario, std::move(b)).first->second;
}

// Each way the notification can be kept from its HOB: no list, a walk that cannot get past a
// HOB, a first match too short, no HOB created. The default platform builds the memory HOB.
TEST(PeiCoreScenarios, TheMemoryNotificationDoesNothingWithoutItsHobListOrPage) {
    EXPECT_TRUE(Boot("../default").Has("DebugUnitMemoryHob"));
    for (const char* s : {"get-hob-list-fails", "get-hob-list-null", "hob-shorter-than-its-header",
                          "debug-unit-hob-too-short", "create-hob-fails-for-guid-hobs"}) {
        SCOPED_TRACE(s);
        const Booted& b = Boot(s);
        EXPECT_FALSE(b.Has("DebugUnitMemoryHob"));
        EXPECT_TRUE(b.tb->core().allocations().empty());
        EXPECT_EQ(b.tb->core().notifications().at(0).calls, 1u);
    }
    // The GUID HOBs were refused; the sideband window's HOBs were not.
    const Booted& noGuid = Boot("create-hob-fails-for-guid-hobs");
    EXPECT_FALSE(noGuid.Has("DebugUnitHob"));
    size_t windowHobs = 0;
    for (auto& h : noGuid.hobs) {
        windowHobs +=
            h.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR || h.type == EFI_HOB_TYPE_MEMORY_ALLOCATION;
    }
    EXPECT_EQ(windowHobs, 2u);
    const auto refused = noGuid.Calls("CreateHob");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().service->outcome, "injected fault");
    EXPECT_EQ(refused.back().service->arguments[0], (sim::NamedValue{"type", 4}));
    // The first copy's page is refused; the second copy still gets one.
    const Booted& noPage = Boot("allocate-pages-fails");
    const auto pages = noPage.Calls("AllocatePages");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].value, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages[0].service->outcome, "injected fault");
    EXPECT_EQ(pages[1].value, EFI_SUCCESS);
    EXPECT_EQ(noPage.tb->core().allocations().size(), 1u);
}

// A foreign HOB before the module's own is stepped over; the seeded HOBs come right after the
// handoff HOB, as written.
TEST(PeiCoreScenarios, SeededHobsLieInTheListAsWritten) {
    const Booted& foreign = Boot("foreign-hob-before-the-module");
    ASSERT_GE(foreign.hobs.size(), 3u);
    EXPECT_EQ(foreign.hobs[1].type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(foreign.hobs[1].name, "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d");
    EXPECT_EQ(foreign.hobs[1].length, 0x20u);
    EXPECT_TRUE(foreign.Has("DebugUnitMemoryHob"));

    const Booted& cut = Boot("hob-shorter-than-its-header");
    ASSERT_EQ(cut.hobs.size(), 2u); // the walk stops at it
    EXPECT_EQ(cut.hobs[1].length, 4u);
    EXPECT_EQ(cut.hobs[1].type, 0x0FFFu);
}

TEST(PeiCoreScenarios, LocatePpiFailingForThePolicySkipsTheRootPortSequence) {
    const Booted& b = Boot("locate-ppi-fails-root-port-policy");
    bool refused = false;
    for (auto& c : b.Calls("LocatePpi")) {
        if (c.service->guid == "RootPortPolicyPpi") {
            refused = c.value == EFI_NOT_FOUND && c.service->outcome == "injected fault";
        }
    }
    EXPECT_TRUE(refused);
    // No 100 ms wait on the power-management timer, which the default platform has.
    auto timerReads = [](const Booted& booted) {
        uint64_t n = 0;
        for (auto& e : booted.tb->platform().trace.entries) {
            n += e.kind == sim::AccessKind::IoRead && e.address == 0x408 ? e.count : 0;
        }
        return n;
    };
    EXPECT_EQ(timerReads(b), 0u);
    EXPECT_GT(timerReads(Boot("../default")), 50000u);
}

TEST(PeiCoreScenarios, MovedIdtAndChosenRecordAreWhereTheModuleLooks) {
    const Booted& idt = Boot("idt-moved");
    EXPECT_EQ(idt.tb->platform().cpu.idtBase, 0xFEF18000u);
    EXPECT_TRUE(idt.Has("DebugUnitMemoryHob"));

    const Booted& record = Boot("shared-data-record-chosen");
    const auto codes = ProgressValues(record.tb->platform().trace);
    ASSERT_FALSE(codes.empty());
    for (uint32_t c : codes) {
        EXPECT_EQ(c & 0xFFFFF000u, 0x00ABC000u) << sim::Hex(c);
    }
}

// Values the core cannot take are refused with the file, the line and the field.
TEST(PeiCoreScenarios, BadCoreSettingsAreRefusedByField) {
    const struct {
        const char* toml;
        const char* field;
    } cases[] = {
        {"[pei_core]\nidt_base = 0x1000\n", "pei_core.idt_base"},
        {"[pei_core]\nidt_base = 0xFEF10004\n", "pei_core.idt_base"},
        {"[pei_core.locate_ppi_fail]\nNoSuchPpi = true\n", "pei_core.locate_ppi_fail.NoSuchPpi"},
        {"[[pei_core.hob]]\ntype = 4\nlength = 12\n", "length"},
        {"[[pei_core.hob]]\nguid = \"not-a-guid\"\n", "guid"},
        {"[[pei_core.hob]]\nbytes = [1, 2]\nlength = 8\n", "length"},
        {"[shared_data]\nrecord_address = 0x20000000\nrecord_bytes = [1]\n",
         "shared_data.record_address"},
        {"[shared_data]\nrecord_address = 0xFEF0E000\npointer = 0\n", "shared_data.pointer"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.toml);
        try {
            TestBoard tb(c.toml);
            ADD_FAILURE() << "accepted";
        } catch (const sim::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("test.toml:"), std::string::npos) << e.what();
        }
    }
}

} // namespace
