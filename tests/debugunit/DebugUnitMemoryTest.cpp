// The debug unit's memory notification: the HOB walk, the checks before the MTRR change, the
// window registers, the save into ACPI NVS pages and DebugUnitMemoryHob.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "module/DebugUnit.h"
#include "module/PreMemorySteps.h"
#include "pi/Hob.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// RAM below 2 GiB is write-back, everything else uncacheable; the unit's register space is
// decoded (the pre-memory run programmed it); 0:13:2 allows the second copy.
constexpr const char* kPlatform = R"(
[cpu.mtrr]
default_type = "UC"
[[cpu.mtrr.slot]]
base = 0
size = 0x80000000
type = "WB"

[debug_unit]
reg_e0 = 0x205
reg_110 = 0x1234
copy_length = 0x201
[debug_unit.pci]
registers = { "0x10" = 0xD3600000, "0x04" = 0x6 }

[[pci.function]]
bdf = "0:13:2"
registers = { "0x30" = 1 }
)";

// The windows lie next to each other: 0x7C000000 plus 16 MiB is 0x7D000000. Both are below 2 GiB,
// in the write-back range of kPlatform, so a change to uncacheable can be seen in the effective
// type.
constexpr uint32_t kWindow0 = 0x7C000000;
constexpr uint32_t kWindow1 = 0x7D000000;
// The unit's register base 0xD3600000 plus 0x80000; the save copies from here into the allocated
// page.
constexpr uint32_t kBuffer = 0xD3680000;
constexpr uint32_t kFirstPage = 0x7E000000; // permanent memory starts here
// The memory type encodings that the MTRRs use.
constexpr int kUC = 0, kWB = 6;

// The window registers as the notification writes them: both windows of 16 MiB, or window 0
// empty and window 1 of 4 MiB.
const std::vector<Access> kBothWindowsOf16MiB = {W32(0xD36A0108, 0x7C000), W32(0xD36A010C, 0x1000),
                                                 W32(0xD36A0208, 0x7D000), W32(0xD36A020C, 0x1000)};
// Base and size are counted in 4 KiB pages: 0x7D000000 >> 12 is 0x7D000, and 4 MiB is 0x400 pages.
// An empty window 0 gets no writes at this stage.
const std::vector<Access> kOnlyWindow1Of4MiB = {W32(0xD36A0208, 0x7D000), W32(0xD36A020C, 0x400)};

// The DebugUnitHob a test puts into the list: field values by name (the fields the notification
// reads, with those of a unit in mode 1 with both 16 MiB windows placed), its length and name.
struct HobFields {
    std::map<std::string, uint64_t> values = {{"Window0Base", kWindow0}, {"Window1Base", kWindow1},
                                              {"Window0SizeMiB", 16},    {"Window1SizeMiB", 16},
                                              {"EnableMode", 1},         {"TableEnable", 0},
                                              {"SecondCopyEnable", 0},   {"Mode", 1},
                                              {"Window0Option", 0},      {"ExtraEnable", 1}};
    // Long enough for all the fields above. A test that shortens it cuts off the last fields, as
    // 0x50 does with ExtraEnable.
    uint16_t length = 0x54;
    EFI_GUID name = sim::guids::DebugUnitHob;
    // at() throws for a name that is not in the map, so a misspelt field stops the test instead of
    // adding an entry that AddHob would then try to set.
    uint64_t& operator[](const std::string& field) { return values.at(field); }
};

// HOBs join the list in the order of the calls, and the notification walks them in that order, so
// tests with several HOBs depend on it. The returned pointer is to the HOB's header, not to its
// data.
uint8_t* AddHob(TestBoard& tb, const HobFields& f) {
    uint64_t at = 0;
    EXPECT_EQ(tb.core().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, f.length, &at), EFI_SUCCESS);
    uint8_t* h = tb.platform().RamPointer(at, f.length);
    sim::RecordView(sim::records::GuidHob, h, f.length).SetGuid("Name", f.name);
    // Only the fields that fit: a short HOB is followed directly by the next one.
    sim::RecordView hob(sim::records::DebugUnitHob, h, f.length);
    for (auto& [field, value] : f.values) {
        if (hob.Holds(field)) {
            hob.Set(field, value);
        }
    }
    return h;
}

// Accesses are split by kind, each list in trace order. The order between an MMIO access and an
// MSR write can't be read from here.
struct NotifyRun {
    EFI_STATUS status;
    std::vector<Access> mmio;
    std::vector<Access> msrWrites;
    std::vector<Access> cpuidAndMsrReads; // how the MTRR check shows
};

// Memory is installed and the trace starts empty, as when the PEI core calls the notification.
NotifyRun Notify(TestBoard& tb) {
    // HOBs that the notification should see must be in the list before this helper runs. Clearing
    // the trace after the installation keeps that step's accesses out of the expected sequences.
    tb.core().InstallPermanentMemory();
    tb.ClearTrace();
    NotifyRun r;
    // All three arguments are null, so the notification has to reach the HOB list and the page
    // allocation without using its parameters.
    r.status = DebugUnitMemoryNotify(nullptr, nullptr, nullptr);
    r.mmio = HardwareAccesses(tb.platform().trace,
                              {sim::AccessKind::MmioRead, sim::AccessKind::MmioWrite});
    r.msrWrites = HardwareAccesses(tb.platform().trace, {sim::AccessKind::MsrWrite});
    r.cpuidAndMsrReads =
        HardwareAccesses(tb.platform().trace, {sim::AccessKind::Cpuid, sim::AccessKind::MsrRead});
    return r;
}

