// The real image under the emulator against the host build, for the default platform and
// every platform file in the repository: the same trace entry by entry, the same HOB list,
// the same final MTRRs and processor state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/RecordJson.h"
#include "sim/Report.h"

namespace {

// One test instance. The text is kept instead of a parsed document, because each boot parses it
// anew.
struct PlatformCase {
    std::string name; // test name
    std::string file;
    std::string text;
};

std::vector<PlatformCase> Platforms() {
    std::vector<PlatformCase> out{
        {"BuiltInDefault", "built-in default", sim::DefaultPlatformText()}};
    std::vector<std::filesystem::path> files;
    // platforms/ and its folders. The boots in platforms/long/ wait out the module's longest
    // polls and take minutes on the emulator, so they run only when asked (make test-long).
    const bool withLong = std::getenv("SOCSIM_LONG_PLATFORMS") != nullptr;
    for (auto& e : std::filesystem::recursive_directory_iterator(PLATFORMS_DIR)) {
        const bool inLong =
            std::filesystem::relative(e.path(), PLATFORMS_DIR).begin()->string() == "long";
        if (inLong && !withLong) {
            continue;
        }
        if (e.is_regular_file() && e.path().extension() == ".toml") {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string name;
        const std::string rel =
            std::filesystem::relative(f, PLATFORMS_DIR).replace_extension().string();
        for (char c : rel) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        out.push_back({name, f.string(), ss.str()});
    }
    return out;
}

// Members are destroyed in reverse order, so the document outlives the board that was built from
// it.
struct BootRun {
    std::unique_ptr<sim::ConfigDocument> doc;
    sim::Board board;
    sim::BootOutcome outcome;
};

bool IsLong(const PlatformCase& p) {
    return p.name.rfind("long_", 0) == 0;
}

// A boot of platforms/long/ takes seconds to a minute: each says when it starts and ends.
std::unique_ptr<BootRun> BootWith(const PlatformCase& p, sim::Engine& engine) {
    const auto start = std::chrono::steady_clock::now();
    if (IsLong(p)) {
        std::fprintf(stderr, "  %s: %s engine boot started\n", p.name.c_str(),
                     engine.Name().c_str());
    }
    auto r = std::make_unique<BootRun>();
    r->doc = sim::ConfigDocument::Parse(p.text, p.file);
    r->board = sim::BuildBoard(*r->doc, p.file);
    r->outcome = sim::RunBoot(r->board, engine);
    if (IsLong(p)) {
        std::fprintf(
            stderr, "  %s: %s engine boot finished in %.1f s\n", p.name.c_str(),
            engine.Name().c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return r;
}

// The first entry where the traces part, with both sides and the entries before it.
std::string FirstDifference(const sim::Trace& host, const sim::Trace& emulated) {
    const auto& h = host.entries;
    const auto& e = emulated.entries;
    const size_t n = std::min(h.size(), e.size());
    size_t i = 0;
    // A run record stands for its accesses: the same access, as often.
    while (i < n && sim::SameAccess(h[i], e[i]) && h[i].count == e[i].count) {
        ++i;
    }
    // Reaching n is not enough: when one trace is a prefix of the other, i equals n but the sizes
    // differ, and the longer one has an entry too many.
    if (i == n && h.size() == e.size()) {
        return "";
    }
    std::ostringstream os;
    os << "the traces differ at entry " << i << " (host " << h.size() << " entries, emulated "
       << e.size() << ")\n";
    // Up to three shared entries give the context: for i = 5 they are 2, 3 and 4, for i = 1 only
    // 0. The test on i keeps the unsigned subtraction from wrapping. Printing the host's side is
    // enough, since both matched up to here.
    for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k) {
        os << "  both:     " << sim::FormatEntry(h[k]) << "\n";
    }
    os << "  host:     " << (i < h.size() ? sim::FormatEntry(h[i]) : "(trace ended)") << "\n";
    os << "  emulated: " << (i < e.size() ? sim::FormatEntry(e[i]) : "(trace ended)") << "\n";
    return os.str();
}

std::vector<uint8_t> HobListBytes(sim::Board& b) {
    const uint32_t base = b.core->hobListBase();
    // The range goes 8 bytes past hobListEnd(), the size of a HOB header.
    const uint32_t end = b.core->hobListEnd() + 8;
    const uint8_t* p = b.platform->RamPointer(base, end - base);
    // The bytes are copied out, so the result does not depend on the board. A null pointer gives
    // an empty vector.
    return p ? std::vector<uint8_t>(p, p + (end - base)) : std::vector<uint8_t>{};
}

// The HOB list as the report decodes it, so that a difference reads as fields.
std::vector<std::string> DecodedHobs(sim::Board& b) {
    std::vector<std::string> out;
    for (const sim::HobView& h : sim::ReadHobList(b)) {
        std::string line = sim::Hex(h.address) + " " + h.typeName + " " + h.name;
        for (auto& [field, value] : h.fields) {
            line += " " + field + "=" + value;
        }
        out.push_back(line);
    }
    return out;
}

std::vector<std::pair<uint32_t, uint64_t>> MtrrMsrs(sim::Board& b) {
    const sim::MtrrUnit& m = b.platform->cpu.mtrr;
    std::vector<uint32_t> msrs = {0xFE, 0x2FF, 0x250, 0x258, 0x259};
    for (uint32_t f = 0x268; f <= 0x26F; ++f) {
        msrs.push_back(f);
    }
    // Each variable slot takes two neighbouring MSRs, base then mask: slot 1 is 0x202 and 0x203.
    for (uint32_t n = 0; n < m.SlotCount(); ++n) {
        msrs.push_back(0x200 + 2 * n);
        msrs.push_back(0x201 + 2 * n);
    }
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (uint32_t msr : msrs) {
        // Registers the unit does not handle are left out instead of read. The number is stored
        // beside the value, so a register present on one side only shows up as a difference.
        if (m.Handles(msr)) {
            out.push_back({msr, m.Read(msr)});
        }
    }
    return out;
}

// The record written, read back and written again is the same text; both engines' records are
// the same but for what only the engine says (its name, the instructions and stack of each run,
// the module's RAM accesses that only the emulator sees).
void ExpectTheSameRecords(const PlatformCase& p, BootRun* host, const sim::Engine& hostEngine,
                          BootRun* emulated, const sim::Engine& emulatedEngine) {
    sim::BootRecord records[2] = {
        sim::BuildRecord(host->board, hostEngine, host->outcome),
        sim::BuildRecord(emulated->board, emulatedEngine, emulated->outcome)};
    std::string normal[2];
    for (int side = 0; side < 2; ++side) {
        sim::BootRecord& r = records[side];
        const std::string written = sim::RecordJson(r, true);
        EXPECT_EQ(sim::RecordJson(sim::ReadRecordJson(written), true), written)
            << p.file << " (" << r.engine << ")";
        r.engine.clear();
        for (sim::RunStats& s : r.runs) {
            s.instructions = s.peakStackBytes = 0;
        }
        sim::Trace trace;
        trace.entries = r.trace;
        r.trace = sim::WithoutRamAccesses(trace).entries;
        r.traceEntries = r.trace.size();
        std::erase_if(r.sections,
                      [](const sim::ReportSection& s) { return s.key == "ram_accesses"; });
        normal[side] = sim::RecordJson(r, true);
    }
    if (normal[0] != normal[1]) {
        std::istringstream a(normal[0]), b(normal[1]);
        std::string la, lb;
        int line = 1;
        while (std::getline(a, la) && std::getline(b, lb) && la == lb) {
            ++line;
        }
        ADD_FAILURE() << p.file << ": the records part at line " << line << "\n  host:     " << la
                      << "\n  emulated: " << lb;
    }
}

class Differential : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(Differential, TheImageBehavesAsTheHostBuild) {
    const PlatformCase& p = GetParam();
    sim::HostEngine hostEngine;
    auto host = BootWith(p, hostEngine);
    sim::EmulatedEngine emulatedEngine;
    std::unique_ptr<BootRun> emulated;
    try {
        emulated = BootWith(p, emulatedEngine);
    } catch (const sim::EmulationError& e) {
        FAIL() << p.file << ": " << e.what();
    }
    ASSERT_FALSE(host->outcome.stopped) << p.file << ": " << host->outcome.stopped->what;
    ASSERT_FALSE(emulated->outcome.stopped) << p.file << ": " << emulated->outcome.stopped->what;

    const std::string diff = FirstDifference(
        host->board.platform->trace, sim::WithoutRamAccesses(emulated->board.platform->trace));
    EXPECT_TRUE(diff.empty()) << p.file << ": " << diff;
    EXPECT_EQ(host->outcome.preMemoryStatus, emulated->outcome.preMemoryStatus);
    EXPECT_EQ(host->outcome.postMemoryStatus, emulated->outcome.postMemoryStatus);
    EXPECT_EQ(HobListBytes(host->board), HobListBytes(emulated->board)) << p.file;
    EXPECT_EQ(DecodedHobs(host->board), DecodedHobs(emulated->board)) << p.file;

    sim::Cpu& hc = host->board.platform->cpu;
    sim::Cpu& ec = emulated->board.platform->cpu;
    EXPECT_EQ(MtrrMsrs(host->board), MtrrMsrs(emulated->board)) << p.file;
    EXPECT_EQ(hc.mtrr.FormatMtrrState(), ec.mtrr.FormatMtrrState()) << p.file;
    EXPECT_EQ(hc.cr0, ec.cr0);
    EXPECT_EQ(hc.cr3, ec.cr3);
    EXPECT_EQ(hc.cr4, ec.cr4);
    EXPECT_EQ(hc.interruptsEnabled, ec.interruptsEnabled);
    EXPECT_EQ(host->board.platform->timeNs, emulated->board.platform->timeNs);
    // The same memory noted as given outside RAM.
    auto unmapped = [](const BootRun& r) {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (auto& u : r.board.platform->unmappedReads()) {
            out.push_back({u.address, u.unmappedBytes});
        }
        return out;
    };
    EXPECT_EQ(unmapped(*host), unmapped(*emulated)) << p.file;
    const auto& ha = host->board.core->allocations();
    const auto& ea = emulated->board.core->allocations();
    ASSERT_EQ(ha.size(), ea.size());
    for (size_t i = 0; i < ha.size(); ++i) {
        EXPECT_EQ(ha[i].address, ea[i].address);
        EXPECT_EQ(ha[i].pages, ea[i].pages);
        EXPECT_EQ(ha[i].memoryType, ea[i].memoryType);
    }

    // The same runs, each measured; the notification ran from the shadow copy.
    ASSERT_EQ(hostEngine.stats.size(), emulatedEngine.stats.size());
    for (size_t i = 0; i < hostEngine.stats.size(); ++i) {
        const sim::RunStats& s = emulatedEngine.stats[i];
        EXPECT_EQ(hostEngine.stats[i].name, s.name);
        EXPECT_EQ(hostEngine.stats[i].status, s.status) << s.name;
        EXPECT_GT(s.instructions, 0u) << s.name;
        EXPECT_GT(s.peakStackBytes, 0u) << s.name;
    }
    for (auto& n : emulated->board.core->notifications()) {
        if (n.calls == 0) {
            continue;
        }
        EXPECT_NE(emulatedEngine.shadowBase(), 0u);
        EXPECT_GE(n.function, emulatedEngine.shadowBase());
        EXPECT_LT(n.function, emulatedEngine.shadowBase() + emulatedEngine.imageSize());
        EXPECT_GE(n.descriptor, emulatedEngine.shadowBase());
        EXPECT_LT(n.descriptor, emulatedEngine.shadowBase() + emulatedEngine.imageSize());
    }
    ExpectTheSameRecords(p, host.get(), hostEngine, emulated.get(), emulatedEngine);
    // Followed by blocks (as always) or instruction by instruction, the image does the same and
    // its runs measure the same instructions and peak stacks.
    // (Not on the long boots, whose waits would take minutes instruction by instruction.)
    EXPECT_TRUE(emulatedEngine.FollowsBlocks()) << emulatedEngine.WhyEveryInstruction();
    if (IsLong(p)) {
        return;
    }
    sim::EmulatedEngine everyEngine;
    everyEngine.SetFollowEveryInstruction(true);
    auto every = BootWith(p, everyEngine);
    EXPECT_EQ(FirstDifference(every->board.platform->trace, emulated->board.platform->trace), "")
        << p.file;
    ASSERT_EQ(everyEngine.stats.size(), emulatedEngine.stats.size());
    for (size_t i = 0; i < everyEngine.stats.size(); ++i) {
        const sim::RunStats& a = everyEngine.stats[i];
        const sim::RunStats& b = emulatedEngine.stats[i];
        EXPECT_EQ(a.instructions, b.instructions) << p.file << " " << a.name;
        EXPECT_EQ(a.peakStackBytes, b.peakStackBytes) << p.file << " " << a.name;
        EXPECT_EQ(a.status, b.status) << p.file << " " << a.name;
    }
}

TEST(DifferentialReport, NamesTheFirstDifferingEntryWithBothSides) {
    sim::Trace a, b;
    // The value changes with i, so no two neighbouring writes are the same access. Only entry 3
    // differs, with 3 on one side and 0xBAD on the other.
    for (uint32_t i = 0; i < 5; ++i) {
        a.Add({sim::AccessKind::IoWrite, 4, 0x80, i, 0, "", ""});
        b.Add({sim::AccessKind::IoWrite, 4, 0x80, i == 3 ? 0xBAD : i, 0, "", ""});
    }
    EXPECT_EQ(FirstDifference(a, a), "");
    const std::string d = FirstDifference(a, b);
    EXPECT_NE(d.find("entry 3"), std::string::npos) << d;
    EXPECT_NE(d.find("host:     " + sim::FormatEntry(a.entries[3])), std::string::npos) << d;
    EXPECT_NE(d.find("emulated: " + sim::FormatEntry(b.entries[3])), std::string::npos) << d;
    // The three entries left equal the first three of a, so the comparison stops at the end of b
    // and the emulated side has nothing to print.
    b.entries.resize(3);
    EXPECT_NE(FirstDifference(a, b).find("(trace ended)"), std::string::npos);
}

// The platform list is built when the test program starts, so a new .toml file becomes a test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Platforms, Differential, ::testing::ValuesIn(Platforms()),
                         [](const auto& info) { return info.param.name; });

} // namespace
