// The debug unit's pre-memory step: DebugUnitHob, the ways the step ends, the clock-ratio
// measurement, the entry table, the modes and the two further settings.
#include <algorithm>
#include <cstring>
#include <map>

#include "module/DebugUnit.h"
#include "module/PreMemorySteps.h"
#include "pi/Hob.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/IpcMailboxDevice.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// The sideband window is in place (as the earlier steps leave it); the mailbox answers the
// 0xEB read with all ones; the counters are off unless a test turns them on.
constexpr const char* kBase = R"(
[sideband_bridge]
bar = 0xD0000000
command = 0x6

[[ipc_mailbox.response]]
command = 0xEB
sub_command = 5
output = [0xFF, 0xFF, 0xFF, 0xFF]
)";

// Takes the step past its early ends: the unit is enabled, both windows have a size, and both
// further settings differ from 4, the value at which the step leaves their registers untouched.
// RunningUnitGetsEveryStepInOrder edits this text by searching for "enable_mode = 1", so that
// spelling has to stay.
constexpr const char* kRunningPolicy = R"(
[policy.debug_unit]
enable_mode = 1
table_enable = 1
extra_enable = 1
window0_size_mib = 16
window1_size_mib = 16
mode = 1
reg17080_setting = 3
ipc_eb_setting = 2
)";

constexpr uint32_t kMailbox = 0xFE042000; // the mailbox model's default BAR
// Register 0xE0 of the unit, counted from 0xD3600000, the base that Bases() expects at
// configuration offset 0x10. The literal addresses in the tests depend on that same base.
constexpr uint32_t kE0 = 0xD36000E0;
// The PCI command register (offset 4) of bus 0, device 0, function 2: 0xE0000000 is the
// configuration window, and each function takes 0x1000 bytes of it.
constexpr uint32_t kCommand = 0xE0002004;

// Builds the board description. The unit argument lands inside the [debug_unit] table, so it may
// hold only keys of that table, while policy and extra follow it and open tables of their own.
std::string Toml(const std::string& unit, const std::string& policy = kRunningPolicy,
                 const std::string& extra = "") {
    // The counters are off unless the unit's keys say otherwise; an absent unit takes no keys.
    const bool keep =
        unit.find("counters") != std::string::npos || unit.find("present") != std::string::npos;
    // The order matters because a TOML key belongs to the last table header above it: the unit's
    // keys have to come before the policy text starts a new table.
    return std::string(kBase) + "[debug_unit]\n" + (keep ? "" : "counters = false\n") + unit +
           "\n" + policy + "\n" + extra;
}

// The unit's side of the step: memory and configuration accesses, without the sideband
// bridge's and the mailbox's own configuration space and without the mailbox's status and
// output reads (a command shows as its command-word write, after its input words).
std::vector<Access> UnitAccesses(const sim::Trace& trace) {
    // Filtering keeps the original order, which the tests rely on when they compare whole lists.
    std::vector<Access> out;
    for (const Access& a :
         HardwareAccesses(trace, {sim::AccessKind::MmioRead, sim::AccessKind::MmioWrite})) {
        // Two functions' worth of configuration space, 0x2000 bytes from device 13: 0x68000 is 13
        // * 0x8000. The mailbox is function 1 there, as the lookup in
        // MailboxWordKeepsEveryBitButTheSetting shows.
        if (a.address >= 0xE0068000 && a.address < 0xE006A000) {
            continue;
        }
        // Only reads are dropped here. Mailbox writes stay in the list, so an unexpected command
        // still makes a comparison fail.
        if (a.kind == sim::AccessKind::MmioRead && a.address >= kMailbox &&
            a.address < kMailbox + 0x1000) {
            continue;
        }
        out.push_back(a);
    }
    return out;
}

// Clears the trace first, so the result holds only what ConfigureDebugUnit does and nothing left
// from building the board.
std::vector<Access> RunStep(TestBoard& tb) {
    tb.ClearTrace();
    ConfigureDebugUnit(tb.services());
    return UnitAccesses(tb.platform().trace);
}

