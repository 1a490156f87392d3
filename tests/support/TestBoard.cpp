/*
 * Gives tests a simulated board and turns what it records into values they can compare. Platform
 * text is parsed into a document and built into a board, and the engine is attached to that
 * board's platform and core; a boot then fills the trace that the access and progress helpers
 * read.
 */
#include "support/TestBoard.h"

#include "sim/Report.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace testsupport {

std::ostream& operator<<(std::ostream& os, const Access& a) {
    char buf[96];
    // Widths are held in bytes and printed in bits, so W32(0x10, 1) shows 32, then 0x10 = 0x1.
    std::snprintf(buf, sizeof buf, "{%s %u 0x%llX = 0x%llX}", sim::AccessKindName(a.kind),
                  a.width * 8, (unsigned long long)a.address, (unsigned long long)a.value);
    return os << buf;
}

std::vector<Access> HardwareAccesses(const sim::Trace& trace,
                                     std::initializer_list<sim::AccessKind> kinds) {
    std::vector<Access> out;
    for (auto& e : trace.entries) {
        if (e.kind == sim::AccessKind::Marker || e.kind == sim::AccessKind::Service) {
            continue;
        }
        // An empty list of kinds selects every hardware kind.
        bool wanted = kinds.size() == 0;
        for (auto k : kinds) {
            wanted = wanted || k == e.kind;
        }
        // A run record stands for its accesses, each one listed.
        for (uint64_t n = 0; wanted && n < e.count; ++n) {
            out.push_back({e.kind, e.width, e.address, e.value});
        }
    }
    return out;
}

std::vector<Access> Writes(const sim::Trace& trace) {
    return HardwareAccesses(trace, {sim::AccessKind::MmioWrite, sim::AccessKind::IoWrite});
}

std::vector<uint32_t> ProgressValues(const sim::Trace& trace) {
    std::vector<uint32_t> out;
    for (auto& c : sim::ProgressCodes(trace.entries)) {
        out.push_back(c.value);
    }
    return out;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // This is a non-fatal check: the test is marked failed but goes on with an empty string.
    EXPECT_FALSE(ss.str().empty()) << path << " cannot be read or is empty";
    return ss.str();
}

std::string PlatformError(const std::string& platformToml) {
    try {
        auto doc = sim::ConfigDocument::Parse(platformToml, "bad.toml");
        sim::BuildBoard(*doc, "bad");
    } catch (const sim::ConfigError& e) {
        return e.what();
    }
    return "";
}

TestBoard::TestBoard(const std::string& platformToml) {
    // The order matters: the board is built from the document, and the engine needs the platform
    // and core that building creates.
    doc_ = sim::ConfigDocument::Parse(platformToml, "test.toml");
    board = sim::BuildBoard(*doc_, "test platform");
    engine.Attach(*board.platform, *board.core);
}

sim::BootOutcome TestBoard::Boot() {
    return sim::RunBoot(board, engine);
}

std::string HobField(sim::Board& board, const std::string& hob, const std::string& field) {
    for (auto& h : sim::ReadHobList(board)) {
        if (h.name == hob) {
            for (auto& [k, v] : h.fields) {
                // A HOB of the right name without the field does not end the search; later ones of
                // that name are tried too.
                if (k == field) {
                    return v;
                }
            }
        }
    }
    return "";
}

} // namespace testsupport
