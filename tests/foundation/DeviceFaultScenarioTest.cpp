// Device faults of the platform file, seen through what the module does under them: the
// scenarios of platforms/scenarios/ for a busy bridge between transactions, window accesses
// that are dropped or answer garbage, a mailbox status of all ones, MSR and CR writes that do
// not stick, RAM rewritten between the runs, a PM timer that steps back, interrupts enabled at
// entry; and the refusals of their keys.
#include <algorithm>
#include <filesystem>

#include "sim/IpcMailboxDevice.h"
#include "sim/SidebandBridge.h"
#include "sim/SidebandFabric.h"
#include "support/TestBoard.h"

namespace {

using sim::AccessKind;
using testsupport::TestBoard;

std::string Scenario(const std::string& name) {
    return testsupport::FileText(
        (std::filesystem::path(SOURCE_DIR) / "platforms/scenarios" / (name + ".toml")).string());
}

using testsupport::HobField;

constexpr uint32_t BridgeConfig(uint32_t offset) {
    return 0xE0000000u + (13u << 15) + offset;
}

// Every read's value of one address, each repeat on its own.
std::vector<uint64_t> Readings(const sim::Trace& trace, uint64_t address) {
    std::vector<uint64_t> out;
    for (auto& e : trace.entries) {
        if ((e.kind == AccessKind::MmioRead || e.kind == AccessKind::IoRead) &&
            e.address == address) {
            out.insert(out.end(), e.count, e.value);
        }
    }
    return out;
}

TEST(DeviceFaultScenarioTest, BridgeBusyBeforeALaterTransactionIsWaitedOutBeforeAnyWrite) {
    TestBoard tb(Scenario("sideband-busy-before-a-later-transaction"));
    tb.platform().trace.keepEveryReading = true;
    tb.Boot();
    // From the start of cluster 1's read (its address written) back to cluster 0's data read:
    // the status reads between them, and no write to the message registers.
    const auto accesses = tb.Accesses();
    const auto start = std::find_if(accesses.begin(), accesses.end(), [](auto& a) {
        return a.kind == AccessKind::MmioWrite && a.address == BridgeConfig(0xD0) &&
               a.value == 0xB40000FC;
    });
    ASSERT_NE(start, accesses.end());
    const auto data = std::find_if(std::make_reverse_iterator(start), accesses.rend(), [](auto& a) {
        return a.kind == AccessKind::MmioRead && a.address == BridgeConfig(0xD4);
    });
    ASSERT_NE(data, accesses.rend());
    std::vector<uint64_t> status;
    for (auto it = data.base(); it != start; ++it) {
        if (it->address == BridgeConfig(0xD8)) {
            EXPECT_EQ(it->kind, AccessKind::MmioRead);
            status.push_back(it->value & 1);
        }
        EXPECT_FALSE(it->kind == AccessKind::MmioWrite && it->address >= BridgeConfig(0xD0) &&
                     it->address <= BridgeConfig(0xDC));
    }
    EXPECT_EQ(status, (std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 0}));
    // Both reads answered, so every block bit is set as on the default platform.
    for (uint32_t offset : {0x213Cu, 0x233Cu, 0x253Cu}) {
        EXPECT_EQ(tb.board.sideband->Peek(0xA9, offset), 0x100u) << std::hex << offset;
    }
}

// The bridge's side of it: the read that sees a completion shows it, the busy reads follow, a
// start meanwhile is ignored, and only a bridge busy for good lets a poll repeat unasked.
TEST(DeviceFaultScenarioTest, BridgeBusyAfterATransactionCountsDownOrStaysBusy) {
    TestBoard tb("[sideband_bridge]\n"
                 "[[sideband_bridge.transaction]]\nport = 0xB3\nbusy_after_reads = 2\n"
                 "[[sideband_bridge.transaction]]\nport = 0xB4\nalways_busy_after = true\n");
    sim::Platform& p = tb.platform();
    auto* bridge = static_cast<sim::SidebandBridge*>(p.FindPci(0, 13, 0));
    const auto start = [&](uint32_t port) {
        p.MmioWrite(BridgeConfig(0xD0), 4, port << 24 | 0xFC);
        p.MmioWrite(BridgeConfig(0xD8), 2, 0x0601);
    };
    const auto busy = [&](int reads) {
        std::vector<uint64_t> out;
        for (int i = 0; i < reads; ++i) {
            out.push_back(p.MmioRead(BridgeConfig(0xD8), 2) & 1);
        }
        return out;
    };
    start(0xB3);
    EXPECT_EQ(busy(4), (std::vector<uint64_t>{0, 1, 1, 0}));
    start(0xB4);
    EXPECT_EQ(busy(2), (std::vector<uint64_t>{0, 1}));
    const size_t entries = p.trace.entries.size();
    EXPECT_EQ(busy(1000), std::vector<uint64_t>(1000, 1));
    EXPECT_EQ(p.trace.entries.size(), entries); // one run, extended
    start(0xB3);
    EXPECT_EQ(bridge->transactionsStarted, 2u);
    EXPECT_EQ(busy(1), (std::vector<uint64_t>{1}));
}