// Returns every match and not just the first, so that callers can tell a missing record from a
// duplicate one.
std::vector<sim::HobView> MemoryHobs(TestBoard& tb) {
    std::vector<sim::HobView> out;
    for (auto& h : sim::ReadHobList(tb.board)) {
        if (h.name == "DebugUnitMemoryHob") {
            out.push_back(h);
        }
    }
    return out;
}

// The one DebugUnitMemoryHob, whole.
std::vector<uint8_t> Record(TestBoard& tb) {
    auto hobs = MemoryHobs(tb);
    EXPECT_EQ(hobs.size(), 1u);
    // EXPECT_EQ does not leave the function, so this test keeps hobs[0] from being read when there
    // is none. Callers that need the record assert its size, 0x60, before they read fields.
    if (hobs.size() != 1) {
        return {};
    }
    EXPECT_EQ(hobs[0].length, sim::records::DebugUnitMemoryHob.size);
    const uint8_t* h = tb.platform().RamPointer(hobs[0].address, hobs[0].length);
    return std::vector<uint8_t>(h, h + hobs[0].length);
}
// Its 72-byte record, after the GUID HOB header.
std::vector<uint8_t> RecordData(TestBoard& tb) {
    // 0x60 bytes less the 24-byte GUID HOB header leave the 72 bytes of data. An empty result is
    // passed on, because adding the header size to its begin() would run past the end.
    const auto hob = Record(tb);
    return hob.empty() ? hob
                       : std::vector<uint8_t>(hob.begin() + sim::records::GuidHob.size, hob.end());
}

uint64_t Field(const std::vector<uint8_t>& hob, const char* name) {
    return sim::RecordView(sim::records::DebugUnitMemoryHob, hob.data(), uint32_t(hob.size()))
        .Get(name);
}

// The record's bytes that no field names (they stay zero).
std::vector<uint8_t> UnnamedBytes(const std::vector<uint8_t>& hob) {
    // Marks each byte covered by a field in the layout and then collects the rest. The second loop
    // starts after the GUID HOB header, so header bytes are never reported as unnamed.
    std::vector<bool> named(hob.size(), false);
    for (const sim::RecordField& f : sim::records::DebugUnitMemoryHob.fields) {
        for (uint32_t i = f.offset; i < f.End() && i < hob.size(); ++i) {
            named[i] = true;
        }
    }
    std::vector<uint8_t> out;
    for (size_t i = sim::records::GuidHob.size; i < hob.size(); ++i) {
        if (!named[i]) {
            out.push_back(hob[i]);
        }
    }
    return out;
}

const uint8_t* Buffer(TestBoard& tb) {
    return tb.platform().DeviceBufferPointer(kBuffer);
}
const uint8_t* Page(TestBoard& tb, uint64_t at) {
    return tb.platform().RamPointer(at, 0x1000);
}

// Each row breaks one condition and leaves the others valid, so the refusal can only come from
// that one. Besides the status, the test looks for MMIO, MSR writes, a record HOB and allocated
// pages, none of which may appear.
TEST(DebugUnitMemoryTest, EveryFailedCheckReturnsNotFoundAndTouchesNothing) {
    struct Case {
        const char* what;
        std::string extraToml;
        bool addHob;
        HobFields fields;
        bool mtrrChecked = false; // the checks before the MTRR one all passed
        // Empty means that no status is forced on GetHobList, which is the case for all rows but
        // the last two.
        std::optional<EFI_STATUS> hobListStatus = {};
        bool nullHobList = false;
    };
    // Window 1 keeps 8 MiB so that the sum of the sizes is not 0. The zero base is then the only
    // ground for refusal, and it counts even though window 0 itself is empty.
    HobFields noBase0;
    noBase0["Window0Base"] = 0;
    noBase0["Window0SizeMiB"] = 0;
    noBase0["Window1SizeMiB"] = 8;
    HobFields noSizes;
    noSizes["Window0SizeMiB"] = noSizes["Window1SizeMiB"] = 0;
    HobFields off;
    off["EnableMode"] = 0;
    HobFields mode3;
    mode3["EnableMode"] = 3;
    HobFields misaligned; // the MTRR call refuses a base that is not a multiple of 4 KiB
    // Half a page off. The HOB's own checks let this base through, which is why its row expects
    // the MTRR check to have run.
    misaligned["Window0Base"] = kWindow0 + 0x800;
    HobFields tooShort; // everything but ExtraEnable fits
    // AddHob leaves out the field that does not fit, so the HOB has the right name and good values
    // but ends before ExtraEnable.
    tooShort.length = 0x50;
    const Case cases[] = {
        {"no DebugUnitHob", "", false, {}},
        {"Window0Base 0", "", true, noBase0},
        {"both sizes 0", "", true, noSizes},
        {"EnableMode 0", "", true, off},
        {"EnableMode 3", "", true, mode3},
        {"no MTRRs", "[cpu]\nhas_mtrr = false\n", true, {}, true},
        {"MTRR call fails", "", true, misaligned, true},
        {"matching HOB too short for its fields", "", true, tooShort},
        // A list handed over with an error status is not walked.
        {"GetHobList fails", "", true, {}, false, EFI_DEVICE_ERROR},
        {"GetHobList gives no list", "", true, {}, false, EFI_SUCCESS, true},
    };
    for (const Case& c : cases) {
        std::string toml = kPlatform;
        if (!c.extraToml.empty()) {
            // The extra text goes in front, so the [cpu] table is opened before the [cpu.mtrr]
            // table of kPlatform.
            toml = c.extraToml + toml;
        }
        TestBoard tb(toml);
        if (c.addHob) {
            AddHob(tb, c.fields);
        }
        // The fault is set after AddHob, so the list does hold a good HOB. In the last two rows
        // only the way GetHobList answers can cause the refusal.
        tb.core().faults.getHobListStatus = c.hobListStatus;
        tb.core().faults.getHobListNull = c.nullHobList;
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_NOT_FOUND) << c.what;
        EXPECT_TRUE(r.mmio.empty()) << c.what;
        EXPECT_TRUE(r.msrWrites.empty()) << c.what;
        // The MTRR check comes last, after the HOB's own fields have passed.
        EXPECT_EQ(r.cpuidAndMsrReads.empty(), !c.mtrrChecked) << c.what;
        EXPECT_TRUE(MemoryHobs(tb).empty()) << c.what;
        EXPECT_TRUE(tb.core().allocations().empty()) << c.what;
    }
}