// Lets the expected sequences be put together from the pieces below. The left list is taken by
// value, so appending to it never changes the caller's list.
std::vector<Access> operator+(std::vector<Access> a, const std::vector<Access>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The strap and fuse reads that open the step once a HOB and a policy exist. The addresses are the
// sideband base plus port << 16 plus offset: port 0x97, offset 0x9700 gives 0xD0979700. That is
// why the tests set these values under "0x97:0x9700" and "0x84:0x8408".
std::vector<Access> PolicyReads(uint32_t strap = 0, uint32_t fuse = 0) {
    return {R32(0xD0979700, strap), R32(0xD0848408, fuse)};
}
// The single command 0xED, sent without an input word, which closes the step when the policy, the
// fuse check or bit 24 of 0x1C00 rules the unit out. A device or vendor id mismatch ends the step
// without it.
std::vector<Access> MailboxOff() {
    return {W32(kMailbox, 0xED)};
}
// Sets bit 2 of host bridge register 0x54, then reads both ids. The vendor is read first although
// the device is the first parameter, and a wrong vendor does not stop the device read.
std::vector<Access> HostBridgeAndIds(uint16_t device = 0x0DD2, uint16_t vendor = 0x7E57) {
    return {R32(0xE0000054, 0), W32(0xE0000054, 4), R16(0xE0002000, vendor),
            R16(0xE0002002, device)};
}
// The command register is cleared before the bases change and gets memory decoding and bus
// mastering (2 + 4 = 6) only afterwards, so the function never decodes a half-written 64-bit base.
// Each base is written as a low and a high half, at 0x10, 0x18, 0x20 and 0x70.
std::vector<Access> Bases() {
    return {R32(kCommand, 0),
            W32(kCommand, 0),
            W32(0xE0002010, 0xD3600000),
            W32(0xE0002014, 0),
            W32(0xE0002018, 0xD3800000),
            W32(0xE000201C, 0),
            W32(0xE0002020, 0xD3700000),
            W32(0xE0002024, 0),
            W32(0xE0002070, 0xD3400000),
            W32(0xE0002074, 0),
            R32(kCommand, 0),
            W32(kCommand, 6)};
}
// Each of the 32 registers from 0x08 to 0x84 holds the 4-bit entry eight times, so entry 8 gives 8
// * 0x11111111 = 0x88888888. The extra entry in 0x88 is a read followed by a write. The result has
// 34 accesses, with that read at index 32, and callers count on this layout.
std::vector<Access> EntryTable(uint32_t entry, uint32_t extra) {
    std::vector<Access> out;
    for (uint32_t i = 0; i < 32; ++i) {
        out.push_back(W32(0xD3600008 + 4 * i, entry * 0x11111111u));
    }
    return out + std::vector<Access>{R32(0xD3600088, 0), W32(0xD3600088, extra)};
}
// The first pair of writes passes on 0xD3400000, the base that Bases() puts at configuration
// offset 0x70, so the two must change together. The other two registers are read before they are
// written.
std::vector<Access> PortA9() {
    return {W32(0xD0A90200, 0xD3400000), W32(0xD0A90204, 0), R32(0xD0A9021C, 0),
            W32(0xD0A9021C, 3),          R32(0xD0A90238, 0), W32(0xD0A90238, 1)};
}
std::vector<Access> Port88() {
    return {W32(0xD08A0100, 1), W32(0xD08A0104, 0x203), W32(0xD08A0108, 0x204)};
}
// The closing access to the command register, one byte wide. Bases() has already left 6 there, so
// the value does not change, but the read and the write still show in the trace.
std::vector<Access> BusMaster() {
    return {R8(kCommand, 6), W8(kCommand, 6)};
}

// Gives null when the search finds no such HOB, which the tests use to tell whether the step
// created one. The pointer goes into the board's RAM, so it is used only while the board exists.
const uint8_t* DebugUnitHob(TestBoard& tb) {
    const uint32_t at = sim::FindGuidHob(tb.board, sim::guids::DebugUnitHob, 0);
    return at ? tb.platform().RamPointer(at, sim::records::DebugUnitHob.size) : nullptr;
}

// Compares the complete access list, so a missing, additional or misplaced access fails, not just
// a wrong value.
TEST(DebugUnitPreMemoryTest, RunningUnitGetsEveryStepInOrder) {
    // With bit 24 of 0xE0 clear only EnableMode 1 runs the port-0xA9 sequence.
    for (int enableMode : {1, 2}) {
        std::string policy = kRunningPolicy;
        // 15 is the length of "enable_mode = 1"; with another length the replacement would leave
        // stray characters or eat into the next line.
        policy.replace(policy.find("enable_mode = 1"), 15,
                       "enable_mode = " + std::to_string(enableMode));
        TestBoard tb(Toml("", policy));
        // Register 0xE0 can be followed through the list: it is cleared, mode 1 makes it 0x201,
        // window 1 adds 0x400 for 0x601, and each later read returns the last value written. The
        // setting 3 becomes 3 << 27 = 0x18000000, and the mailbox word of all ones with 2 in bits
        // 28:27 becomes 0xF7FFFFFF.
        const std::vector<Access> expected =
            PolicyReads() + HostBridgeAndIds() + Bases() +
            std::vector<Access>{R32(0xD3601C00, 0), R32(kE0, 0), R32(0xD3602004, 0)} +
            EntryTable(8, 8) + std::vector<Access>{R32(kE0, 0)} +
            (enableMode == 1 ? PortA9() : std::vector<Access>{}) +
            std::vector<Access>{R32(kE0, 0), W32(kE0, 0),
                                // mode 1 with window 1
                                R32(0xE0002090, 0), W32(0xE0002090, 1), W32(0xD36000C8, 0),
                                W32(0xD36000DC, 8), W32(0xD36A0100, 0x31),
                                W32(0xD36000C8, 0x100000), R32(kE0, 0), W32(kE0, 0x201),
                                R32(kE0, 0x201), W32(kE0, 0x601)} +
            Port88() +
            std::vector<Access>{R32(kE0, 0x601),
                                // the family-3 host bridge: the setting shifted to bits 28:27
                                R16(0xE0000000, 0x7E57), R16(0xE0000002, 0x0D05),
                                W32(0xFED17080, 0x18000000), W32(0xFED17084, 0x8000000B),
                                W32(kMailbox, 0x50EB), W32(kMailbox + 0x80, 0xF7FFFFFF),
                                W32(kMailbox, 0x460EB)} +
            BusMaster();
        EXPECT_EQ(RunStep(tb), expected) << "enable_mode " << enableMode;
    }
}

TEST(DebugUnitPreMemoryTest, EachEndDoesWhatItsTableRowSays) {
    struct Case {
        const char* what;
        std::string toml;
        std::vector<Access> expected;
        bool hob;
    };
    // The table is enabled here on purpose: EnableMode 0 has to win, so no table write may appear.
    const std::string off = "[policy.debug_unit]\nenable_mode = 0\ntable_enable = 1\n";
    // Three kinds of end are covered. Without a HOB or a policy there is no hardware access at
    // all. From the strap read onwards the HOB already exists and stays, whatever ends the step.
    // An absent function reads as 0xFFFF for both ids and so ends like an id mismatch.
    const Case cases[] = {
        {"no HOB",
         Toml("", kRunningPolicy, "[pei_core]\ncreate_hob_fail_calls = [1]\n"),
         {},
         false},
        {"no policy block", Toml("", "[policy.debug_unit]\npresent = false\n"), {}, false},
        {"no silicon policy", Toml("", "[policy]\nsilicon_ppi = false\n"), {}, false},
        {"EnableMode 0", Toml("", off), PolicyReads() + MailboxOff(), true},
        {"strap set, fuse id 3",
         Toml("", kRunningPolicy,
              "[sideband_bridge.registers]\n\"0x97:0x9700\" = 2\n"
              "\"0x84:0x8408\" = 0x30000\n"),
         PolicyReads(2, 0x30000) + MailboxOff(), true},
        {"device id mismatch", Toml("device_id = 0x1234"), PolicyReads() + HostBridgeAndIds(0x1234),
         true},
        {"vendor id mismatch", Toml("vendor_id = 0x1234"),
         PolicyReads() + HostBridgeAndIds(0x0DD2, 0x1234), true},
        {"no function at 0:0:2", Toml("present = false"),
         PolicyReads() + HostBridgeAndIds(0xFFFF, 0xFFFF), true},
        {"not allowed: 0x1C00 bit 24", Toml("port_control = 0x01000000"),
         PolicyReads() + HostBridgeAndIds() + Bases() +
             std::vector<Access>{R32(0xD3601C00, 0x01000000)} + MailboxOff(),
         true},
    };
    for (const Case& c : cases) {
        TestBoard tb(c.toml);
        EXPECT_EQ(RunStep(tb), c.expected) << c.what;
        EXPECT_EQ(DebugUnitHob(tb) != nullptr, c.hob) << c.what;
    }
}

// The fuse id sits from bit 16 up: 0x20000, 0x40000 and 0x5FFFF carry 2, 4 and 5, and the low bits
// set in the last one do not matter. The value 0x30000, id 3, passes only while strap bit 1 is
// clear, as in 0xFFFFFFFD.
TEST(DebugUnitPreMemoryTest, StrapBit1ClearOrAnAllowedFuseIdRuns) {
    struct Case {
        uint32_t strap, fuse;
    };
    // Only bit 1 of the strap asks for the fuse check: with it clear, every other strap bit set
    // and a fuse id that would not be allowed, the unit still runs.
    const Case cases[] = {{0xFFFFFFFF, 0x20000},
                          {0xFFFFFFFF, 0x40000},
                          {0xFFFFFFFF, 0x5FFFF},
                          {0xFFFFFFFD, 0x30000},
                          {0xFFFFFFFD, 0}};
    for (const Case& c : cases) {
        TestBoard tb(
            Toml("", kRunningPolicy,
                 "[sideband_bridge.registers]\n\"0x97:0x9700\" = " + std::to_string(c.strap) +
                     "\n\"0x84:0x8408\" = " + std::to_string(c.fuse) + "\n"));
        const auto got = RunStep(tb);
        // Two policy reads and four host bridge and id accesses make six. An id mismatch would
        // stop at exactly six, so more than six proves that the step went on.
        ASSERT_GT(got.size(), 6u);
        EXPECT_EQ(std::vector<Access>(got.begin(), got.begin() + 6),
                  PolicyReads(c.strap, c.fuse) + HostBridgeAndIds())
            << std::hex << c.strap << " " << c.fuse;
    }
}

TEST(DebugUnitPreMemoryTest, UnitAlreadyRunningSkipsMeasurementTableAndSettings) {
    // EnableMode 2 would not run the port-0xA9 sequence; bit 24 of 0xE0 runs it anyway.
    TestBoard tb(Toml("reg_e0 = 0x01000000\ncounters = true",
                      "[policy.debug_unit]\nenable_mode = 2\nmode = 0\nreg1c00_field4 = 1\n"
                      "reg17080_setting = 3\nipc_eb_setting = 2\n"));
    // There is no read of 0x2004, no table, no port-0x88 sequence and no write for the two
    // settings, even though the policy asks for 3 and 2. Bit 24 survives each write of 0xE0. The
    // field value 1 gives 1 << 4 = 0x10 in 0x1C00, and bit 0 is added only by a second write after
    // a read back.
    const std::vector<Access> expected =
        PolicyReads() + HostBridgeAndIds() + Bases() +
        std::vector<Access>{R32(0xD3601C00, 0), R32(kE0, 0x01000000), R32(kE0, 0x01000000)} +
        PortA9() +
        std::vector<Access>{R32(kE0, 0x01000000), W32(kE0, 0x01000000),
                            // the port register and bit 2 of 0xE0
                            W32(0xD3601C00, 0x10), R32(0xD3601C00, 0x10), W32(0xD3601C00, 0x11),
                            R32(kE0, 0x01000000), W32(kE0, 0x01000004), R32(kE0, 0x01000004)} +
        BusMaster();
    EXPECT_EQ(RunStep(tb), expected);
}

// The values differ from field to field, and from byte to byte in the two sizes, so a swapped or
// shortened copy shows. EnableMode 0 also proves that the copy is complete when the step ends
// early. The fill 0xAB marks bytes that nobody wrote.
TEST(DebugUnitPreMemoryTest, HobCarriesEveryPolicyFieldAndZeroBases) {
    TestBoard tb(Toml("", R"(
[policy.debug_unit]
enable_mode = 0
forwarded_flag = 0x11
table_enable = 0x12
second_copy_enable = 0x13
window0_size_mib = 0x14151617
window1_size_mib = 0x18191A1B
mode = 0x1C
window0_option = 0x1D
window1_option = 0x1E
reg1c00_field4 = 0x1F
reg1c00_field20 = 0x20
reg1c00_field16 = 0x21
reg17080_setting = 0x22
ipc_eb_setting = 0x23
extra_enable = 0x24
)",
                      "[pei_core]\nnew_hob_fill = 0xAB\n"));
    RunStep(tb);
    const uint8_t* h = DebugUnitHob(tb);
    ASSERT_NE(h, nullptr);
    const sim::RecordView header(sim::records::HobHeader, h, sim::records::HobHeader.size);
    EXPECT_EQ(header.Get("HobType"), EFI_HOB_TYPE_GUID_EXTENSION);
    const uint32_t length = uint32_t(header.Get("HobLength"));
    // The recorded length may be larger than the record, since HOB lengths are rounded up to a
    // multiple of 8.
    ASSERT_GE(length, sim::records::DebugUnitHob.size);
    const sim::RecordView hob(sim::records::DebugUnitHob, h, length);
    // The bases are zero until the window module fills them in.
    EXPECT_EQ(hob.Get("Window0Base"), 0u);
    EXPECT_EQ(hob.Get("Window1Base"), 0u);
    // Every policy field is copied with its own width.
    const std::map<std::string, uint64_t> policy = {{"EnableMode", 0},
                                                    {"ForwardedFlag", 0x11},
                                                    {"TableEnable", 0x12},
                                                    {"SecondCopyEnable", 0x13},
                                                    {"Window0SizeMiB", 0x14151617},
                                                    {"Window1SizeMiB", 0x18191A1B},
                                                    {"Mode", 0x1C},
                                                    {"Window0Option", 0x1D},
                                                    {"Window1Option", 0x1E},
                                                    {"Reg1C00Field4", 0x1F},
                                                    {"Reg1C00Field20", 0x20},
                                                    {"Reg1C00Field16", 0x21},
                                                    {"Reg17080Setting", 0x22},
                                                    {"IpcEbSetting", 0x23},
                                                    {"ExtraEnable", 0x24}};
    std::vector<bool> written(sim::records::DebugUnitHob.size, false);
    for (const sim::RecordField& f : sim::records::DebugUnitHob.fields) {
        for (uint32_t i = f.offset; i < f.End(); ++i) {
            // Marked before the base fields are skipped below: they have no policy counterpart,
            // but the step does write them, as zero, so they must not be expected to hold the
            // fill.
            written[i] = true;
        }
        if (std::string(f.name).find("Base") != std::string::npos) {
            continue;
        }
        EXPECT_EQ(f.width, sim::records::DebugUnitConfig.Field(f.name).width) << f.name;
        // The map lookup throws for an unknown name, so a field added to the HOB record has to be
        // added to the map as well.
        EXPECT_EQ(hob.Get(f.name), policy.at(f.name)) << f.name;
    }
    // Nothing else of the HOB's body is written: the core's fill stays.
    for (uint32_t i = sim::records::GuidHob.size; i < sim::records::DebugUnitHob.size; ++i) {
        if (!written[i]) {
            EXPECT_EQ(h[i], 0xAB) << "byte " << i;
        }
    }
}

