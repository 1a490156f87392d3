// The entry point's two runs, the progress codes and SSE enabling.
#include <map>

#include "chipset/Sideband.h"
#include "module/EntryPoint.h"
#include "sim/Boot.h"
#include "sim/Guids.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

uint32_t Code(uint32_t c) {
    return c;
}

TEST(EntryPointTest, AnyStatusButAlreadyStartedRunsThePreMemorySteps) {
    // Neither error status is passed on: the entry point takes the pre-memory path for each of the
    // three and still returns EFI_SUCCESS.
    for (EFI_STATUS status : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
        TestBoard tb(R"(
[soc]
device_id = 0x0B10
)");
        // The injected status must be in place before the entry point runs, because the answer to
        // RegisterForShadow picks between the two runs.
        tb.core().faults.registerForShadowPreMemory = status;
        EXPECT_EQ(PeimEntryPoint(nullptr, tb.services()), EFI_SUCCESS);
        // A family-1 SoC: no root-port step, so no 0xB10.
        EXPECT_EQ(ProgressValues(tb.platform().trace),
                  (std::vector<uint32_t>{Code(0xB00), 0xB02, 0xB7F, 0xA00, 0xA50, 0xA7F}))
            << std::hex << status;
        // Registering the notification belongs to the post-memory run alone, so a pre-memory run
        // must leave the core's list empty.
        EXPECT_TRUE(tb.core().notifications().empty());
    }
}

TEST(EntryPointTest, PostMemoryRunWithoutSse2LeavesControlRegistersAndRegistersTheNotification) {
    TestBoard tb(R"(
[cpu]
sse2 = false
)");
    // Forcing EFI_ALREADY_STARTED selects the post-memory run directly, without a pre-memory run
    // on this board first.
    tb.core().faults.registerForShadowPreMemory = EFI_ALREADY_STARTED;
    EXPECT_EQ(PeimEntryPoint(nullptr, tb.services()), EFI_SUCCESS);
    EXPECT_TRUE(HardwareAccesses(tb.platform().trace, {sim::AccessKind::CrWrite}).empty());
    // Progress codes come from the pre-memory run only; this run writes none.
    EXPECT_TRUE(ProgressValues(tb.platform().trace).empty());
    ASSERT_EQ(tb.core().notifications().size(), 1u);
    EXPECT_TRUE(sim::operator==(tb.core().notifications()[0].guid,
                                sim::guids::PermanentMemoryInstalledPpi));
}

TEST(EntryPointTest, PostMemoryRunEnablesSseBeforeRegisteringTheNotification) {
    TestBoard tb;
    tb.core().faults.registerForShadowPreMemory = EFI_ALREADY_STARTED;
    EXPECT_EQ(PeimEntryPoint(nullptr, tb.services()), EFI_SUCCESS);
    std::vector<std::string> steps;
    // Keeps control-register writes and service calls in trace order and drops every other kind,
    // so the CPUID and control-register reads do not show up in the expected list.
    for (const sim::TraceEntry& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::CrWrite) {
            steps.push_back("CR" + std::to_string(e.address));
        } else if (e.kind == sim::AccessKind::Service) {
            steps.push_back(e.service->name);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"RegisterForShadow", "CR0", "CR4", "NotifyPpi"}));
}

// SSE2 (bit 26 of CPUID.1 EDX) decides, not SSE (bit 25).
TEST(EntryPointTest, EnableSseLooksAtTheSse2BitAlone) {
    for (const bool sse2 : {false, true}) {
        TestBoard tb;
        // Both feature bits are cleared first and exactly one is set again. With sse2 false, EDX
        // therefore still reports SSE (0x02000000), and a check of the wrong bit would produce
        // writes where none are expected.
        tb.platform().cpu.cpuid[1].edx &= ~((1u << 25) | (1u << 26));
        tb.platform().cpu.cpuid[1].edx |= sse2 ? 1u << 26 : 1u << 25;
        EnableSse();
        // The two writes are one to CR0 and one to CR4.
        EXPECT_EQ(HardwareAccesses(tb.platform().trace, {sim::AccessKind::CrWrite}).size(),
                  sse2 ? 2u : 0u)
            << sse2;
    }
}