// The second HOB would pass every check. EFI_NOT_FOUND therefore shows that the search ends at the
// first name match, even when that HOB is switched off.
TEST(DebugUnitMemoryTest, OnlyTheFirstMatchingHobIsUsed) {
    TestBoard tb(kPlatform);
    HobFields off;
    off["EnableMode"] = 0;
    AddHob(tb, off);
    AddHob(tb, {});
    EXPECT_EQ(Notify(tb).status, EFI_NOT_FOUND);
}

TEST(DebugUnitMemoryTest, HobWalkStopsAtAHobShorterThanItsHeader) {
    TestBoard tb(kPlatform);
    uint64_t at = 0;
    // 0x10 bytes are the 8-byte header and 8 more. The next HOB, the DebugUnitHob, starts right
    // behind them.
    ASSERT_EQ(tb.core().CreateHob(0x7, 0x10, &at), EFI_SUCCESS);
    AddHob(tb, {});
    // The HOB's reserved word looks like a header that leads to the DebugUnitHob: a walk that
    // took a length of 4 would read it as one and go on from there.
    const uint32_t headerSize = sim::records::HobHeader.size;
    sim::RecordView header(sim::records::HobHeader, tb.platform().RamPointer(at, headerSize),
                           headerSize);
    // Reserved is at offset 4. A step of 4 would land on it and read type 1 and length 0xC, and 4
    // + 0xC = 0x10 is exactly where the DebugUnitHob starts.
    header.Set("Reserved", 0x000C0001); // type 1, length 0xC
    // A length of 0 would hold the walk in place for ever.
    for (uint16_t length : {0, 4}) {
        header.Set("HobLength", length);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_NOT_FOUND) << length;
        EXPECT_TRUE(r.msrWrites.empty()) << length;
    }
}

TEST(DebugUnitMemoryTest, HobsOfOtherTypesAndGuidsAreSteppedOverByTheirLength) {
    TestBoard tb(kPlatform);
    uint64_t at = 0;
    ASSERT_EQ(tb.core().CreateHob(0x7, 0x30, &at), EFI_SUCCESS);
    HobFields other;
    // This HOB has the right type and good field values and differs only in its name, so a walk
    // that checked the type alone would stop here.
    other.name = sim::guids::DebugUnitMemoryHob;
    AddHob(tb, other);
    // A GUID HOB of 22 bytes, too short to hold a name, holding the first 14 bytes of the
    // DebugUnitHob name; the HOB after it has a type of 0xE300, the name's last two bytes. A
    // walk that read a name from the short HOB would find the DebugUnitHob's there.
    uint64_t shortAt = 0;
    // The 0x20 bytes are split by hand into a HOB of 22 bytes and a filler of 10. Since 22 + 10 =
    // 32, a walk by length still arrives at the DebugUnitHob added next.
    ASSERT_EQ(tb.core().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &shortAt), EFI_SUCCESS);
    uint8_t* shortHob = tb.platform().RamPointer(shortAt, 0x20);
    const uint32_t headerSize = sim::records::HobHeader.size;
    sim::RecordView(sim::records::HobHeader, shortHob, headerSize).Set("HobLength", 22);
    // 14 bytes from offset 8 end at offset 22, the last byte of the short HOB. The final two bytes
    // of the name have to come from the filler's type.
    std::memcpy(shortHob + 8, &sim::guids::DebugUnitHob, 14);
    sim::RecordView filler(sim::records::HobHeader, shortHob + 22, headerSize);
    filler.Set("HobType", 0xE300);
    filler.Set("HobLength", 10);
    // Makes sure the trap is set: the 16 bytes across both HOBs must read as the full name. If the
    // GUID or the layout changed, the test would stop here instead of passing without testing
    // anything.
    ASSERT_EQ(std::memcmp(shortHob + 8, &sim::guids::DebugUnitHob, 16), 0);
    uint8_t* h = AddHob(tb, {});
    const uint8_t* found = nullptr;
    void* list = tb.platform().RamPointer(tb.core().hobListBase());
    // The search is called directly, because only the returned pointer tells which HOB was chosen.
    // A status could not separate the true HOB from the lookalike.
    ASSERT_EQ(FindDebugUnitHob(list, &found), EFI_SUCCESS);
    EXPECT_EQ(found, h);
}