// The measurement's accesses from the first snapshot on, and the value written to 0xCC.
struct Measurement {
    std::vector<Access> accesses;
    // Tells a ratio of zero that was written apart from no write at all; in both cases ratio is 0.
    bool wroteRatio;
    uint32_t ratio;
};

// Builds the description without Toml(), which would add "counters = false": the keys used here,
// such as counter_a_hz, do not contain the word it looks for.
Measurement Measure(const std::string& counters) {
    TestBoard tb(std::string(kBase) + "[debug_unit]\n" + counters + "\n" + kRunningPolicy);
    const auto all = RunStep(tb);
    Measurement m{};
    auto first = std::find(all.begin(), all.end(), R32(0xD3602000, 0));
    EXPECT_NE(first, all.end());
    // Leaves with an empty list, so the callers' size check fails instead of the code below
    // reading past the end.
    if (first == all.end()) {
        return m;
    }
    // Two snapshots of six accesses each. At least 12 accesses must follow the first one found.
    m.accesses.assign(first, first + 12);
    const auto cc = std::find_if(all.begin(), all.end(), [](const Access& a) {
        return a.kind == sim::AccessKind::MmioWrite && a.address == 0xD36000CC;
    });
    m.wroteRatio = cc != all.end();
    m.ratio = m.wroteRatio ? uint32_t(cc->value) : 0;
    return m;
}

