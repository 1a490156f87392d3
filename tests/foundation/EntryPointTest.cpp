// The entry point's two runs, the progress codes and SSE enabling.
#include "module/EntryPoint.h"
#include "sim/Guids.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

uint32_t Code(uint32_t c) {
    return c;
}

TEST(EntryPointTest, AnyStatusButAlreadyStartedRunsThePreMemorySteps) {
    for (EFI_STATUS status : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
        TestBoard tb(R"(
[soc]
device_id = 0x0B10
)");
        tb.core().faults.registerForShadowPreMemory = status;
        EXPECT_EQ(PeimEntryPoint(nullptr, tb.services()), EFI_SUCCESS);
        // A family-1 SoC: no root-port step, so no 0xB10.
        EXPECT_EQ(ProgressValues(tb.platform().trace),
                  (std::vector<uint32_t>{Code(0xB00), 0xB02, 0xB7F, 0xA00, 0xA50, 0xA7F}))
            << std::hex << status;
        EXPECT_TRUE(tb.core().notifications().empty());
    }
}

TEST(EntryPointTest, PostMemoryRunWithoutSse2LeavesControlRegistersAndRegistersTheNotification) {
    TestBoard tb(R"(
[cpu]
sse2 = false
)");
    tb.core().faults.registerForShadowPreMemory = EFI_ALREADY_STARTED;
    EXPECT_EQ(PeimEntryPoint(nullptr, tb.services()), EFI_SUCCESS);
    EXPECT_TRUE(HardwareAccesses(tb.platform().trace, {sim::AccessKind::CrWrite}).empty());
    EXPECT_TRUE(ProgressValues(tb.platform().trace).empty());
    ASSERT_EQ(tb.core().notifications().size(), 1u);
    EXPECT_TRUE(sim::operator==(tb.core().notifications()[0].guid,
                                sim::guids::PermanentMemoryInstalledPpi));
}

TEST(EntryPointTest, EnableSseSetsOnlyMpAndTheTwoCr4Bits) {
    TestBoard tb(R"(
[cpu]
cr0 = 0x00000035
cr4 = 0x00000080
)");
    EnableSse();
    using K = sim::AccessKind;
    EXPECT_EQ(HardwareAccesses(tb.platform().trace, {K::CrRead, K::CrWrite, K::Cpuid}),
              (std::vector<Access>{{K::Cpuid, 4, 1, tb.platform().trace.entries[0].value},
                                   {K::CrRead, 4, 0, 0x35},
                                   {K::CrWrite, 4, 0, 0x37},
                                   {K::CrRead, 4, 4, 0x80},
                                   {K::CrWrite, 4, 4, 0x680}}));
}

TEST(EntryPointTest, ProgressCodeKeepsTwelveBitsAndOrsTheWholePrefix) {
    TestBoard zero;
    WriteProgressCode(0x1B00);
    TestBoard prefixed(R"(
[shared_data]
progress_code_prefix = 0xC0DE0005
)");
    WriteProgressCode(0xB00);
    EXPECT_EQ(ProgressValues(zero.platform().trace), std::vector<uint32_t>{0xB00});
    EXPECT_EQ(ProgressValues(prefixed.platform().trace), std::vector<uint32_t>{0xC0DE0B05});
    auto acc = HardwareAccesses(prefixed.platform().trace, {sim::AccessKind::IoWrite});
    EXPECT_EQ(acc, std::vector<Access>{IoW32(0x80, 0xC0DE0B05)});
}

TEST(EntryPointTest, MissingSharedDataRecordGivesNoPrefix) {
    TestBoard tb(R"(
[shared_data]
present = false
)");
    WriteProgressCode(0xA7F);
    EXPECT_EQ(ProgressValues(tb.platform().trace), std::vector<uint32_t>{0xA7F});
}

TEST(EntryPointTest, WholeBootRunsBothRunsAndTheNotification) {
    TestBoard tb;
    const sim::BootOutcome out = tb.Boot();
    EXPECT_EQ(out.preMemoryStatus, EFI_SUCCESS);
    EXPECT_EQ(out.postMemoryStatus, EFI_SUCCESS);
    std::vector<std::string> services;
    for (auto& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::Service && e.note.rfind("RegisterForShadow", 0) == 0) {
            services.push_back(e.note + " " + std::to_string(e.value));
        }
    }
    EXPECT_EQ(services,
              (std::vector<std::string>{"RegisterForShadow 0", "RegisterForShadow 2147483668"}));
    ASSERT_EQ(tb.core().notifications().size(), 1u);
    EXPECT_EQ(tb.core().notifications()[0].calls, 1u);
}

TEST(EntryPointTest, BootWithoutAnyPolicySkipsTheStepsThatNeedIt) {
    TestBoard tb(R"(
[policy]
silicon_ppi = false
root_port_ppi = false
)");
    tb.Boot();
    auto codes = ProgressValues(tb.platform().trace);
    ASSERT_GE(codes.size(), 6u);
    EXPECT_EQ(codes.back(), 0xA7Fu);
}

} // namespace