// The range starts at Window0Base and its length is the sum of both sizes, whatever Window1Base
// says. The rows cover both windows filled and each of them empty in turn.
TEST(DebugUnitMemoryTest, OneUncacheableRangeFromWindow0AsLongAsBothWindows) {
    struct Case {
        uint32_t size0, size1;
        std::vector<Access> windowWrites;
    };
    const Case cases[] = {
        {16, 16, kBothWindowsOf16MiB},
        // Window 0 empty: the range still starts at Window0Base, and only window 1 is written.
        {0, 4, kOnlyWindow1Of4MiB},
        {8, 0, {W32(0xD36A0108, 0x7C000), W32(0xD36A010C, 0x800)}},
    };
    for (const Case& c : cases) {
        TestBoard tb(kPlatform);
        HobFields f;
        f["Window0SizeMiB"] = c.size0;
        f["Window1SizeMiB"] = c.size1;
        // TableEnable is 0 by default, so with this one 0 too the notification ends after its read
        // of 0xE0 and builds no record.
        f["ExtraEnable"] = 0; // no save: only the window registers and the 0xE0 read
        AddHob(tb, f);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        std::vector<Access> expected = c.windowWrites;
        // The 0xE0 read comes after the window writes. Comparing the whole trace also catches an
        // additional access or a write for an empty window.
        expected.push_back(R32(0xD36000E0, 0x205));
        EXPECT_EQ(r.mmio, expected) << c.size0 << "+" << c.size1;
        // The size is widened before the shift by 20, which turns MiB into bytes. For 8 + 0 the
        // end is 0x7C000000 + 0x800000 = 0x7C800000.
        const uint64_t end = kWindow0 + (uint64_t(c.size0 + c.size1) << 20);
        const auto& mtrr = tb.platform().cpu.mtrr;
        // The pages just outside and just inside both ends are probed, so a range that is one page
        // too long or too short fails.
        EXPECT_EQ(mtrr.EffectiveType(kWindow0 - 0x1000), kWB);
        EXPECT_EQ(mtrr.EffectiveType(kWindow0), kUC);
        EXPECT_EQ(mtrr.EffectiveType(end - 0x1000), kUC);
        EXPECT_EQ(mtrr.EffectiveType(end), kWB);
        EXPECT_TRUE(MemoryHobs(tb).empty());
    }
}

TEST(DebugUnitMemoryTest, WindowSizesOf4GiBOrMoreDoNotWrapToAShorterRange) {
    // With write-back as the default and no slots set, memory on both sides of the range is
    // write-back, even above 4 GiB where the range ends.
    TestBoard tb(R"(
[cpu.mtrr]
default_type = "WB"
)");
    HobFields f;
    f["Window0Base"] = 0x80000000;
    f["Window1Base"] = 0xC0000000; // inside the range; only the sum of the sizes matters here
    // 2048 + 2048 MiB is 4 GiB, or 0x100000000 bytes, which is 0 in 32 bits. In 64 bits the range
    // runs from 0x80000000 up to 0x180000000.
    f["Window0SizeMiB"] = 2048;
    f["Window1SizeMiB"] = 2048;
    f["ExtraEnable"] = 0;
    AddHob(tb, f);
    const NotifyRun r = Notify(tb);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    const auto& mtrr = tb.platform().cpu.mtrr;
    EXPECT_EQ(mtrr.EffectiveType(0x7FFFF000), kWB);
    EXPECT_EQ(mtrr.EffectiveType(0x80000000), kUC);
    // The last page of the range. It lies above 4 GiB, so it is uncacheable only if the length was
    // carried in 64 bits.
    EXPECT_EQ(mtrr.EffectiveType(0x17FFFF000ull), kUC);
    EXPECT_EQ(mtrr.EffectiveType(0x180000000ull), kWB);
}

// Both rows end with success but without a record. By then the MTRRs and the window registers have
// been changed, since those steps come before the read of 0xE0 that decides about the rest.
TEST(DebugUnitMemoryTest, EndsWithoutAHobWhenTheUnitRunsOrNothingIsEnabled) {
    struct Case {
        const char* what;
        uint32_t e0;
        uint8_t table, extra;
    };
    const Case cases[] = {
        {"bit 24 of 0xE0 set", 0x01000205, 1, 1},
        {"table and extra entry both 0", 0x205, 0, 0},
    };
    for (const Case& c : cases) {
        std::string toml = kPlatform;
        // 14 is the length of "reg_e0 = 0x205". If that text in kPlatform changes, find returns
        // npos and replace throws, so this line has to change with it.
        toml.replace(toml.find("reg_e0 = 0x205"), 14, "reg_e0 = " + std::to_string(c.e0));
        TestBoard tb(toml);
        HobFields f;
        f["TableEnable"] = c.table;
        f["ExtraEnable"] = c.extra;
        AddHob(tb, f);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(r.mmio.size(), 5u) << c.what; // four window registers, then 0xE0
        EXPECT_EQ(r.mmio.back(), R32(0xD36000E0, c.e0)) << c.what;
        EXPECT_FALSE(r.msrWrites.empty()) << c.what;
        EXPECT_TRUE(MemoryHobs(tb).empty()) << c.what;
        EXPECT_TRUE(tb.core().allocations().empty()) << c.what;
    }
}