// The high half comes first, in the order in which the step reads the registers. The shift needs
// Access::value to be wider than 32 bits.
uint64_t Counter(const Access& high, const Access& low) {
    return (high.value << 32) | low.value;
}

TEST(DebugUnitPreMemoryTest, ClockRatioFromTwoSnapshotsOfBothCounters) {
    const std::string rates = "counter_a_hz = 19200000\ncounter_b_hz = 1600000000\n";
    // Virtual time is the same in every run: a first run tells where counter A stands at the
    // first snapshot, so that the second can start it just below a carry into its high half.
    const Measurement probe = Measure(rates);
    ASSERT_EQ(probe.accesses.size(), 12u);
    const uint64_t atFirst = Counter(probe.accesses[2], probe.accesses[3]);
    // The start value makes counter A read 0xFFFFFFFF at the first snapshot, because start +
    // atFirst = 0xFFFFFFFF. By the second snapshot it has carried, and a difference taken from the
    // low halves alone would be wrong.
    const Measurement m =
        Measure(rates + "counter_a_start = " + std::to_string(0xFFFFFFFFull - atFirst) +
                "\ncounter_b_start = 0x123456789");
    ASSERT_EQ(m.accesses.size(), 12u);
    const auto& a = m.accesses;
    // Each snapshot reads 0x2000, writes it, then reads counter A and counter B, in each case the
    // high half before the low one.
    const uint32_t order[] = {0xD3602000, 0xD3602000, 0xD360200C, 0xD3602008,
                              0xD3602014, 0xD3602010, 0xD3602000, 0xD3602000,
                              0xD360200C, 0xD3602008, 0xD3602014, 0xD3602010};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(a[i].address, order[i]) << i;
    }
    EXPECT_EQ(a[1], W32(0xD3602000, 4));
    EXPECT_EQ(a[7], W32(0xD3602000, 4));
    const uint64_t a1 = Counter(a[2], a[3]), b1 = Counter(a[4], a[5]);
    const uint64_t a2 = Counter(a[8], a[9]), b2 = Counter(a[10], a[11]);
    EXPECT_EQ(a1, 0xFFFFFFFFull);
    EXPECT_EQ(a2 >> 32, 1u);
    ASSERT_GT(a2, a1);
    // The division comes before the multiplication, so the fraction is lost. An exact 83.3 would
    // give 83 * 19200000 = 1593600000. The result fits 32 bits for quotients up to 223, well above
    // the bound of 110.
    const uint64_t q = (b2 - b1) / (a2 - a1);
    // About 1.6 GHz / 19.2 MHz, coarse because the interval is a few register reads.
    EXPECT_GT(q, 60u);
    EXPECT_LT(q, 110u);
    ASSERT_TRUE(m.wroteRatio);
    EXPECT_EQ(m.ratio, uint32_t(q) * 19200000u);
}