TEST(DeviceFaultScenarioTest, WindowWriteDroppedLeavesTheRegisterAndTheModuleGoesOn) {
    TestBoard tb(Scenario("sideband-window-write-dropped"));
    tb.Boot();
    const auto writes = testsupport::Writes(tb.platform().trace);
    EXPECT_NE(std::find(writes.begin(), writes.end(), testsupport::W32(0xD0A9213C, 0x100)),
              writes.end());
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x213C), 0u);
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x233C), 0x100u);
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x253C), 0x100u);
}

TEST(DeviceFaultScenarioTest, WindowReadOfGarbageIsWrittenBackWithTheBitSet) {
    TestBoard tb(Scenario("sideband-window-read-garbage"));
    tb.Boot();
    const auto accesses = tb.Accesses();
    std::vector<testsupport::Access> reached;
    for (auto& a : accesses) {
        if (a.address == 0xD0A9213C) {
            reached.push_back(a);
        }
    }
    EXPECT_EQ(reached,
              (std::vector<testsupport::Access>{testsupport::R32(0xD0A9213C, 0x12345678),
                                                testsupport::W32(0xD0A9213C, 0x12345778)}));
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x213C), 0x12345778u);
}

TEST(DeviceFaultScenarioTest, MailboxStatusOfAllOnesIsWaitedThroughAndTheCommandsComplete) {
    TestBoard tb(Scenario("ipc-mailbox-status-all-ones"));
    tb.Boot();
    TestBoard plain("base = \"default\"\n");
    plain.Boot();
    // Each command: three readings of all ones, then the real status, busy bit clear; never a
    // repeat answered past the end of the all-ones reads.
    const auto status = Readings(tb.platform().trace, 0xFE042004);
    const std::vector<uint64_t> one = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    std::vector<uint64_t> expected;
    for (int i = 0; i < 2; ++i) {
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(status, expected);
    auto* faulty = dynamic_cast<sim::IpcMailboxDevice*>(tb.platform().FindPci(0, 13, 1));
    auto* fine = dynamic_cast<sim::IpcMailboxDevice*>(plain.platform().FindPci(0, 13, 1));
    ASSERT_TRUE(faulty && fine);
    ASSERT_EQ(faulty->received.size(), 2u);
    ASSERT_EQ(fine->received.size(), 2u);
    // The read-modify-write of 0xEB carries what 0xEB/5 answered, as without the fault.
    EXPECT_EQ(faulty->received[1].commandWord, fine->received[1].commandWord);
    EXPECT_EQ(faulty->received[1].input, fine->received[1].input);
    EXPECT_EQ(HobField(tb.board, "DebugUnitHob", "EnableMode"),
              HobField(plain.board, "DebugUnitHob", "EnableMode"));
}

TEST(DeviceFaultScenarioTest, MsrWriteThatDoesNotStickIsNotNoticedAndTheWindowsStayWriteBack) {
    TestBoard tb(Scenario("msr-writes-ignored"));
    const sim::BootOutcome outcome = tb.Boot();
    EXPECT_EQ(outcome.postMemoryStatus, 0u);
    const auto msrWrites =
        testsupport::HardwareAccesses(tb.platform().trace, {AccessKind::MsrWrite});
    EXPECT_NE(std::find(msrWrites.begin(), msrWrites.end(), testsupport::MsrW(0x201, 0x7FC0000800)),
              msrWrites.end());
    const sim::MtrrUnit& mtrr = tb.platform().cpu.mtrr;
    EXPECT_EQ(mtrr.SlotMask(0), 0x7F80000800u);   // the 2 GiB it had
    EXPECT_EQ(mtrr.EffectiveType(0x7C000000), 6); // WB, where the module asked for UC
    EXPECT_EQ(mtrr.EffectiveType(0x7D000000), 6);
    EXPECT_NE(HobField(tb.board, "DebugUnitMemoryHob", "Window0Address"), "");
}

TEST(DeviceFaultScenarioTest, Cr0WritesIgnoredLeaveCachingOnForEveryMtrrWrite) {
    TestBoard tb(Scenario("cr0-writes-ignored"));
    tb.Boot();
    TestBoard plain("base = \"default\"\n");
    plain.Boot();
    const sim::MtrrUnit& mtrr = tb.platform().cpu.mtrr;
    const auto msrWrites =
        testsupport::HardwareAccesses(tb.platform().trace, {AccessKind::MsrWrite});
    size_t mtrrWrites = 0;
    for (auto& w : msrWrites) {
        mtrrWrites += mtrr.Handles(uint32_t(w.address)) ? 1 : 0;
    }
    ASSERT_GT(mtrrWrites, 0u);
    size_t cachingOn = 0;
    for (auto& f : mtrr.faults) {
        cachingOn += f.reason.find("caching enabled") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(cachingOn, mtrrWrites);
    EXPECT_EQ(plain.platform().cpu.mtrr.faults.size(), 0u);
    const auto a = mtrr.MemoryMap(), b = plain.platform().cpu.mtrr.MemoryMap();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].base, b[i].base);
        EXPECT_EQ(a[i].type, b[i].type);
    }
}