// In these rows one enable is not zero, so the notification goes past the early end of the test
// above and does build the record. The values do not start a save, though, so there are no pages,
// no further MMIO and only zeros in the data.
TEST(DebugUnitMemoryTest, NoSaveGivesAnAllZeroRecord) {
    struct Case {
        const char* what;
        uint8_t table, extra, mode;
    };
    const Case cases[] = {
        {"TableEnable 2", 2, 0, 1},
        {"mode 2", 1, 0, 2},
        {"ExtraEnable 3 in mode 1", 0, 3, 1},
    };
    for (const Case& c : cases) {
        TestBoard tb(kPlatform);
        HobFields f;
        f["TableEnable"] = c.table;
        f["ExtraEnable"] = c.extra;
        f["Mode"] = c.mode;
        AddHob(tb, f);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(r.mmio.size(), 5u) << c.what;
        // Only the 72 data bytes are compared, because the header in front of them holds the type,
        // length and name and is not zero.
        EXPECT_EQ(RecordData(tb), std::vector<uint8_t>(72, 0)) << c.what;
        EXPECT_TRUE(tb.core().allocations().empty()) << c.what;
    }
}

// Fixes the full register order of the save, then checks the page and the record it leaves behind.
// The expected list is the window writes followed by the save, and one access more, less or out of
// place fails.
TEST(DebugUnitMemoryTest, SaveSequenceInOrder) {
    struct Case {
        uint32_t size0, size1;
        std::vector<Access> windowWrites;
    };
    // Window 0's registers are written again in the save even when it is empty.
    const Case cases[] = {{16, 16, kBothWindowsOf16MiB}, {0, 4, kOnlyWindow1Of4MiB}};
    for (const Case& c : cases) {
        TestBoard tb(kPlatform);
        HobFields f;
        f["Window0SizeMiB"] = c.size0;
        f["Window1SizeMiB"] = c.size1;
        AddHob(tb, f);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        std::vector<Access> expected = c.windowWrites;
        // The page goes to 0xE4 as a page number: 0x7E000000 >> 12 = 0x7E000. Shifting a size in
        // MiB left by 8 gives 4 KiB pages, so 16 becomes 0x1000 and an empty window 0 writes 0.
        // The control register 0x100 first gets 0x300, and only then is its low byte set to 1.
        const std::vector<Access> save = {
            R32(0xD36000E0, 0x205),
            // the save
            W32(0xD36000E4, kFirstPage >> 12), R32(0xD36A0104, 0), R32(0xD36A0118, 0x201),
            R32(0xD36A0110, 0x1234), W32(0xD36000D8, 0xFC), R32(0xD3600000, 0),
            W32(0xD3600000, 0x80), R32(0xD3600000, 0x80), W32(0xD3600000, 0), W32(0xD36000D8, 0xFC),
            R32(0xE0002080, 0), W32(0xE0002080, 2), W32(0xD36000E0, 0x205), R32(0xD36A0100, 0),
            W32(0xD36A0108, 0x7C000), W32(0xD36A010C, c.size0 << 8), W32(0xD36A0100, 0x300),
            R8(0xD36A0100, 0), W8(0xD36A0100, 1), W32(0xD36000C8, 0x100000), W32(0xD36000D8, 0)};
        expected.insert(expected.end(), save.begin(), save.end());
        EXPECT_EQ(r.mmio, expected) << c.size0 << "+" << c.size1;

        // SecondCopyEnable is 0 in the default HOB, so one page is all the save may ask for.
        ASSERT_EQ(tb.core().allocations().size(), 1u);
        EXPECT_EQ(tb.core().allocations()[0].address, kFirstPage);
        // Type 10 is ACPI NVS memory, which an operating system has to leave alone, so the copy
        // stays intact after boot.
        EXPECT_EQ(tb.core().allocations()[0].memoryType, 10u);
        // 0x201 less one: 0x200 bytes copied, the rest of the page untouched.
        const uint8_t* page = Page(tb, kFirstPage);
        EXPECT_EQ(std::memcmp(page, Buffer(tb), 0x200), 0);
        EXPECT_EQ(std::vector<uint8_t>(page + 0x200, page + 0x1000),
                  std::vector<uint8_t>(0xE00, 0));

        const auto rec = Record(tb);
        ASSERT_EQ(rec.size(), 0x60u);
        EXPECT_EQ(Field(rec, "Copy0Address"), kFirstPage);
        // The recorded size is that of the page, 0x1000, and not the 0x200 bytes copied into it.
        EXPECT_EQ(Field(rec, "Copy0Size"), 0x1000u);
        EXPECT_EQ(Field(rec, "Copy0Reg110"), 0x1234u);
        EXPECT_EQ(Field(rec, "Copy1Address"), 0u);
        EXPECT_EQ(Field(rec, "Copy1Size"), 0u);
        EXPECT_EQ(Field(rec, "Copy1Reg110"), 0u);
        EXPECT_EQ(Field(rec, "Window0StatusBit1"), 0u);
        EXPECT_EQ(Field(rec, "Window0Address"), kWindow0);
        EXPECT_EQ(Field(rec, "Window0Bytes"), c.size0 << 20);
        // Comparing with a zero vector of the same length checks that each byte without a field is
        // zero, however many the layout has.
        EXPECT_EQ(UnnamedBytes(rec), std::vector<uint8_t>(UnnamedBytes(rec).size(), 0));
    }
}