// A stopped counter A gives a difference of zero, and the step then writes no ratio instead of
// dividing by it. When B is the slower counter the quotient rounds down to 0, and that zero is
// written.
TEST(DebugUnitPreMemoryTest, ClockRatioEdgeCases) {
    const Measurement stopped = Measure("counter_a_hz = 0\ncounter_b_hz = 1600000000");
    EXPECT_FALSE(stopped.wroteRatio);
    const Measurement slower = Measure("counter_a_hz = 1600000000\ncounter_b_hz = 19200000");
    ASSERT_TRUE(slower.wroteRatio);
    EXPECT_EQ(slower.ratio, 0u);
}

TEST(DebugUnitPreMemoryTest, NoCountersNoMeasurementButTheTableIsWritten) {
    TestBoard tb(Toml(""));
    const auto all = RunStep(tb);
    // 0x2004 lies inside the counter range but is left out of the count, because the step reads it
    // before the table whether or not the counters work.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const Access& a) {
                                return (a.address >= 0xD3602000 && a.address < 0xD3602018 &&
                                        a.address != 0xD3602004) ||
                                       a.address == 0xD36000CC;
                            }),
              0);
    // 0x84 is the last of the 32 entries, so finding it shows that the table was written to its
    // end.
    EXPECT_NE(std::find(all.begin(), all.end(), W32(0xD3600084, 0x88888888)), all.end());
}

