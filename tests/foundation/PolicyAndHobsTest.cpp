// Configuration-block lookup, HOB creation and the sideband-window HOBs.
#include <cstring>

#include "chipset/RegisterAccess.h"
#include "module/PolicyAndHobs.h"
#include "module/PreMemorySteps.h"
#include "pi/Hob.h"
#include "sim/Guids.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// Checks how the module finds configuration blocks in policy tables and how it publishes the
// sideband window as HOBs. Lookup tests build tables in host memory with TableBuilder, whose size
// and count fields can be made to disagree with the real contents, and pass them to GetConfigBlock
// or ConfigBlockHolds. The remaining tests use a TestBoard: they call a module step and then read
// the HOB list or the trace. One test joins both, copying a built table into simulated memory and
// installing it as a PPI.
const EFI_GUID A = sim::ParseGuid("aaaaaaaa-0000-0000-0000-000000000001");
const EFI_GUID B = sim::ParseGuid("bbbbbbbb-0000-0000-0000-000000000002");

// A configuration-block table in host memory, laid out as the policy modules lay it out.
struct TableBuilder {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(sim::records::ConfigBlockTableHeader.size, 0);
    uint16_t count = 0;
    // Returns an offset and not a pointer, because a later Add may resize the vector and move its
    // storage. The size field is separate from the bytes really added, so a block can misstate its
    // length.
    size_t Add(const EFI_GUID& g, uint16_t size, uint16_t sizeField) {
        const size_t at = bytes.size();
        bytes.resize(at + size, 0);
        sim::RecordView header(sim::records::ConfigBlockHeader, &bytes[at], size);
        header.SetGuid("Guid", g);
        header.Set("Size", sizeField);
        ++count;
        return at;
    }
    size_t Add(const EFI_GUID& g, uint16_t size) { return Add(g, size, size); }
    // Call this after the last Add when the real size is wanted, since the table size is whatever
    // the caller passes at that moment. Both fields are written as given and not checked against
    // the blocks.
    void Finish(uint16_t countField, size_t sizeField) {
        sim::RecordView header(sim::records::ConfigBlockTableHeader, bytes.data(),
                               uint32_t(bytes.size()));
        header.Set("TableSize", sizeField);
        header.Set("BlockCount", countField);
    }
};

struct LookupCase {
    const char* name;
    std::vector<std::pair<EFI_GUID, uint16_t>> blocks;
    int countAdjust; // block count field = blocks + adjust
    int sizeAdjust;  // table size field = real size + adjust
    EFI_GUID wanted;
    int expectedIndex; // -1: EFI_NOT_FOUND
};

TEST(GetConfigBlockTest, TableOfCases) {
    // The table size decides the edge cases. With -8, the last block of 0x20 has 0x18 bytes left,
    // less than the 0x1C of a header, so it is not matched although its GUID is right. With -0x20
    // it starts where the table ends. A 0x1C block that ends exactly at the table end is still
    // found, so the bound is inclusive. With one block and a count of 4, the table end must stop
    // the walk.
    const LookupCase cases[] = {
        {"count 0 finds nothing", {{A, 0x20}}, -1, 0, A, -1},
        {"second block reached by the first block's own size", {{B, 0x30}, {A, 0x20}}, 0, 0, A, 1},
        {"first of two equal GUIDs wins", {{A, 0x20}, {A, 0x20}}, 0, 0, A, 0},
        {"count larger than the blocks present", {{B, 0x20}}, 3, 0, A, -1},
        {"block whose header would reach past the table", {{B, 0x20}, {A, 0x20}}, 0, -8, A, -1},
        {"block starting exactly at the table end", {{B, 0x20}, {A, 0x20}}, 0, -0x20, A, -1},
        {"absent GUID", {{B, 0x20}, {B, 0x20}}, 0, 0, A, -1},
        {"header-only block ending at the table end", {{B, 0x20}, {A, 0x1C}}, 0, 0, A, 1},
    };
    for (auto& c : cases) {
        TableBuilder t;
        std::vector<size_t> starts;
        for (auto& [g, size] : c.blocks) {
            starts.push_back(t.Add(g, size));
        }
        // The sums are done as int because the adjustments can be negative; -1 on one block gives
        // a count of 0.
        t.Finish(uint16_t(int(c.blocks.size()) + c.countAdjust),
                 size_t(int(t.bytes.size()) + c.sizeAdjust));
        // A value that no block can have, so an output pointer written on failure would show up.
        void* out = reinterpret_cast<void*>(0x1);
        const EFI_STATUS s = GetConfigBlock(t.bytes.data(), &c.wanted, &out);
        if (c.expectedIndex < 0) {
            EXPECT_EQ(s, EFI_NOT_FOUND) << c.name;
            EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << c.name << ": out pointer untouched";
        } else {
            EXPECT_EQ(s, EFI_SUCCESS) << c.name;
            // The address is computed after the last Add, when the vector no longer moves.
            EXPECT_EQ(out, t.bytes.data() + starts[size_t(c.expectedIndex)]) << c.name;
        }
    }
}