// With status bit 1 clear, the length register less one is copied: 0x201 gives 0x200 and 1 gives
// nothing. A length of 0 gives a whole page, and so does status bit 1 whatever the length says.
TEST(DebugUnitMemoryTest, CopyLengthFollowsStatusAndLengthRegisterWithinOnePage) {
    struct Case {
        uint32_t status, length;
        uint32_t copied;
    };
    const Case cases[] = {
        {0, 0x201, 0x200},       {0, 1, 0},           {0, 0, 0x1000},
        {2, 0x201, 0x1000},      {0, 0x1001, 0x1000}, {0, 0x5000, 0x1000}, // clamped to the page
        {0, 0xFFFFFFFF, 0x1000},                                           // likewise
    };
    for (const Case& c : cases) {
        TestBoard tb(std::string(R"(
[cpu.mtrr]
default_type = "UC"
[debug_unit]
window0_status = )") +
                     std::to_string(c.status) + "\ncopy_length = " + std::to_string(c.length) +
                     R"(
[debug_unit.pci]
registers = { "0x10" = 0xD3600000, "0x04" = 0x6 }
)");
        HobFields f;
        f["SecondCopyEnable"] = 0;
        AddHob(tb, f);
        EXPECT_EQ(Notify(tb).status, EFI_SUCCESS);
        ASSERT_EQ(tb.core().allocations().size(), 1u);
        const uint8_t* page = Page(tb, kFirstPage);
        // For a row with 0 bytes copied this comparison holds trivially, and the zero check of the
        // rest of the page does the work. For a full page it is the other way round.
        EXPECT_EQ(std::memcmp(page, Buffer(tb), c.copied), 0) << std::hex << c.length;
        EXPECT_EQ(std::vector<uint8_t>(page + c.copied, page + 0x1000),
                  std::vector<uint8_t>(0x1000 - c.copied, 0))
            << std::hex << c.length;
        // The page after it is never written.
        const uint8_t* next = tb.platform().RamPointer(kFirstPage + 0x1000, 0x1000);
        EXPECT_EQ(std::vector<uint8_t>(next, next + 0x1000), std::vector<uint8_t>(0x1000, 0));
        const auto rec = Record(tb);
        ASSERT_EQ(rec.size(), 0x60u);
        EXPECT_EQ(Field(rec, "Copy0Size"), 0x1000u);
        // The field keeps the bit in its place, so it reads 2 and not 1 when the bit is set.
        EXPECT_EQ(Field(rec, "Window0StatusBit1"), c.status & 2);
    }
}