TEST(EntryPointTest, EnableSseSetsOnlyMpAndTheTwoCr4Bits) {
    TestBoard tb(R"(
[cpu]
cr0 = 0x00000035
cr4 = 0x00000080
)");
    EnableSse();
    using K = sim::AccessKind;
    // CR0 goes from 0x35 to 0x37, which adds only MP (bit 1); CR4 goes from 0x80 to 0x680, which
    // adds bits 9 and 10 (0x600). Bits already set must survive, hence the nonzero starting
    // values. The CPUID result is copied from the trace, so that entry pins the leaf and its place
    // as the first access, not the value returned.
    EXPECT_EQ(HardwareAccesses(tb.platform().trace, {K::CrRead, K::CrWrite, K::Cpuid}),
              (std::vector<Access>{{K::Cpuid, 4, 1, tb.platform().trace.entries[0].value},
                                   {K::CrRead, 4, 0, 0x35},
                                   {K::CrWrite, 4, 0, 0x37},
                                   {K::CrRead, 4, 4, 0x80},
                                   {K::CrWrite, 4, 4, 0x680}}));
}

TEST(EntryPointTest, ProgressCodeKeepsTwelveBitsAndOrsTheWholePrefix) {
    TestBoard zero;
    // WriteProgressCode takes no board: the write lands on the board constructed last, so this
    // call has to stand before the next constructor. The code is masked to 0x1B00 & 0xFFF = 0xB00.
    WriteProgressCode(0x1B00);
    TestBoard prefixed(R"(
[shared_data]
progress_code_prefix = 0xC0DE0005
)");
    WriteProgressCode(0xB00);
    EXPECT_EQ(ProgressValues(zero.platform().trace), std::vector<uint32_t>{0xB00});
    // 0xC0DE0005 | 0xB00 = 0xC0DE0B05: the low bits of the prefix are kept as well.
    EXPECT_EQ(ProgressValues(prefixed.platform().trace), std::vector<uint32_t>{0xC0DE0B05});
    auto acc = HardwareAccesses(prefixed.platform().trace, {sim::AccessKind::IoWrite});
    EXPECT_EQ(acc, std::vector<Access>{IoW32(0x80, 0xC0DE0B05)});
    // A prefix that shares bits with the code is ORed in, not added.
    TestBoard overlapping(R"(
[shared_data]
progress_code_prefix = 0x00000F00
)");
    WriteProgressCode(0xB00);
    // 0xF00 | 0xB00 stays 0xF00, while a sum would give 0x1A00.
    EXPECT_EQ(ProgressValues(overlapping.platform().trace), std::vector<uint32_t>{0xF00});
}

TEST(EntryPointTest, MissingSharedDataRecordGivesNoPrefix) {
    TestBoard tb(R"(
[shared_data]
present = false
)");
    WriteProgressCode(0xA7F);
    EXPECT_EQ(ProgressValues(tb.platform().trace), std::vector<uint32_t>{0xA7F});
}

TEST(EntryPointTest, UnprogrammedRecordOrParameterPointersAreNotFollowed) {
    for (const char* pointer : {"0", "0xFFFFFFFF"}) {
        // The nonzero prefix makes a followed pointer visible: the code written below would then
        // be 0x5A7F instead of 0xA7F.
        TestBoard tb(std::string("[shared_data]\nprogress_code_prefix = 0x5000\npointer = ") +
                     pointer + "\n");
        EXPECT_EQ(SharedGlobalData(), nullptr) << pointer;
        EXPECT_EQ(PlatformParameterBlock(), nullptr) << pointer;
        WriteProgressCode(0xA7F);
        EXPECT_EQ(ProgressValues(tb.platform().trace), std::vector<uint32_t>{0xA7F}) << pointer;
    }
    // Here the record itself is reachable and only the pointer inside it is unprogrammed, so the
    // first lookup succeeds and the second gives null.
    for (const char* pointer : {"0", "0xFFFFFFFF"}) {
        TestBoard tb(std::string("[shared_data]\nparameter_block_pointer = ") + pointer + "\n");
        EXPECT_NE(SharedGlobalData(), nullptr) << pointer;
        EXPECT_EQ(PlatformParameterBlock(), nullptr) << pointer;
    }
}