TEST(DebugUnitPreMemoryTest, EntryTableExtraEntryAndPort88FollowTheEnables) {
    struct Case {
        int table, extra, mode;
        uint32_t entry, extraEntry;
        bool port88;
    };
    // An entry is nonzero only when its enable is exactly 1: 8 in modes 1, 2 and 3, 0xA in modes 0
    // and 4. The port-0x88 sequence is less strict and runs when either enable is nonzero, so a 2
    // writes zero entries and still starts it.
    const Case cases[] = {
        {1, 0, 1, 8, 0, true}, {1, 1, 0, 0xA, 0xA, true}, {1, 1, 4, 0xA, 0xA, true},
        {1, 1, 3, 8, 8, true}, {2, 0, 1, 0, 0, true},     {0, 1, 2, 0, 8, true},
        {0, 2, 1, 0, 0, true}, {0, 0, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Register 0x88 starts with a 5 in its lowest digit to show that only this digit is
        // replaced: with the extra entry 8, 0x12345675 becomes 0x12345678.
        TestBoard tb(Toml("registers = { \"0x88\" = 0x12345675 }",
                          "[policy.debug_unit]\nenable_mode = 2\nreg17080_setting = 4\n"
                          "ipc_eb_setting = 4\ntable_enable = " +
                              std::to_string(c.table) +
                              "\nextra_enable = " + std::to_string(c.extra) +
                              "\nmode = " + std::to_string(c.mode) + "\n"));
        const auto all = RunStep(tb);
        const auto first = std::find(all.begin(), all.end(), R32(0xD3602004, 0));
        ASSERT_NE(first, all.end());
        // Takes the 34 accesses that EntryTable() describes, right after the read of 0x2004.
        std::vector<Access> table(first + 1, first + 35);
        std::vector<Access> expected = EntryTable(c.entry, 0x12345670 | c.extraEntry);
        // EntryTable() assumes that 0x88 reads as zero, so the read is replaced with this board's
        // starting value.
        expected[32] = R32(0xD3600088, 0x12345675);
        EXPECT_EQ(table, expected) << c.table << c.extra << c.mode;
        const std::vector<Access> port88 = Port88();
        const bool ran =
            std::search(all.begin(), all.end(), port88.begin(), port88.end()) != all.end();
        EXPECT_EQ(ran, c.port88) << c.table << c.extra << c.mode;
    }
}

// The accesses of the mode, between the clearing of 0xE0's mode bits and the 0xE0 read that
// precedes the further settings (none enabled, no port-0x88 sequence).
std::vector<Access> ModeAccesses(const std::string& policy, const std::string& unit = "") {
    TestBoard tb(Toml("window_registers = { \"0x1000\" = 5, \"0x1018\" = 0x11, \"0x1030\" = "
                      "0x22 }\n" +
                          unit,
                      "[policy.debug_unit]\nenable_mode = 2\nreg17080_setting = 4\n"
                      "ipc_eb_setting = 4\n" +
                          policy));
    const auto all = RunStep(tb);
    const auto cleared = std::find(all.begin(), all.end(), W32(kE0, 0));
    EXPECT_NE(cleared, all.end());
    // Four accesses are the least for which the range below is valid: the clearing write itself
    // and the three at the end that are cut off, namely the 0xE0 read and the two of BusMaster().
    if (cleared == all.end() || all.end() - cleared < 4) {
        return {};
    }
    return std::vector<Access>(cleared + 1, all.end() - 3);
}

TEST(DebugUnitPreMemoryTest, ModesWriteTheirSequences) {
    // With window 1 at size zero the sequence stops at 0x201; the further write of 0x601 seen in
    // the full run is missing.
    EXPECT_EQ(ModeAccesses("mode = 1\nwindow1_size_mib = 0\n"),
              (std::vector<Access>{R32(0xE0002090, 0), W32(0xE0002090, 1), W32(0xD36000C8, 0),
                                   W32(0xD36000DC, 8), W32(0xD36A0100, 0x31),
                                   W32(0xD36000C8, 0x100000), R32(kE0, 0), W32(kE0, 0x201)}));
    // Each window's control word is written whole, then its low byte is read and written back with
    // bit 0 set, 0x20 to 0x21. The words 0x320 and 0x322 differ in bit 1, and window1_option is
    // the only option this policy sets.
    const std::vector<Access> windows = {R32(0xD36A1018, 0x11),  W32(0xD36A1018, 0x11),
                                         R32(0xD36A1030, 0x22),  W32(0xD36A1030, 0x22),
                                         W32(0xD36A0100, 0x320), R8(0xD36A0100, 0x20),
                                         W8(0xD36A0100, 0x21),   W32(0xD36A0200, 0x322),
                                         R8(0xD36A0200, 0x22),   W8(0xD36A0200, 0x23)};
    // Modes 2 and 3 both set bit 28 of 0x1000. Mode 2 also clears bit 0, so 5 becomes 0x10000004,
    // and it repeats the command register access first; mode 3 leaves bit 0 set.
    const std::vector<Access> mode2 = {R8(kCommand, 6), W8(kCommand, 6), R32(0xD36A1000, 5),
                                       W32(0xD36A1000, 0x10000004)};
    EXPECT_EQ(ModeAccesses("mode = 2\nwindow1_option = 1\n"), windows + mode2);
    const std::vector<Access> mode3 = {R32(0xD36A1000, 5), W32(0xD36A1000, 0x10000005)};
    EXPECT_EQ(ModeAccesses("mode = 3\nwindow1_option = 1\n"), windows + mode3);
    // Any other mode programs the port register with the field bytes unmasked.
    for (int mode : {0, 4, 255}) {
        // 0xFF << 4 is 0xFF0, 5 << 16 is 0x50000 and 0xF << 20 is 0xF00000, together 0xF50FF0. The
        // 0xFF reaches past four bits, which a masked field would not.
        EXPECT_EQ(ModeAccesses("mode = " + std::to_string(mode) +
                               "\nreg1c00_field4 = 0xFF\nreg1c00_field16 = 5\nreg1c00_field20 = "
                               "0xF\n"),
                  (std::vector<Access>{W32(0xD3601C00, 0xF50FF0), R32(0xD3601C00, 0xF50FF0),
                                       W32(0xD3601C00, 0xF50FF1), R32(kE0, 0), W32(kE0, 4)}))
            << mode;
    }
}

TEST(DebugUnitPreMemoryTest, Reg17080ValueDependsOnFamilyAndStepping) {
    struct Case {
        const char* what;
        uint32_t device;
        uint32_t revision;
        uint32_t setting;
        uint32_t value;
    };
    // Family 1 and an unknown SoC take the setting as it is; the other rows shift it left by 27.
    // It is not masked before the shift: 0x10 << 27 gives 0x80000000.
    const Case cases[] = {
        {"family 1", 0x0B10, 0, 3, 3},
        {"family 3", 0x0D05, 3, 3, 0x18000000},
        {"family 3 block", 0x0D7F, 3, 1, 0x08000000},
        {"family 3, setting above 3", 0x0D05, 3, 0x10, 0x80000000},
        {"family 0, stepping 0x10", 0x0A10, 0x06, 2, 0x10000000},
        {"family 0, unknown stepping", 0x0A10, 0x09, 2, 0x10000000},
        {"family 2, stepping 0x50", 0x0C10, 0x0A, 1, 0x08000000},
        {"unknown SoC", 0x1234, 0, 3, 3},
    };
    for (const Case& c : cases) {
        TestBoard tb(Toml("",
                          "[policy.debug_unit]\nenable_mode = 2\nipc_eb_setting = 4\n"
                          "reg17080_setting = " +
                              std::to_string(c.setting) + "\n",
                          "[soc]\ndevice_id = " + std::to_string(c.device) +
                              "\nrevision_id = " + std::to_string(c.revision) + "\n"));
        const auto all = RunStep(tb);
        const auto data = std::find_if(all.begin(), all.end(), [](const Access& a) {
            return a.kind == sim::AccessKind::MmioWrite && a.address == 0xFED17080;
        });
        ASSERT_NE(data, all.end()) << c.what;
        EXPECT_EQ(data->value, c.value) << c.what;
        // The command word has to follow the data word directly. The check against the end comes
        // first because the next line reads that element.
        ASSERT_NE(data + 1, all.end());
        EXPECT_EQ(*(data + 1), W32(0xFED17084, 0x8000000B)) << c.what;
    }
}

TEST(DebugUnitPreMemoryTest, MailboxWordKeepsEveryBitButTheSetting) {
    struct Case {
        uint32_t setting;
        // Only the low two bits of the setting count, placed in bits 28:27 of the word read: 0x1F
        // acts as 3 and 0x10 as 0, which gives 0xE7FFFFFF. After a failed read the word starts
        // from zero, so 2 gives 0x10000000.
        uint32_t sent;
        bool readFails = false;
    };
    // A failed read leaves the word as it was set, zero, and the write is sent all the same.
    const Case cases[] = {{2, 0xF7FFFFFF},    {0, 0xE7FFFFFF},    {3, 0xFFFFFFFF},
                          {0x1F, 0xFFFFFFFF}, {0x10, 0xE7FFFFFF}, {2, 0x10000000, true}};
    // The base platform's response to 0xEB/5, made to fail (a second response is refused).
    const std::string answer = "sub_command = 5\noutput = [0xFF, 0xFF, 0xFF, 0xFF]\n";
    for (const Case& c : cases) {
        std::string text = Toml("", "[policy.debug_unit]\nenable_mode = 2\nreg17080_setting = 4\n"
                                    "ipc_eb_setting = " +
                                        std::to_string(c.setting) + "\n");
        if (c.readFails) {
            // The text must match the response in kBase exactly. Inserting right after it keeps
            // the error key in the same response table, and the assertion below catches a base
            // text that has changed.
            const size_t at = text.find(answer);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + answer.size(), "error = true\n");
        }
        TestBoard tb(text);
        RunStep(tb);
        auto* mailbox = dynamic_cast<sim::IpcMailboxDevice*>(tb.platform().FindPci(0, 13, 1));
        ASSERT_NE(mailbox, nullptr);
        // One read and one write, also when the read fails. The count shows as well that command
        // 0xED is not sent on a run that goes through.
        ASSERT_EQ(mailbox->received.size(), 2u) << c.setting;
        EXPECT_EQ(mailbox->received[0].error, c.readFails);
        EXPECT_EQ(mailbox->received[0].commandWord, 0x50EBu);
        EXPECT_EQ(mailbox->received[1].commandWord, 0x460EBu);
        uint32_t sent = 0;
        ASSERT_EQ(mailbox->received[1].input.size(), 4u);
        std::memcpy(&sent, mailbox->received[1].input.data(), 4);
        EXPECT_EQ(sent, c.sent) << c.setting;
    }
}