TEST(GetConfigBlockTest, ZeroSizedBlockIsComparedAgainButTheWalkEnds) {
    TableBuilder t;
    t.Add(B, 0x20, 0); // size field 0: the walk stays on this block
    t.Add(A, 0x20);
    // The count of 5 is what ends the walk: with a step of 0 all five comparisons fall on B, and
    // the matching block behind it is not reached.
    t.Finish(5, t.bytes.size());
    void* out = nullptr;
    EXPECT_EQ(GetConfigBlock(t.bytes.data(), &A, &out), EFI_NOT_FOUND);
}

TEST(GuidsEqualTest, ComparesAllSixteenBytes) {
    EFI_GUID x = A, y = A;
    EXPECT_TRUE(GuidsEqual(&x, &y));
    // One bit is flipped per check, in a different field each time, and y is reset to A in
    // between. The top bits of Data1 and Data3 and the last byte of Data4 would be missed by a
    // comparison that is too narrow or stops early.
    y.Data4[7] ^= 1;
    EXPECT_FALSE(GuidsEqual(&x, &y));
    y = A;
    y.Data1 ^= 0x80000000;
    EXPECT_FALSE(GuidsEqual(&x, &y));
    y = A;
    y.Data2 ^= 1;
    EXPECT_FALSE(GuidsEqual(&x, &y));
    y = A;
    y.Data3 ^= 0x8000;
    EXPECT_FALSE(GuidsEqual(&x, &y));
}

// The core hands over HOB bodies filled with 0xA5: every field must be written.
TEST(PublishSidebandWindowTest, BuildsBothHobsWithTheirFields) {
    TestBoard tb("[pei_core]\nnew_hob_fill = 0xA5\n");
    PublishSidebandWindow();
    std::vector<sim::ServiceCall> created;
    for (const sim::TraceEntry& e : tb.platform().trace.entries) {
        if (e.kind == sim::AccessKind::Service) {
            created.push_back(*e.service);
            // Results are dropped so that the comparison covers the service name and its
            // arguments, not what the core returned.
            created.back().results.clear();
        }
    }
    // The order counts: type 3 is the resource descriptor and type 2 the memory allocation. Both
    // are 0x30 bytes long, already a multiple of 8.
    EXPECT_EQ(created, (std::vector<sim::ServiceCall>{
                           {"CreateHob", {{"type", 3}, {"length", 0x30}}, {}, "", ""},
                           {"CreateHob", {{"type", 2}, {"length", 0x30}}, {}, "", ""}}));
    auto hobs = sim::ReadHobList(tb.board);
    // The handoff HOB, the two new ones and the end marker, so the new HOBs are at indexes 1 and
    // 2.
    ASSERT_EQ(hobs.size(), 4u);
    const sim::RecordView rd(sim::records::ResourceDescriptorHob,
                             tb.platform().RamPointer(hobs[1].address), hobs[1].length);
    const EFI_GUID zero{};
    EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
    EXPECT_EQ(rd.Get("ResourceType"), 1u);
    // 0x403 is present (0x1), initialized (0x2) and uncacheable (0x400). Resource type 1 is
    // memory-mapped I/O.
    EXPECT_EQ(rd.Get("ResourceAttribute"), 0x403u);
    EXPECT_EQ(rd.Get("PhysicalStart"), 0xD0000000u);
    // 0x1000000 is 16 MiB, so the window runs from 0xD0000000 up to 0xD1000000. The memory
    // allocation HOB must describe the same range.
    EXPECT_EQ(rd.Get("ResourceLength"), 0x1000000u);
    // GUIDs are compared as text, which also makes a failure readable.
    EXPECT_EQ(sim::FormatGuid(rd.Guid("Owner")), sim::FormatGuid(zero));
    const sim::RecordView ma(sim::records::MemoryAllocationHob,
                             tb.platform().RamPointer(hobs[2].address), hobs[2].length);
    EXPECT_EQ(hobs[2].type, EFI_HOB_TYPE_MEMORY_ALLOCATION);
    EXPECT_EQ(rd.length(), sim::records::ResourceDescriptorHob.size);
    EXPECT_EQ(ma.length(), sim::records::MemoryAllocationHob.size);
    EXPECT_EQ(ma.Get("MemoryBaseAddress"), 0xD0000000u);
    EXPECT_EQ(ma.Get("MemoryLength"), 0x1000000u);
    EXPECT_EQ(ma.Get("MemoryType"), 1u); // EfiLoaderCode
    EXPECT_EQ(sim::FormatGuid(ma.Guid("Name")), sim::FormatGuid(zero));
    // A reserved field left unwritten would still hold the fill and read as 0xA5A5A5A5.
    EXPECT_EQ(ma.Get("Reserved"), 0u);
}