TEST(DeviceFaultScenarioTest, HobRewrittenBetweenTheRunsIsWhatTheNotificationTakes) {
    TestBoard tb(Scenario("debug-unit-hob-rewritten-between-runs"));
    tb.Boot();
    bool marked = false;
    for (auto& e : tb.platform().trace.entries) {
        marked = marked ||
                 (e.kind == AccessKind::Marker &&
                  std::string(e.marker).rfind("RAM change: DebugUnitHob.Window0Base", 0) == 0 &&
                  e.value == 0x7A000000);
    }
    EXPECT_TRUE(marked);
    EXPECT_EQ(HobField(tb.board, "DebugUnitMemoryHob", "Window0Address"), "0x7A000000");
    const sim::MtrrUnit& mtrr = tb.platform().cpu.mtrr;
    EXPECT_EQ(mtrr.EffectiveType(0x7A000000), 0);
}

// A change after the Nth access lands between that access and the next, on a word the module
// reads afresh: the shared data record's progress-code prefix, read for every progress code.
TEST(DeviceFaultScenarioTest, RamChangeAfterAnAccessLandsBeforeTheNextOne) {
    TestBoard plain("base = \"default\"\n");
    plain.Boot();
    const auto codes = testsupport::ProgressValues(plain.platform().trace);
    ASSERT_GE(codes.size(), 3u);
    // The count of the second progress code's write, as the trace counts accesses (service
    // calls and milestones too, RAM loads not); no poll with pauses comes before it.
    uint64_t accesses = 0, second = 0;
    int seen = 0;
    for (auto& e : plain.platform().trace.entries) {
        accesses += e.count;
        if (e.kind == AccessKind::IoWrite && e.address == 0x80 && ++seen == 2) {
            second = accesses;
            break;
        }
    }
    ASSERT_GT(second, 0u);
    const uint32_t prefix = codes[0] & ~0xFFFu;
    uint32_t record = 0;
    for (auto& e : plain.platform().trace.entries) {
        if (e.kind == AccessKind::MmioRead && e.address == 0xFED00148) {
            record = uint32_t(e.value);
            break;
        }
    }
    ASSERT_NE(record, 0u);
    TestBoard tb("base = \"default\"\n[[ram_change]]\naddress = " + std::to_string(record + 0x0C) +
                 "\nvalue = 0xABC00000\nafter_accesses = " + std::to_string(second) + "\n");
    tb.Boot();
    const auto changed = testsupport::ProgressValues(tb.platform().trace);
    ASSERT_EQ(changed.size(), codes.size());
    EXPECT_EQ(changed[0] & ~0xFFFu, prefix);
    EXPECT_EQ(changed[1] & ~0xFFFu, prefix);
    EXPECT_EQ(changed[2], (codes[2] & 0xFFF) | 0xABC00000u);
}

