// Test fixtures: a board built from platform-file text, with the host engine attached, and
// helpers to compare recorded accesses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

namespace testsupport {

// One hardware access as tests write them.
struct Access {
    sim::AccessKind kind;
    unsigned width; // bytes
    uint64_t address;
    uint64_t value;
    bool operator==(const Access&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Access& a);

inline Access R8(uint64_t a, uint64_t v) {
    return {sim::AccessKind::MmioRead, 1, a, v};
}
inline Access W8(uint64_t a, uint64_t v) {
    return {sim::AccessKind::MmioWrite, 1, a, v};
}
inline Access R16(uint64_t a, uint64_t v) {
    return {sim::AccessKind::MmioRead, 2, a, v};
}
inline Access W16(uint64_t a, uint64_t v) {
    return {sim::AccessKind::MmioWrite, 2, a, v};
}
inline Access R32(uint64_t a, uint64_t v) {
    return {sim::AccessKind::MmioRead, 4, a, v};
}
inline Access W32(uint64_t a, uint64_t v) {
    return {sim::AccessKind::MmioWrite, 4, a, v};
}
inline Access IoR32(uint64_t p, uint64_t v) {
    return {sim::AccessKind::IoRead, 4, p, v};
}
inline Access IoW32(uint64_t p, uint64_t v) {
    return {sim::AccessKind::IoWrite, 4, p, v};
}
inline Access IoW8(uint64_t p, uint64_t v) {
    return {sim::AccessKind::IoWrite, 1, p, v};
}
inline Access MsrR(uint64_t m, uint64_t v) {
    return {sim::AccessKind::MsrRead, 8, m, v};
}
inline Access MsrW(uint64_t m, uint64_t v) {
    return {sim::AccessKind::MsrWrite, 8, m, v};
}

// The hardware accesses of a trace (markers and service calls left out), optionally only
// those of the given kinds.
std::vector<Access> HardwareAccesses(const sim::Trace& trace,
                                     std::initializer_list<sim::AccessKind> kinds = {});
// Only memory-mapped and I/O writes.
std::vector<Access> Writes(const sim::Trace& trace);
// The 32-bit values written to port 0x80.
std::vector<uint32_t> ProgressValues(const sim::Trace& trace);

// The whole text of a file (a platform file, a page of the documentation); a failure when it
// cannot be read or is empty.
std::string FileText(const std::string& path);

// The error a platform file is refused with ("" when the board builds).
std::string PlatformError(const std::string& platformToml);

// A board with the host engine attached, ready for a whole boot or for calling one module
// function directly (the services pointer is in place and the platform is active).
class TestBoard {
  public:
    explicit TestBoard(const std::string& platformToml = "");
    sim::Board board;
    sim::HostEngine engine;
    sim::Platform& platform() { return *board.platform; }
    sim::PeiCore& core() { return *board.core; }
    const EFI_PEI_SERVICES** services() { return engine.services(); }
    sim::BootOutcome Boot();
    void ClearTrace() { board.platform->trace.Clear(); }
    const sim::ConfigDocument& document() const { return *doc_; }
    std::vector<Access> Accesses() { return HardwareAccesses(board.platform->trace); }

  private:
    std::unique_ptr<sim::ConfigDocument> doc_;
};

// A decoded field of the first HOB of that name in the board's HOB list, or "" when there is
// none.
std::string HobField(sim::Board& board, const std::string& hob, const std::string& field);

} // namespace testsupport