// Each step of the pre-memory run lies between its progress code and the next one.
TEST(EntryPointTest, PreMemoryStepsRunBetweenTheirProgressCodes) {
    TestBoard tb(sim::DefaultPlatformText());
    EXPECT_EQ(PeimEntryPoint(nullptr, tb.services()), EFI_SUCCESS);
    // Everything the run did, grouped by the progress code written before it (0 before any).
    std::map<uint32_t, std::vector<std::string>> after;
    uint32_t code = 0;
    for (const sim::TraceEntry& e : tb.platform().trace.entries) {
        // A write to port 0x80 opens a new group and is not listed itself. The whole written value
        // is the key, so looking up 0xB00 works only while the prefix is zero.
        if (e.kind == sim::AccessKind::IoWrite && e.address == 0x80) {
            code = uint32_t(e.value);
            continue;
        }
        if (e.kind == sim::AccessKind::Service) {
            std::string call = e.service->name + "(" + e.service->guid;
            // Each argument is preceded by a space, so a call with an empty GUID reads "CreateHob(
            // type 0x3 length 0x30)", the form the checks below search for.
            for (auto& a : e.service->arguments) {
                call += " " + a.name + " " + sim::Hex(a.value);
            }
            after[code].push_back(call + ")");
        } else if ((e.kind == sim::AccessKind::MmioWrite || e.kind == sim::AccessKind::MmioRead) &&
                   e.pci) {
            // Accesses to a PCI function are listed as device name and bus:device:function, for
            // example "smbus 0:31:1"; other memory-mapped accesses carry the device name alone.
            after[code].push_back(e.device + " " + std::to_string(e.pci->bus) + ":" +
                                  std::to_string(e.pci->device) + ":" +
                                  std::to_string(e.pci->function));
        } else if (e.kind == sim::AccessKind::MmioWrite || e.kind == sim::AccessKind::MmioRead) {
            after[code].push_back(e.device);
        }
    }
    // Index of the first entry after code c that mentions `what`; the count when none does.
    auto position = [&](uint32_t c, const std::string& what) {
        // Indexing the map creates an empty list for a code that was never written, so such a code
        // counts as a step that did nothing.
        const auto& v = after[c];
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i].find(what) != std::string::npos) {
                return i;
            }
        }
        return v.size();
    };
    auto has = [&](uint32_t c, const std::string& what) {
        return position(c, what) < after[c].size();
    };
    // No progress code precedes the two sideband-window HOBs.
    EXPECT_TRUE(has(0, "CreateHob( type 0x3 length 0x30)"));
    // The resource descriptor HOB (type 3) has to come before the memory allocation HOB (type 2).
    EXPECT_LT(position(0, "CreateHob( type 0x3"), position(0, "CreateHob( type 0x2 length 0x30)"));
    EXPECT_TRUE(has(0xB00, "sideband-bridge 0:13:0"));
    EXPECT_FALSE(has(0xB02, "sideband-bridge 0:13:0+0x010"));
    // The SMBus base, then the port-80 decode.
    EXPECT_TRUE(has(0xB02, "smbus 0:31:1"));
    EXPECT_TRUE(has(0xB02, "lpc-bridge 0:31:0"));
    EXPECT_LT(position(0xB02, "smbus 0:31:1"), position(0xB02, "lpc-bridge 0:31:0"));
    EXPECT_TRUE(has(0xB7F, "LocatePpi(RootPortPolicyPpi"));
    // The 0xA00 step touches device 0 function 2 and the 0xA50 step device 2 function 0; neither
    // may reach into the other's.
    EXPECT_TRUE(has(0xA00, "0:0:2"));
    EXPECT_FALSE(has(0xA00, "0:2:0"));
    EXPECT_TRUE(has(0xA50, "0:2:0"));
    EXPECT_FALSE(has(0xA50, "0:0:2"));
    EXPECT_TRUE(after[0xA7F].empty());
}

