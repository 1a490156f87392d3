// The module's RAM accesses traced on request: the image under the emulator reads its policy,
// writes its HOBs, and the entries name each field; the boot itself is the same traced or not.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/Devices.h"
#include "sim/EmulatedEngine.h"
#include "sim/Guids.h"
#include "sim/HostEngine.h"
#include "sim/Records.h"
#include "sim/Report.h"
#include "support/TestBoard.h"

namespace {

// Boots the same scenario several times and compares what the trace and the JSON report say about
// RAM accesses. Boot turns configuration text into a board, runs it on an engine and keeps the
// results, and RamAt picks out the entries for one address. The fixture holds one traced boot on
// the emulator that its tests share, so they should only read from it. Tests that need another
// setting or engine make a boot of their own.
const std::string ScenarioFile = std::string(PLATFORMS_DIR) + "/scenarios/ram-reads-traced.toml";

struct Booted {
    std::unique_ptr<sim::ConfigDocument> doc;
    sim::Board board;
    sim::BootOutcome outcome;
    nlohmann::json report;
};

// The steps depend on each other: the board is built from the parsed document, the run fills the
// board's trace, and the report is drawn from both board and outcome. The scenario path goes along
// even when the text was altered in memory.
std::unique_ptr<Booted> Boot(const std::string& text, sim::Engine& engine) {
    auto b = std::make_unique<Booted>();
    b->doc = sim::ConfigDocument::Parse(text, ScenarioFile);
    b->board = sim::BuildBoard(*b->doc, ScenarioFile);
    b->outcome = sim::RunBoot(b->board, engine);
    b->report = sim::JsonReport(b->board, engine, b->outcome);
    return b;
}

// The RAM entries at one address, of one kind.
std::vector<sim::TraceEntry> RamAt(const sim::Trace& trace, sim::AccessKind kind,
                                   uint64_t address) {
    // Matches on the exact start address, so a wider access that begins lower and merely covers
    // the address is not found. Trace order is kept: the first element is the earliest access and
    // the last one the latest.
    std::vector<sim::TraceEntry> out;
    for (auto& e : trace.entries) {
        if (e.kind == kind && e.address == address) {
            out.push_back(e);
        }
    }
    return out;
}

class RamTrace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_ = new sim::EmulatedEngine;
        traced_ = Boot(testsupport::FileText(ScenarioFile), *engine_).release();
    }
    static void TearDownTestSuite() {
        // The boot goes before the engine it ran on, the reverse of the order of creation.
        delete traced_;
        delete engine_;
    }
    static sim::EmulatedEngine* engine_;
    static Booted* traced_;
};
sim::EmulatedEngine* RamTrace::engine_ = nullptr;
Booted* RamTrace::traced_ = nullptr;

TEST_F(RamTrace, ThePolicyFieldsTheModuleReadsAreEntriesWithTheirValues) {
    sim::Board& board = traced_->board;
    const sim::RecordLayout& layout = sim::records::DebugUnitConfig;
    // The block comes back as a host pointer, while the trace holds the module's addresses. The
    // offset into the region's bytes plus the region's base converts it: a block 0x200 bytes in is
    // looked up at base + 0x200.
    const uint8_t* block = sim::FindPolicyBlock(board, sim::guids::SiliconPolicyPpi,
                                                sim::guids::DebugUnitConfig, layout.size);
    ASSERT_NE(block, nullptr);
    // The tables lie in the core's data area in cache-as-RAM.
    const uint32_t at = board.carRegion->base + uint32_t(block - board.carRegion->bytes.data());
    struct Case {
        const char* field;
        uint64_t value;
    } cases[] = {{"Window0SizeMiB", 8}, {"Window1SizeMiB", 4}, {"EnableMode", 1}, {"Mode", 1}};
    for (const Case& c : cases) {
        const sim::RecordField& f = layout.Field(c.field);
        const auto reads = RamAt(board.platform->trace, sim::AccessKind::RamRead, at + f.offset);
        // Stops here on an empty list, because the checks below index the first read.
        ASSERT_FALSE(reads.empty()) << c.field;
        EXPECT_EQ(reads[0].width, f.width) << c.field;
        EXPECT_EQ(reads[0].value, c.value) << c.field;
        EXPECT_EQ(reads[0].device, "cache-as-ram");
        EXPECT_EQ(reads[0].registerName, std::string("silicon policy DebugUnitConfig.") + c.field);
    }
}

TEST_F(RamTrace, TheModuleWritesItsHobFieldsAndNotTheHeadersTheCoreWrote) {
    sim::Board& board = traced_->board;
    sim::Platform& p = *board.platform;
    const uint32_t hob = sim::FindGuidHob(p, board.core->hobListBase(), sim::guids::DebugUnitHob,
                                          sim::records::DebugUnitHob.size);
    ASSERT_NE(hob, 0u);
    const sim::RecordField& size = sim::records::DebugUnitHob.Field("Window0SizeMiB");
    const auto writes = RamAt(p.trace, sim::AccessKind::RamWrite, hob + size.offset);
    ASSERT_FALSE(writes.empty());
    // Only the low byte is compared, so a write wider than the field still passes: 0x0408 masked
    // with 0xFF gives 8.
    EXPECT_EQ(writes.back().value & 0xFF, 8u);
    EXPECT_NE(writes.back().registerName.find("DebugUnitHob.Window0SizeMiB"), std::string::npos);
    // The core's own host code creates each HOB: its header writes are not the module's.
    for (const sim::HobLocation& h : sim::WalkHobList(p, board.core->hobListBase())) {
        EXPECT_TRUE(RamAt(p.trace, sim::AccessKind::RamWrite, h.address).empty()) << h.address;
    }
    // Nothing on the pre-memory stack above the HOB space, nothing outside the platform's RAM.
    const uint64_t stackFrom = board.core->hobListBase() + board.core->faults.hobSpaceBytes;
    for (auto& e : p.trace.entries) {
        if (!sim::IsRamAccess(e.kind)) {
            continue;
        }
        // The width is passed too, so the lookup concerns the whole access and not just its first
        // byte.
        EXPECT_NE(p.FindRam(e.address, e.width), nullptr) << sim::FormatEntry(e);
        if (e.device == "cache-as-ram") {
            EXPECT_LT(e.address, stackFrom) << sim::FormatEntry(e);
        }
    }
}