TEST(DeviceFaultScenarioTest, PmTimerSteppingBackLengthensTheWaitAndNeverShortensIt) {
    TestBoard tb(Scenario("pm-timer-steps-back"));
    tb.platform().trace.keepEveryReading = true;
    tb.Boot();
    uint64_t lastNs = 0, backwards = 0, previous = 0;
    bool first = true;
    for (auto& e : tb.platform().trace.entries) {
        if (e.kind == AccessKind::IoRead && e.address == 0x408) {
            backwards += !first && e.value < previous ? 1 : 0;
            previous = e.LastValue();
            first = false;
            lastNs = e.LastTimeNs();
        }
    }
    EXPECT_EQ(backwards, 1u);
    // 100 ms of ticks counted, 10 ms of them twice.
    EXPECT_GE(lastNs, 110000000u);
    EXPECT_LT(lastNs, 110020000u);
}

// With interrupts enabled at entry, the module disables them only around each mailbox command
// and the MTRR writes, and enables them after each: every access to the mailbox's registers
// and every MTRR write runs with them off, every other access with them on.
TEST(DeviceFaultScenarioTest, InterruptsEnabledAtEntryAreOffOnlyAroundMailboxAndMtrrWrites) {
    TestBoard tb(Scenario("interrupts-enabled-at-entry"));
    tb.Boot();
    bool enabled = true;
    int brackets = 0;
    size_t mailboxAccesses = 0, mtrrWrites = 0;
    AccessKind previous = AccessKind::Marker;
    for (auto& e : tb.platform().trace.entries) {
        switch (e.kind) {
        case AccessKind::DisableInterrupts:
            // Always after asking the flag, which was on.
            EXPECT_EQ(previous, AccessKind::ReadInterruptFlag);
            EXPECT_TRUE(enabled);
            enabled = false;
            ++brackets;
            break;
        case AccessKind::EnableInterrupts:
            EXPECT_FALSE(enabled);
            enabled = true;
            break;
        case AccessKind::ReadInterruptFlag:
            EXPECT_EQ(e.value, enabled ? 1u : 0u);
            break;
        case AccessKind::MmioRead:
        case AccessKind::MmioWrite:
            if (e.address >= 0xFE042000 && e.address < 0xFE043000) {
                ++mailboxAccesses;
                EXPECT_FALSE(enabled) << std::hex << e.address;
            } else {
                EXPECT_TRUE(enabled) << std::hex << e.address;
            }
            break;
        case AccessKind::MsrWrite:
            ++mtrrWrites;
            EXPECT_FALSE(enabled) << std::hex << e.address;
            break;
        case AccessKind::IoRead:
        case AccessKind::IoWrite:
            EXPECT_TRUE(enabled) << std::hex << e.address;
            break;
        default:
            break;
        }
        if (e.kind != AccessKind::Marker && e.kind != AccessKind::Service) {
            previous = e.kind;
        }
    }
    EXPECT_TRUE(enabled);
    EXPECT_EQ(brackets, 3); // two mailbox commands and one MTRR update
    EXPECT_GT(mailboxAccesses, 0u);
    EXPECT_GT(mtrrWrites, 0u);
    for (auto& f : tb.platform().cpu.mtrr.faults) {
        ADD_FAILURE() << f.reason;
    }
}