TEST(PublishSidebandWindowTest, MemoryAllocationHobIsBuiltWhenTheFirstHobFails) {
    TestBoard tb(R"(
[pei_core]
create_hob_fail_calls = [1]
new_hob_fill = 0xA5
)");
    PublishSidebandWindow();
    auto hobs = sim::ReadHobList(tb.board);
    // One HOB fewer than in the full case, so the memory allocation moves up to index 1.
    ASSERT_EQ(hobs.size(), 3u);
    EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_MEMORY_ALLOCATION);
    // Every field is written although the core left the body filled with 0xA5.
    const sim::RecordView ma(sim::records::MemoryAllocationHob,
                             tb.platform().RamPointer(hobs[1].address), hobs[1].length);
    EXPECT_EQ(ma.Get("Reserved"), 0u);
    EXPECT_EQ(sim::FormatGuid(ma.Guid("Name")), sim::FormatGuid(EFI_GUID{}));
}

TEST(PolicyLookupTest, MissingPpiOrBlockGivesNull) {
    TestBoard noPpi(R"(
[policy]
silicon_ppi = false
)");
    EXPECT_EQ(LocatePolicyBlock(noPpi.services(), &SiliconPolicyPpiGuid, &GraphicsConfigGuid, 0x1C),
              nullptr);
    TestBoard noBlock(R"(
[policy.graphics]
present = false
)");
    EXPECT_EQ(
        LocatePolicyBlock(noBlock.services(), &SiliconPolicyPpiGuid, &GraphicsConfigGuid, 0x1C),
        nullptr);
    // Another block in the same policy is still found, so the null above comes from the absent
    // graphics block and not from a missing PPI.
    EXPECT_NE(
        LocatePolicyBlock(noBlock.services(), &SiliconPolicyPpiGuid, &DebugUnitConfigGuid, 0x1C),
        nullptr);
}

TEST(PolicyLookupTest, BlockShorterThanItsFieldsCountsAsMissing) {
    TableBuilder t;
    const size_t first = t.Add(B, 0x40);
    const size_t last = t.Add(A, 0x20);
    t.Finish(2, t.bytes.size());
    EXPECT_TRUE(ConfigBlockHolds(t.bytes.data(), t.bytes.data() + first, 0x40));
    EXPECT_FALSE(ConfigBlockHolds(t.bytes.data(), t.bytes.data() + first, 0x41));
    EXPECT_TRUE(ConfigBlockHolds(t.bytes.data(), t.bytes.data() + last, 0x20));
    // The block has 0x20 bytes, so a field that ends at 0x22 does not fit.
    EXPECT_FALSE(ConfigBlockHolds(t.bytes.data(), t.bytes.data() + last, 0x22));
    // A size field that claims more than the table holds does not help.
    t.bytes[last + 2] = 0x80;
    // The size field now says 0x80, but just 0x20 bytes remain in the table, and the smaller
    // figure decides.
    EXPECT_FALSE(ConfigBlockHolds(t.bytes.data(), t.bytes.data() + last, 0x22));
}

// A GraphicsConfig block of header only at the end of its table: the step must neither read
// its fields from beyond the table nor clear them there.
TEST(PolicyLookupTest, ShortGraphicsBlockAtTheTableEndIsNotUsed) {
    // The board's own silicon policy is left out so that the one installed below is the one found
    // under that GUID.
    TestBoard tb(R"(
[policy]
silicon_ppi = false
)");
    TableBuilder t;
    t.Add(GraphicsConfigGuid, uint16_t(sim::records::ConfigBlockHeader.size));
    t.Finish(1, t.bytes.size());
    const uint32_t size = uint32_t(t.bytes.size());
    // The extra 0x10 bytes are a guard area behind the table. They are filled with a non-zero
    // pattern, so that clearing a field there would be noticed.
    const uint32_t at = tb.core().AllocateCoreData(size + 0x10);
    uint8_t* table = tb.platform().RamPointer(at, size + 0x10);
    std::memcpy(table, t.bytes.data(), size);
    std::memset(table + size, 0x5A, 0x10);
    tb.core().InstallPpi(SiliconPolicyPpiGuid, at, 0, "test policy");
    // Setup must be finished before this, because the accesses counted at the end should come from
    // the step alone.
    tb.ClearTrace();
    ConfigureGraphicsMemory(tb.services());
    for (int i = 0; i < 0x10; ++i) {
        EXPECT_EQ(table[size + i], 0x5A) << "byte " << i << " beyond the table";
    }
    const uint32_t reg50 = PciConfigAddress(0, 0, 0, 0x50);
    auto acc = tb.Accesses();
    ASSERT_EQ(acc.size(), 2u); // only bit 1 of host-bridge register 0x50
    EXPECT_EQ(acc[0].address, reg50);
    EXPECT_EQ(acc[1].address, reg50);
}

TEST(GetPeiServicesTest, ReturnsThePointerTheEntryPointReceives) {
    TestBoard tb;
    // GetPeiServices takes no argument and has to find the pointer by itself, so a board must
    // exist before the call.
    EXPECT_EQ(GetPeiServices(), tb.services());
}

} // namespace