TEST(EntryPointTest, WholeBootRunsBothRunsAndTheNotification) {
    TestBoard tb;
    const sim::BootOutcome out = tb.Boot();
    EXPECT_EQ(out.preMemoryStatus, EFI_SUCCESS);
    EXPECT_EQ(out.postMemoryStatus, EFI_SUCCESS);
    std::vector<std::string> services;
    for (auto& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::Service && e.service->name == "RegisterForShadow") {
            services.push_back(e.service->name + " " + std::to_string(e.value));
        }
    }
    // 2147483668 is 0x80000014, the 32-bit EFI_ALREADY_STARTED. No fault is injected here: the
    // core itself answers success the first time and this the second.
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
    // Stops the test before back() could be called on an empty list.
    ASSERT_GE(codes.size(), 6u);
    EXPECT_EQ(codes.back(), 0xA7Fu);
}

// A record pointer at no RAM, or at the last bytes of RAM, is read as a bus answers: all ones
// where no RAM is, nothing read past the simulator's buffers, and the report notes the address.
TEST(EntryPointTest, RecordPointersOutsideRamReadAllOnes) {
    // The first address has no RAM behind it; the second lies eight bytes below the end of
    // permanent memory, 0x7E000000 + 0x200000 = 0x7E200000.
    for (uint32_t pointer : {0x20000000u, 0x7E1FFFF8u}) {
        SCOPED_TRACE(sim::Hex(pointer));
        TestBoard tb("[memory]\npermanent_base = 0x7E000000\npermanent_size = 0x200000\n"
                     "[shared_data]\npointer = " +
                     sim::Hex(pointer) + "\n");
        tb.ClearTrace();
        WriteProgressCode(0xB00);
        // The prefix reads as all ones, and ORing in 0xB00 changes nothing.
        EXPECT_EQ(ProgressValues(tb.platform().trace), (std::vector<uint32_t>{0xFFFFFFFF}));
        EXPECT_EQ(PlatformParameterBlock(), nullptr); // its pointer reads 0xFFFFFFFF
        ASSERT_EQ(tb.platform().unmappedReads().size(), 1u);
        EXPECT_EQ(tb.platform().unmappedReads()[0].address, pointer);
        // The reported range is 0x1000 bytes long; for the second pointer its first eight bytes
        // are RAM, which leaves 0xFF8 unmapped.
        EXPECT_EQ(tb.platform().unmappedReads()[0].unmappedBytes,
                  pointer == 0x20000000u ? 0x1000u : 0x1000u - 8);
    }
}

// The host engine stops a poll that runs past the longest wait the module has, and names it.
TEST(EntryPointTest, APollPastEveryBoundOfTheModuleIsAHang) {
    TestBoard tb("[sideband_bridge]\npresent = false\n");
    // Lowering the limit makes the simulator end the poll early by throwing sim::BootError.
    tb.platform().bounds.identicalAccesses = 1000; // the module would wait 0x0FFFFFFF reads
    uint32_t data = 0;
    uint8_t response = 0;
    try {
        SidebandMessage(0xB3, 0xFC, 4, false, 0xF, 0, 0xA0, &data, &response);
        ADD_FAILURE() << "the poll ran to its end";
    } catch (const sim::BootError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("the module hangs"), std::string::npos) << what;
        // The address is register 0xD8 of the bridge at 0:13:0: 0xE0000000 + (13 << 15) + 0xD8.
        EXPECT_NE(what.find("0xE00680D8"), std::string::npos) << what; // where it polled
    }
    // Identical accesses are folded into one trace entry with a count; 1000 are allowed and the
    // next one raises the error.
    EXPECT_EQ(tb.platform().trace.entries.back().count, 1001u);
}

} // namespace
