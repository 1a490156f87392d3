// The power-management timer: conversion to nanoseconds, and waits checked against the
// counter's readings and virtual time, across the 24-bit wrap and on a timer that stopped.
#include "module/PmTimer.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

struct Reading {
    uint64_t timeNs;
    uint32_t value;
};

std::vector<Reading> TimerReads(const sim::Trace& trace) {
    std::vector<Reading> out;
    for (auto& e : trace.entries) {
        if (e.kind == sim::AccessKind::IoRead && e.address == PmTimerPort) {
            EXPECT_EQ(e.width, 4);
            out.push_back({e.timeNs, uint32_t(e.value)});
        }
    }
    return out;
}

uint32_t Ticks(uint32_t from, uint32_t to) {
    return (to - from) & PmTimerCounterMask;
}

// A wait of Ticks past the first reading: it ends at the first reading beyond the target,
// and not one poll earlier.
void ExpectWaitEndedAt(const std::vector<Reading>& reads, size_t first, size_t last,
                       uint32_t ticks) {
    ASSERT_LT(first, last);
    EXPECT_GT(Ticks(reads[first].value, reads[last].value), ticks);
    EXPECT_LE(Ticks(reads[first].value, reads[last - 1].value), ticks);
}

TEST(PmTicksToNanoseconds, IsTheExactFloorOfTheQuotient) {
    EXPECT_EQ(PmTicksToNanoseconds(0), 0u);
    EXPECT_EQ(PmTicksToNanoseconds(1), 279u);
    EXPECT_EQ(PmTicksToNanoseconds(3579545), 1000000000u);
    for (uint64_t t : {3579544ull, 357954ull, 0xFFFFFFull, 0x100000000ull, (1ull << 40) + 12345,
                       (1ull << 52) + 3579544}) {
        const uint64_t exact = uint64_t((unsigned __int128)t * 1000000000u / 3579545u);
        EXPECT_EQ(PmTicksToNanoseconds(t), exact) << t;
    }
}

TEST(DelayMicroseconds, WaitsTheTicksOfTheDurationAndPausesBetweenPolls) {
    const struct { uint32_t us, ticks; } cases[] = {{0, 0}, {1, 3}, {1000, 3579}, {100000, 357954}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.us);
        TestBoard tb;
        tb.ClearTrace();
        const uint64_t before = tb.platform().timeNs;
        DelayMicroseconds(c.us);
        const auto reads = TimerReads(tb.platform().trace);
        ExpectWaitEndedAt(reads, 0, reads.size() - 1, c.ticks);
        EXPECT_GE(tb.platform().timeNs - before, uint64_t(c.ticks) * 1000000000u / 3579545u);
        // A starting reading, then polls with a PAUSE between each two.
        const auto acc = tb.Accesses();
        ASSERT_EQ(acc.size(), 2 * (reads.size() - 1));
        for (size_t i = 0; i < acc.size(); ++i) {
            const bool pause = i >= 2 && i % 2 == 0;
            ASSERT_EQ(acc[i].kind, pause ? sim::AccessKind::Pause : sim::AccessKind::IoRead) << i;
        }
    }
}

TEST(DelayMicroseconds, AWaitAcrossTheWrapEndsOncePastTheTargetModulo2To24) {
    TestBoard tb("[pm_timer]\nstart = 0xFFFF00\n");
    tb.ClearTrace();
    DelayMicroseconds(143); // 511 ticks, from a reading just above 0xFFFF00
    const auto reads = TimerReads(tb.platform().trace);
    EXPECT_GE(reads.front().value, 0xFFFF00u);
    EXPECT_LT(reads.back().value, 0x200u); // the counter wrapped to 0 on the way
    ExpectWaitEndedAt(reads, 0, reads.size() - 1, 511);
    EXPECT_GE(reads.back().timeNs - reads.front().timeNs, 511ull * 1000000000u / 3579545u);
}

TEST(DelayMicroseconds, LongWaitsGoInChunksEachFromAFreshReading) {
    // 1.2 s is 4295454 ticks: a first chunk of 0x18B5E, then one of 0x400000. Slow accesses
    // keep the number of polls small.
    TestBoard tb("[clock]\nio_access_ns = 100000\npause_ns = 100000\n");
    tb.ClearTrace();
    DelayMicroseconds(1200000);
    const auto reads = TimerReads(tb.platform().trace);
    // A chunk starts with a reading that directly follows the previous chunk's last poll and
    // is directly followed by its own first poll: three reads without a PAUSE between.
    const auto acc = tb.Accesses();
    std::vector<size_t> chunkEnds; // indexes into reads
    size_t readIndex = 0;
    for (size_t i = 0; i < acc.size(); ++i) {
        if (acc[i].kind != sim::AccessKind::IoRead) {
            continue;
        }
        const bool start = i > 0 && i + 1 < acc.size() &&
                           acc[i - 1].kind == sim::AccessKind::IoRead &&
                           acc[i + 1].kind == sim::AccessKind::IoRead;
        if (start) {
            chunkEnds.push_back(readIndex - 1);
        }
        ++readIndex;
    }
    chunkEnds.push_back(reads.size() - 1);
    ASSERT_EQ(chunkEnds.size(), 2u);
    ExpectWaitEndedAt(reads, 0, chunkEnds[0], 0x18B5E);
    ExpectWaitEndedAt(reads, chunkEnds[0] + 1, chunkEnds[1], 0x400000);
}

TEST(DelayMicroseconds, ATimerThatNeverChangesEndsTheWholeWaitAfterTheStallBound) {
    for (const char* toml :
         {"[pm_timer]\nstart = 0x123456\nstopped = true\n", "[pm_timer]\npresent = false\n"}) {
        SCOPED_TRACE(toml);
        TestBoard tb(toml);
        tb.ClearTrace();
        DelayMicroseconds(3000000); // three chunks; none may start once the timer stalled
        const auto reads = TimerReads(tb.platform().trace);
        ASSERT_EQ(reads.size(), 1u + PmTimerStalledReads);
        for (auto& r : reads) {
            ASSERT_EQ(r.value, reads.front().value);
        }
    }
}

TEST(DelayMicroseconds, ACountingTimerPolledFarFasterThanItTicksStillWaitsInFull) {
    // 2 ns per poll: some 140 polls see each reading before the counter moves on.
    for (uint32_t us : {0u, 10u}) {
        SCOPED_TRACE(us);
        TestBoard tb("[clock]\nio_access_ns = 1\npause_ns = 1\n");
        tb.ClearTrace();
        DelayMicroseconds(us);
        const auto reads = TimerReads(tb.platform().trace);
        const uint32_t ticks = uint32_t(uint64_t(us) * 3579545 / 1000000);
        ExpectWaitEndedAt(reads, 0, reads.size() - 1, ticks);
        EXPECT_EQ(Ticks(reads.front().value, reads.back().value), ticks + 1);
        EXPECT_GT(reads.size(), 100u * (ticks + 1));
    }
}

} // namespace
