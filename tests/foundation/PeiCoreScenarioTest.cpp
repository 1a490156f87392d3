// The platform files of platforms/scenarios/ that set the PEI core's state, each booted whole:
// what the module does there, read from the HOB list, the core's records and the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "module/PmTimer.h"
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
    const sim::HobView* Find(const std::string& name) const {
        for (auto& h : hobs) {
            if (h.name == name) {
                return &h;
            }
        }
        return nullptr;
    }
    uint64_t Field(const std::string& hob, const std::string& field) const {
        const sim::HobView* h = Find(hob);
        EXPECT_NE(h, nullptr) << hob;
        for (auto& f : h ? h->fields : std::vector<sim::HobField>{}) {
            if (f.name == field) {
                return std::stoull(f.value, nullptr, 16);
            }
        }
        ADD_FAILURE() << hob << " has no field " << field;
        return 0;
    }
    // Whether any access of the boot, memory-mapped unless other kinds are named, reaches
    // [from, from + length).
    bool Reaches(uint64_t from, uint64_t length,
                 std::initializer_list<sim::AccessKind> kinds = {
                     sim::AccessKind::MmioRead, sim::AccessKind::MmioWrite}) const {
        for (const Access& a : HardwareAccesses(tb->platform().trace, kinds)) {
            if (a.address >= from && a.address - from < length) {
                return true;
            }
        }
        return false;
    }
    size_t Count(sim::AccessKind kind) const {
        return HardwareAccesses(tb->platform().trace, {kind}).size();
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

// LocatePpi failing for one step, or succeeding with no PPI for every step: each step that
// finds no policy table leaves its hardware alone and reads nothing at address 0.
TEST(PeiCoreScenarios, LocatePpiFaultsLeaveEachStepWithoutItsPolicy) {
    constexpr uint64_t DebugUnitConfig = 0xE0002000, GraphicsConfig = 0xE0010000;
    const Booted& byCall = Boot("locate-ppi-fails-by-call");
    const auto located = byCall.Calls("LocatePpi");
    ASSERT_EQ(located.size(), 3u);
    EXPECT_EQ(located[1].value, EFI_DEVICE_ERROR);
    EXPECT_EQ(located[1].service->outcome, "injected fault");
    EXPECT_FALSE(byCall.Has("DebugUnitHob"));
    EXPECT_FALSE(byCall.Reaches(DebugUnitConfig, 0x1000));
    EXPECT_TRUE(byCall.Reaches(GraphicsConfig, 0x1000)) << "the graphics step found its policy";
    EXPECT_EQ(byCall.tb->core().lastNotifyStatus, EFI_NOT_FOUND);
    EXPECT_EQ(byCall.Count(sim::AccessKind::MsrWrite), 0u) << "no MTRR changes";

    const Booted& null = Boot("locate-ppi-null");
    for (const auto& c : null.Calls("LocatePpi")) {
        EXPECT_EQ(c.value, EFI_SUCCESS);
        EXPECT_EQ(c.service->results, (std::vector<sim::NamedValue>{{"ppi", 0}}));
    }
    EXPECT_FALSE(null.Reaches(0, 0x10000)) << "a policy table read at address 0";
    EXPECT_EQ(null.tb->platform().unmappedReads().size(), 0u);
    EXPECT_FALSE(null.Reaches(PmTimerPort, 1, {sim::AccessKind::IoRead}))
        << "the root ports were sequenced";
    EXPECT_FALSE(null.Has("DebugUnitHob"));
    EXPECT_FALSE(null.Reaches(DebugUnitConfig, 0x1000));
    EXPECT_FALSE(null.Reaches(GraphicsConfig, 0x1000));
    EXPECT_EQ(null.tb->core().lastNotifyStatus, EFI_NOT_FOUND);
}

// CreateHob failing with another status than out of resources is still no HOB, and the HOB
// after it is still attempted; a HOB outside RAM is filled and lost, and the run goes on.
TEST(PeiCoreScenarios, CreateHobFaultsLeaveTheHobOutAndTheRunGoesOn) {
    const Booted& failed = Boot("create-hob-fails-device-error");
    EXPECT_EQ(failed.Calls("CreateHob").at(0).value, EFI_DEVICE_ERROR);
    size_t descriptors = 0, allocations = 0;
    for (auto& h : failed.hobs) {
        descriptors += h.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
        allocations += h.type == EFI_HOB_TYPE_MEMORY_ALLOCATION;
    }
    EXPECT_EQ(descriptors, 0u);
    EXPECT_EQ(allocations, 1u);
    EXPECT_TRUE(failed.Has("DebugUnitHob"));
    EXPECT_TRUE(failed.Has("DebugUnitMemoryHob"));

    const Booted& outside = Boot("create-hob-outside-ram");
    EXPECT_EQ(outside.Calls("CreateHob").at(2).service->results,
              (std::vector<sim::NamedValue>{{"hob", 0x90000000}}));
    EXPECT_FALSE(outside.Has("DebugUnitHob"));
    EXPECT_FALSE(outside.Reaches(0x90000000, 0x1000)) << "the HOB's stores are no accesses";
    ASSERT_EQ(outside.tb->platform().unmappedReads().size(), 1u);
    EXPECT_EQ(outside.tb->platform().unmappedReads()[0].address, 0x90000000u);
    // The unit is still configured; the notification finds no HOB and does nothing.
    EXPECT_TRUE(outside.Reaches(0xE0002000, 0x1000));
    EXPECT_EQ(outside.tb->core().lastNotifyStatus, EFI_NOT_FOUND);
    EXPECT_FALSE(outside.Has("DebugUnitMemoryHob"));
}

// AllocatePages failing with another status gives no page; a page outside RAM is used and named
// as the module was told.
TEST(PeiCoreScenarios, AllocatePagesFaultsAreRecordedAsThePagesTheModuleGot) {
    const Booted& failed = Boot("allocate-pages-fails-device-error");
    EXPECT_EQ(failed.Calls("AllocatePages").at(0).value, EFI_DEVICE_ERROR);
    EXPECT_EQ(failed.Field("DebugUnitMemoryHob", "Copy0Address"), 0u);
    EXPECT_NE(failed.Field("DebugUnitMemoryHob", "Copy1Address"), 0u);
    const auto writes = Writes(failed.tb->platform().trace);
    EXPECT_NE(std::find(writes.begin(), writes.end(), W32(0xD36000E4, 0)), writes.end());

    const Booted& outside = Boot("allocate-pages-outside-ram");
    EXPECT_EQ(outside.Field("DebugUnitMemoryHob", "Copy0Address"), 0x90001000u);
    EXPECT_EQ(outside.Field("DebugUnitMemoryHob", "Copy1Address"), 0x7E000000u);
    const auto named = Writes(outside.tb->platform().trace);
    EXPECT_NE(std::find(named.begin(), named.end(), W32(0xD36000E4, 0x90001)), named.end());
    EXPECT_FALSE(outside.Reaches(0x90001000, 0x1000)) << "the copy's stores are no accesses";
    EXPECT_EQ(outside.tb->core().allocations().size(), 1u);
}

// A notification that cannot be registered never runs: the boot ends as the pre-memory run and
// the post-memory run left it.
TEST(PeiCoreScenarios, NotifyPpiFailingMeansNoNotification) {
    const Booted& b = Boot("notify-ppi-fails");
    EXPECT_EQ(b.Calls("NotifyPpi").at(0).value, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(b.tb->core().notifications().empty());
    ASSERT_EQ(b.tb->engine.stats.size(), 2u);
    EXPECT_EQ(b.tb->engine.stats[1].name, "post-memory run");
    EXPECT_EQ(b.tb->engine.stats[1].status, EFI_SUCCESS);
    EXPECT_EQ(b.Count(sim::AccessKind::MsrWrite), 0u);
    EXPECT_TRUE(b.Calls("GetHobList").empty());
    EXPECT_FALSE(b.Has("DebugUnitMemoryHob"));
    EXPECT_TRUE(b.Has("DebugUnitHob"));
}

// A services pointer below the IDT that names no table: the module calls nothing through it,
// and what it reaches through the entry point's pointer still works.
TEST(PeiCoreScenarios, AServicesPointerNamingNoTableIsNotFollowed) {
    for (const char* platform :
         {static_cast<const char*>("services-pointer-null"), static_cast<const char*>(nullptr)}) {
        std::unique_ptr<TestBoard> own;
        const Booted* b = nullptr;
        if (platform) {
            b = &Boot(platform);
        } else {
            // An address in RAM that holds zeros: the table pointer read there is null.
            own = std::make_unique<TestBoard>("[pei_core]\nservices_pointer = 0xFEF0F000\n");
        }
        TestBoard& tb = b ? *b->tb : *own;
        SCOPED_TRACE(platform ? platform : "services_pointer = 0xFEF0F000");
        if (own) {
            const sim::BootOutcome out = tb.Boot();
            EXPECT_EQ(out.preMemoryStatus, EFI_SUCCESS);
        }
        std::vector<std::string> called;
        for (auto& e : tb.platform().trace.entries) {
            if (e.service) {
                called.push_back(e.service->name + " " + e.service->guid);
            }
        }
        EXPECT_EQ(called,
                  (std::vector<std::string>{"RegisterForShadow ", "LocatePpi SiliconPolicyPpi",
                                            "LocatePpi SiliconPolicyPpi", "RegisterForShadow "}));
        EXPECT_EQ(sim::ReadHobList(tb.board).size(), 2u) << "the handoff HOB and the end";
        ASSERT_EQ(tb.engine.stats.size(), 2u);
        EXPECT_EQ(tb.engine.stats[0].status, EFI_SUCCESS);
        EXPECT_EQ(tb.engine.stats[1].status, EFI_SUCCESS);
        EXPECT_TRUE(tb.core().notifications().empty());
        EXPECT_TRUE(tb.platform().unmappedReads().empty());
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
        {"[pei_core]\nlocate_ppi_fail_calls = [0]\n", "pei_core.locate_ppi_fail_calls"},
        {"[pei_core]\nnotify_ppi_fail_status = 0\n", "pei_core.notify_ppi_fail_status"},
        {"[pei_core]\ncreate_hob_fail_status = 0x100000000\n", "pei_core.create_hob_fail_status"},
        {"[pei_core]\ncreate_hob_outside_ram_address = 0xFEF00000\n",
         "pei_core.create_hob_outside_ram_address"},
        {"[pei_core]\nallocate_pages_outside_ram_address = 0xFED00000\n",
         "pei_core.allocate_pages_outside_ram_address"},
        {"[pei_core]\nallocate_pages_outside_ram_address = 0x90000800\n",
         "pei_core.allocate_pages_outside_ram_address"},
        {"[pei_core]\ncreate_hob_outside_ram_address = 0xD0800000\n",
         "pei_core.create_hob_outside_ram_address"},
        {"[pei_core]\nservices_pointer = 0x90000000\n", "pei_core.services_pointer"},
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