TEST_F(RamTrace, TheBootIsTheSameTracedOrNot) {
    std::string text = testsupport::FileText(ScenarioFile);
    const size_t key = text.find("ram = true");
    ASSERT_NE(key, std::string::npos);
    // The 10 is the length of "ram = true". The assertion above must come first, since replacing
    // at npos throws.
    text.replace(key, 10, "ram = false");
    sim::EmulatedEngine engine;
    auto plain = Boot(text, engine);
    const sim::Trace& traced = traced_->board.platform->trace;
    const sim::Trace& untraced = plain->board.platform->trace;
    // Compared on the unfiltered traces, so RAM entries must not add to the access count.
    EXPECT_EQ(traced.accesses, untraced.accesses);
    EXPECT_EQ(traced_->board.platform->timeNs, plain->board.platform->timeNs);
    // The hardware accesses one by one (a RAM entry between two repeats splits their run).
    const std::vector<sim::TraceEntry> hardware = sim::WithoutRamAccesses(traced).entries;
    ASSERT_EQ(hardware.size(), untraced.entries.size());
    for (size_t i = 0; i < hardware.size(); ++i) {
        ASSERT_TRUE(sim::SameAccess(hardware[i], untraced.entries[i]) &&
                    hardware[i].count == untraced.entries[i].count)
            << i << ": " << sim::FormatEntry(hardware[i]) << " / "
            << sim::FormatEntry(untraced.entries[i]);
    }
    // With tracing switched off the section is absent altogether, unlike on the host engine, where
    // it is present with "traced" false.
    EXPECT_FALSE(plain->report["sections"].contains("ram_accesses"));
}

TEST_F(RamTrace, TheReportListsFieldsOnTheEmulatorAndSaysWhyNotOnTheHost) {
    const nlohmann::json& ram = traced_->report["sections"]["ram_accesses"];
    EXPECT_TRUE(ram["traced"].get<bool>());
    EXPECT_GT(ram["reads"].get<uint64_t>(), 0u);
    bool found = false;
    for (auto& f : ram["fields"]) {
        if (f["what"] == "silicon policy DebugUnitConfig.Window1SizeMiB") {
            found = true;
            EXPECT_GE(f["reads"].get<uint64_t>(), 1u);
            EXPECT_EQ(f["last_value"].get<uint64_t>(), 4u);
        }
    }
    // Without the flag, a report lacking this field would pass, as the loop would check nothing.
    EXPECT_TRUE(found) << ram.dump(1);
    // The module writes a 64-bit field in two halves, the high one first: the field is listed
    // at its own address.
    const uint64_t resourceHob = traced_->report["hobs"][1]["address"].get<uint64_t>();
    bool physicalStart = false;
    for (auto& f : ram["fields"]) {
        // The name counts HOBs from 1 and the JSON array from 0, so "HOB 2" is hobs[1].
        if (f["what"] == "HOB 2 resource descriptor HOB.PhysicalStart") {
            physicalStart = true;
            EXPECT_EQ(f["address"].get<uint64_t>(),
                      resourceHob +
                          sim::records::ResourceDescriptorHob.Field("PhysicalStart").At());
        }
    }
    EXPECT_TRUE(physicalStart) << ram.dump(1);
    // Starts from the last entry only to have a value; the loop replaces it with the first RAM
    // read. If there is none, the kind check below fails unless the last entry is itself a RAM
    // read.
    nlohmann::json entry = sim::TraceEntryDocument(traced_->board.platform->trace.entries.back());
    for (auto& e : traced_->board.platform->trace.entries) {
        if (e.kind == sim::AccessKind::RamRead) {
            entry = sim::TraceEntryDocument(e);
            break;
        }
    }
    EXPECT_EQ(entry["kind"], "ram-read");
    EXPECT_TRUE(entry.contains("register"));

    // The scenario text is unchanged and still asks for RAM tracing, so the engine alone accounts
    // for the different result.
    sim::HostEngine host;
    auto onHost = Boot(testsupport::FileText(ScenarioFile), host);
    const nlohmann::json& hostRam = onHost->report["sections"]["ram_accesses"];
    EXPECT_FALSE(hostRam["traced"].get<bool>());
    EXPECT_NE(hostRam["why"].get<std::string>().find("--engine emulated"), std::string::npos);
    for (auto& e : onHost->board.platform->trace.entries) {
        EXPECT_FALSE(sim::IsRamAccess(e.kind));
    }
}

} // namespace