// Two conditions apply in turn. SecondCopyEnable has to be exactly 1 for the gate to be read at
// all, and the gate then decides whether a page is allocated and filled.
TEST(DebugUnitMemoryTest, SecondCopyNeedsEnable1AndTheGateRegister) {
    struct Case {
        uint8_t enable;
        uint32_t gate;
    };
    // The gate value 0x10 has bit 0 clear, while kPlatform uses 1. A test of bit 0 alone would
    // therefore fail the second row.
    const Case cases[] = {{1, 0}, {1, 0x10}, {2, 0x10}, {0, 0x10}};
    for (const Case& c : cases) {
        TestBoard tb(std::string(R"(
[cpu.mtrr]
default_type = "UC"
[debug_unit]
reg_110 = 0x77
[debug_unit.pci]
registers = { "0x10" = 0xD3600000, "0x04" = 0x6 }
[[pci.function]]
bdf = "0:13:2"
registers = { "0x30" = )") +
                     std::to_string(c.gate) + " }\n");
        HobFields f;
        f["SecondCopyEnable"] = c.enable;
        AddHob(tb, f);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        const auto rec = Record(tb);
        ASSERT_EQ(rec.size(), 0x60u);
        if (c.enable != 1) {
            // No second copy at all: its fields stay zero and the gate is never read.
            for (const char* field : {"Copy1Address", "Copy1Size", "Copy1Reg110"}) {
                EXPECT_EQ(Field(rec, field), 0u) << field << ", enable " << int(c.enable);
            }
            // 0xE006A030 is register 0x30 of 0:13:2: 0xE0000000 + (13 << 15) + (2 << 12) + 0x30.
            // The one access counted is the first copy's read of 0x110.
            EXPECT_EQ(std::count_if(r.mmio.begin(), r.mmio.end(),
                                    [](const Access& a) {
                                        return a.address == 0xE006A030 || a.address == 0xD36A0110;
                                    }),
                      1)
                << int(c.enable);
            EXPECT_EQ(tb.core().allocations().size(), 1u);
            continue;
        }
        EXPECT_EQ(Field(rec, "Copy1Size"), 0x1000u);
        EXPECT_EQ(Field(rec, "Copy1Reg110"), 0x77u);
        // The gate read and the second 0x110 read come right after the first copy's record.
        const auto at = std::find(r.mmio.begin(), r.mmio.end(), R32(0xD36A0110, 0x77));
        ASSERT_NE(at, r.mmio.end());
        EXPECT_EQ(*(at + 1), R32(0xE006A030, c.gate));
        EXPECT_EQ(*(at + 2), R32(0xD36A0110, 0x77));
        // With the gate closed there is no allocation and the address stays 0, yet size and
        // register value were recorded above. A reader of the record has to go by the address to
        // know whether a second copy exists.
        if (c.gate == 0) {
            EXPECT_EQ(tb.core().allocations().size(), 1u);
            EXPECT_EQ(Field(rec, "Copy1Address"), 0u);
        } else {
            ASSERT_EQ(tb.core().allocations().size(), 2u);
            const uint64_t second = tb.core().allocations()[1].address;
            EXPECT_EQ(tb.core().allocations()[1].memoryType, 10u);
            EXPECT_EQ(Field(rec, "Copy1Address"), second);
            EXPECT_EQ(std::memcmp(Page(tb, second), Buffer(tb), 0x1000), 0);
        }
    }
}

// Fails each of the two page allocations in turn. The notification still reports success and the
// other copy is made, so one failure does not end the save.
TEST(DebugUnitMemoryTest, FailedAllocationLeavesAddressZeroAndCopiesNothing) {
    for (uint32_t failing : {1u, 2u}) {
        TestBoard tb(std::string(kPlatform) + "[pei_core]\nallocate_pages_fail_calls = [" +
                     std::to_string(failing) + "]\n");
        HobFields f;
        f["SecondCopyEnable"] = 1;
        AddHob(tb, f);
        const NotifyRun r = Notify(tb);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        const auto rec = Record(tb);
        ASSERT_EQ(rec.size(), 0x60u);
        // The list holds successful allocations only, so entry 0 is the page of copy 1 when the
        // first call fails and that of copy 0 when the second one does.
        ASSERT_EQ(tb.core().allocations().size(), 1u);
        const uint64_t got = tb.core().allocations()[0].address;
        if (failing == 1) {
            // Entries 0 to 3 are the window writes and 4 is the read of 0xE0, so 5 is the write of
            // the page number. After a failed allocation that number is 0, and the register is
            // still written.
            EXPECT_EQ(r.mmio[5], W32(0xD36000E4, 0));
            EXPECT_EQ(Field(rec, "Copy0Address"), 0u);
            EXPECT_EQ(Field(rec, "Copy1Address"), got);
        } else {
            EXPECT_EQ(r.mmio[5], W32(0xD36000E4, got >> 12));
            EXPECT_EQ(Field(rec, "Copy0Address"), got);
            EXPECT_EQ(Field(rec, "Copy1Address"), 0u);
        }
        // Both sizes are recorded even for the copy that got no page, so a size of 0x1000 alone
        // does not prove that there is one.
        EXPECT_EQ(Field(rec, "Copy0Size"), 0x1000u);
        EXPECT_EQ(Field(rec, "Copy1Size"), 0x1000u);
    }
}

TEST(DebugUnitMemoryTest, WindowControlIsClearedFirstWhenEnabledAndEndsWithTheOption) {
    // 0x323 has bit 0 set, so the save finds the window already enabled. In SaveSequenceInOrder
    // this register reads 0 and the step that clears it is absent.
    TestBoard tb(std::string(kPlatform) + "[debug_unit.window_registers]\n\"0x100\" = 0x323\n");
    HobFields f;
    f["Window0Option"] = 1;
    AddHob(tb, f);
    const NotifyRun r = Notify(tb);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    const auto at = std::find(r.mmio.begin(), r.mmio.end(), R32(0xD36A0100, 0x323));
    ASSERT_NE(at, r.mmio.end());
    // Keeps everything from the first control read to the end of the trace, so nothing may follow
    // the last write either.
    const std::vector<Access> tail(at, r.mmio.end());
    // The low byte goes from 0x23 to 0x22, which clears bit 0 before the base and size are
    // written. The option 1 then shows as 0x302, where option 0 gives 0x300, and bit 0 is set
    // last, making the byte 0x03.
    const std::vector<Access> expected = {
        R32(0xD36A0100, 0x323),  R8(0xD36A0100, 0x23),      W8(0xD36A0100, 0x22),
        R32(0xE0002090, 0),      W32(0xE0002090, 1),        W32(0xD36A0108, 0x7C000),
        W32(0xD36A010C, 0x1000), W32(0xD36A0100, 0x302),    R8(0xD36A0100, 0x02),
        W8(0xD36A0100, 0x03),    W32(0xD36000C8, 0x100000), W32(0xD36000D8, 0)};
    EXPECT_EQ(tail, expected);
}

TEST(DebugUnitMemoryTest, NoHobWhenBuildHobFails) {
    TestBoard tb(kPlatform);
    AddHob(tb, {});
    // CreateHob call 1 made the DebugUnitHob above; call 2 is the notification's.
    tb.core().faults.createHobFailCalls.insert(2);
    const NotifyRun r = Notify(tb);
    // A lost record is not reported through the status. The caller sees success, and only the
    // missing HOB tells that the saved page was not recorded.
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(MemoryHobs(tb).empty());
    EXPECT_EQ(tb.core().allocations().size(), 1u); // the save still ran
}

} // namespace