// 4 is a value of its own and not just "above 3": 0x10 and 0x1F are still applied in the tests
// before this one.
TEST(DebugUnitPreMemoryTest, Setting4LeavesFixedRegistersAndMailboxAlone) {
    TestBoard tb(Toml("", "[policy.debug_unit]\nenable_mode = 2\nreg17080_setting = 4\n"
                          "ipc_eb_setting = 4\n"));
    const auto all = RunStep(tb);
    for (const Access& a : all) {
        EXPECT_FALSE(a.address == 0xFED17080 || a.address == 0xFED17084) << a;
        EXPECT_FALSE(a.address >= kMailbox && a.address < kMailbox + 0x1000) << a;
    }
    // The last access of a complete run. Without this check, a step that ended early would pass
    // the loop above too.
    EXPECT_EQ(all.end()[-1], W8(kCommand, 6));
}

// Any EnableMode other than 0 and 1 is "on" exactly as 2 is.
TEST(DebugUnitPreMemoryTest, EnableModeAboveOneBehavesAsTwo) {
    std::vector<Access> reference;
    for (const char* mode : {"2", "3", "255"}) {
        TestBoard tb(Toml("", std::string("[policy.debug_unit]\nenable_mode = ") + mode +
                                  "\nreg17080_setting = 4\n"));
        const auto all = RunStep(tb);
        // Holds on the first pass only, which makes the run with EnableMode 2 the reference for
        // the others.
        if (reference.empty()) {
            reference = all;
        } else {
            EXPECT_EQ(all, reference) << "enable_mode " << mode;
        }
    }
    // Guards against a comparison of empty lists, which would succeed without proving anything.
    EXPECT_FALSE(reference.empty());
}

} // namespace