TEST(DeviceFaultScenarioTest, FaultKeysOutOfRangeAreRefusedWithTheirField) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[[sideband_bridge.transaction]]\nport = 0xB3\nnever_completes = true\n"
         "busy_after_reads = 2\n",
         "field 'sideband_bridge.transaction[0].busy_after_reads'"},
        {"[[sideband_bridge.transaction]]\nbusy_after_reads = 2\nalways_busy_after = true\n",
         "field 'sideband_bridge.transaction[0].busy_after_reads'"},
        {"[[sideband_bridge.window_access]]\nport = 0xA9\noffset = 0x213E\ndrop_writes = true\n",
         "field 'sideband_bridge.window_access[0].offset'"},
        {"[[sideband_bridge.window_access]]\nport = 0xA9\noffset = 0x10000\ndrop_writes = true\n",
         "field 'sideband_bridge.window_access[0].offset'"},
        {"[[sideband_bridge.window_access]]\nport = 0xA9\noffset = 0x213C\n",
         "field 'sideband_bridge.window_access[0].drop_writes'"},
        {"[[sideband_bridge.window_access]]\noffset = 0x213C\ndrop_writes = true\n",
         "field 'sideband_bridge.window_access[0].port'"},
        {"[[sideband_bridge.window_access]]\nport = 0xA9\noffset = 0x213C\ndrop_writes = true\n"
         "[[sideband_bridge.window_access]]\nport = 0xA9\noffset = 0x213C\ndrop_writes = true\n",
         "field 'sideband_bridge.window_access[1].port'"},
        {"[ipc_mailbox]\nstatus_all_ones_reads = 0x100000000\n",
         "field 'ipc_mailbox.status_all_ones_reads'"},
        {"[cpu]\nignore_cr_writes = [2]\n", "field 'cpu.ignore_cr_writes'"},
        {"[cpu]\nignore_cr_writes = [0, 0]\n", "field 'cpu.ignore_cr_writes'"},
        {"[[cpu.msr_fault]]\nmsr = 0x201\n", "field 'cpu.msr_fault[0].ignore_writes'"},
        {"[[cpu.msr_fault]]\nignore_writes = true\n", "field 'cpu.msr_fault[0].msr'"},
        {"[[cpu.msr_fault]]\nmsr = 0x201\nignore_writes = true\n[[cpu.msr_fault]]\nmsr = 513\n"
         "read_value = 0\n",
         "field 'cpu.msr_fault[1].msr'"},
        {"[pm_timer]\nstep_back_at_ns = 5\n", "field 'pm_timer.step_back_by'"},
        {"[pm_timer]\nstep_back_by = 5\n", "field 'pm_timer.step_back_at_ns'"},
        {"[pm_timer]\nstep_back_at_ns = 5\nstep_back_by = 0x1000000\n",
         "field 'pm_timer.step_back_by'"},
        {"[[ram_change]]\naddress = 0x1000\nvalue = 1\nat_ns = 5\n",
         "field 'ram_change[0].address'"},
        {"[[ram_change]]\naddress = 0xFEF3FFFE\nvalue = 1\nat_ns = 5\n",
         "field 'ram_change[0].address'"},
        {"[[ram_change]]\nvalue = 1\nat_ns = 5\n", "field 'ram_change[0].address'"},
        {"[[ram_change]]\naddress = 0xFEF30000\nvalue = 1\nat_ns = 5\nafter_accesses = 3\n",
         "field 'ram_change[0].at_ns'"},
        {"[[ram_change]]\naddress = 0xFEF30000\nvalue = 1\n", "field 'ram_change[0].at_ns'"},
        {"[[ram_change]]\naddress = 0xFEF30000\nwidth = 1\nvalue = 0x100\nat_ns = 5\n",
         "field 'ram_change[0].value'"},
        {"[[ram_change]]\naddress = 0xFEF30000\nat_ns = 5\n", "field 'ram_change[0].value'"},
        {"[[ram_change]]\naddress = 0xFEF30000\nvalue = 1\nafter_accesses = 0\n",
         "field 'ram_change[0].after_accesses'"},
        {"[[ram_change]]\nhob = \"DebugUnitHob\"\nfield = \"Nothing\"\nvalue = 1\nat_ns = 5\n",
         "field 'ram_change[0].field'"},
        {"[[ram_change]]\nhob = \"OtherHob\"\nfield = \"Window0Base\"\nvalue = 1\nat_ns = 5\n",
         "field 'ram_change[0].hob'"},
        {"[[ram_change]]\npolicy_block = \"GraphicsConfig\"\nvalue = 1\nat_ns = 5\n",
         "field 'ram_change[0].field'"},
        {"[[ram_change]]\nhob = \"DebugUnitHob\"\nfield = \"Window0Base\"\nvalue = 1\n"
         "between_runs = false\n",
         "field 'ram_change[0].between_runs'"},
    };
    for (auto& c : cases) {
        const std::string err = testsupport::PlatformError(c.text);
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << " gave: " << err;
        EXPECT_NE(err.find(":"), std::string::npos) << c.text; // file and line
    }
}

// A change whose HOB does not exist when it is due changes nothing and says so.
TEST(DeviceFaultScenarioTest, RamChangeWithNothingToLandOnIsAMarkerNotAWrite) {
    TestBoard tb("base = \"default\"\n[[ram_change]]\nhob = \"DebugUnitMemoryHob\"\n"
                 "field = \"Window0Bytes\"\nvalue = 1\nbetween_runs = true\n");
    tb.Boot();
    bool marked = false;
    for (auto& e : tb.platform().trace.entries) {
        marked = marked || (e.kind == AccessKind::Marker &&
                            std::string(e.marker).find("not made: no DebugUnitMemoryHob") !=
                                std::string::npos);
    }
    EXPECT_TRUE(marked);
    EXPECT_EQ(HobField(tb.board, "DebugUnitMemoryHob", "Window0Bytes"), "0x1000000");
}

} // namespace