namespace {

constexpr const char* kBootPolicy = R"(
[cpu.mtrr]
default_type = "UC"
[[cpu.mtrr.slot]]
base = 0
size = 0x80000000
type = "WB"

[pei_core]
new_hob_fill = 0xA5

[policy.debug_unit]
enable_mode = 1
table_enable = 1
window0_size_mib = 16
window1_size_mib = 8
mode = 1
reg17080_setting = 4
ipc_eb_setting = 4

[debug_unit]
)";

// The search is given the end of the wanted field as a length, and an address of 0 means that
// nothing was found. That is recorded as a failure and 0 is returned, so the test goes on without
// reading through a bad address.
uint64_t HobField(TestBoard& tb, const EFI_GUID& guid, const sim::RecordLayout& layout,
                  const char* field) {
    const uint32_t at = sim::FindGuidHob(tb.board, guid, uint16_t(layout.Field(field).End()));
    EXPECT_NE(at, 0u);
    return at == 0 ? 0
                   : sim::RecordView(layout, tb.platform().RamPointer(at, layout.size), layout.size)
                         .Get(field);
}
uint64_t UnitHob(TestBoard& tb, const char* field) {
    return HobField(tb, sim::guids::DebugUnitHob, sim::records::DebugUnitHob, field);
}
uint64_t MemoryHob(TestBoard& tb, const char* field) {
    return HobField(tb, sim::guids::DebugUnitMemoryHob, sim::records::DebugUnitMemoryHob, field);
}

// Takes the base and sizes from the HOB that the boot itself built, so the test does not repeat
// the numbers of the default platform text.
TEST(DebugUnitBootTest, DefaultPlatformRunsThroughTheSave) {
    TestBoard tb(sim::DefaultPlatformText());
    tb.Boot();
    EXPECT_EQ(tb.core().lastNotifyStatus, EFI_SUCCESS);
    const uint32_t window0 = UnitHob(tb, "Window0Base");
    const uint32_t mib = UnitHob(tb, "Window0SizeMiB") + UnitHob(tb, "Window1SizeMiB");
    // Without these two assertions a missing window would let the loop below run zero times and
    // pass.
    ASSERT_NE(window0, 0u);
    ASSERT_NE(mib, 0u);
    const auto& mtrr = tb.platform().cpu.mtrr;
    // One probe per MiB over both windows. The end is computed in 64 bits so that it can't wrap.
    for (uint64_t a = window0; a < window0 + (uint64_t(mib) << 20); a += 0x100000) {
        EXPECT_EQ(mtrr.EffectiveType(a), kUC) << std::hex << a;
    }
    const auto& pages = tb.core().allocations();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(MemoryHob(tb, "Copy0Address"), pages[0].address);
    EXPECT_EQ(MemoryHob(tb, "Window0Address"), window0);
    for (auto& p : pages) {
        EXPECT_EQ(p.memoryType, 10u);
        EXPECT_EQ(p.pages, 1u);
    }
}

// Runs the whole boot with a base for window 0 only. The HOB must hold both bases by the time the
// notification reads it, as the status and the MTRR types below show.
TEST(DebugUnitBootTest, WindowModuleFillsTheBasesBeforeMemoryIsInstalled) {
    TestBoard tb(std::string(kBootPolicy) + "[debug_unit_windows]\nwindow0_base = 0x7B000000\n");
    tb.Boot();
    EXPECT_EQ(tb.core().lastNotifyStatus, EFI_SUCCESS);
    EXPECT_EQ(UnitHob(tb, "Window0Base"), 0x7B000000u);
    // Window 1 follows window 0 directly when the platform file does not place it.
    EXPECT_EQ(UnitHob(tb, "Window1Base"), 0x7C000000u);
    const auto& mtrr = tb.platform().cpu.mtrr;
    EXPECT_EQ(mtrr.EffectiveType(0x7AFFF000), kWB);
    EXPECT_EQ(mtrr.EffectiveType(0x7B000000), kUC);
    // The last uncacheable page: 16 + 8 = 24 MiB from 0x7B000000 end at 0x7C800000, and the page
    // there is write-back again.
    EXPECT_EQ(mtrr.EffectiveType(0x7C7FF000), kUC);
    EXPECT_EQ(mtrr.EffectiveType(0x7C800000), kWB);
}

TEST(DebugUnitBootTest, WithoutTheWindowModuleNothingIsMadeUncacheable) {
    // A new HOB's body holds 0xA5 bytes here; the bases were written as zero with the HOB.
    TestBoard tb(kBootPolicy);
    tb.Boot();
    // A base left unwritten would read as 0xA5A5A5A5. That is not zero and would get past the
    // check for a missing base.
    EXPECT_EQ(UnitHob(tb, "Window0Base"), 0u);
    EXPECT_EQ(UnitHob(tb, "Window1Base"), 0u);
    EXPECT_EQ(tb.core().lastNotifyStatus, EFI_NOT_FOUND);
    // The trace covers the whole boot here, as nothing clears it, so no step of the boot may write
    // an MSR on this platform.
    EXPECT_TRUE(HardwareAccesses(tb.platform().trace, {sim::AccessKind::MsrWrite}).empty());
    EXPECT_EQ(sim::FindGuidHob(tb.board, sim::guids::DebugUnitMemoryHob, 0), 0u);
}

} // namespace
