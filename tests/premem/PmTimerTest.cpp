// The power-management timer: conversion to nanoseconds, and waits checked against the
// counter's readings and virtual time, across the 24-bit wrap and on a timer that stopped.
#include "module/PmTimer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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
            // A run of equal readings stands for its reads, evenly spaced.
            const uint64_t step = e.count > 1 ? (e.lastTimeNs - e.timeNs) / (e.count - 1) : 0;
            for (uint64_t n = 0; n < e.count; ++n) {
                out.push_back({e.timeNs + n * step, uint32_t(e.value)});
            }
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
        tb.platform().trace.keepEveryReading = true; // every timer reading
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
    tb.platform().trace.keepEveryReading = true; // every timer reading
    tb.ClearTrace();
    DelayMicroseconds(143); // 511 ticks, from a reading just above 0xFFFF00
    const auto reads = TimerReads(tb.platform().trace);
    EXPECT_GE(reads.front().value, 0xFFFF00u);
    EXPECT_LT(reads.back().value, 0x200u); // the counter wrapped to 0 on the way
    ExpectWaitEndedAt(reads, 0, reads.size() - 1, 511);
    EXPECT_GE(reads.back().timeNs - reads.front().timeNs, 511ull * 1000000000u / 3579545u);
}

// The index into the timer reads of each chunk's last poll. A chunk starts with a reading
// that directly follows the previous chunk's last poll and is directly followed by its own
// first poll: three reads without a PAUSE between.
std::vector<size_t> ChunkEnds(TestBoard& tb) {
    const auto acc = tb.Accesses();
    std::vector<size_t> chunkEnds;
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
    chunkEnds.push_back(readIndex - 1);
    return chunkEnds;
}

// 1.2 s is 4295454 ticks: a first chunk of 0x18B5E, then one of 0x400000. Slow accesses keep
// the number of polls small.
constexpr const char* SlowPolls = "[clock]\nio_access_ns = 100000\npause_ns = 100000\n";

TEST(DelayMicroseconds, LongWaitsGoInChunksEachFromAFreshReading) {
    TestBoard tb(SlowPolls);
    tb.platform().trace.keepEveryReading = true; // every timer reading
    tb.ClearTrace();
    DelayMicroseconds(1200000);
    const auto reads = TimerReads(tb.platform().trace);
    const auto chunkEnds = ChunkEnds(tb);
    ASSERT_EQ(chunkEnds.size(), 2u);
    ExpectWaitEndedAt(reads, 0, chunkEnds[0], 0x18B5E);
    ExpectWaitEndedAt(reads, chunkEnds[0] + 1, chunkEnds[1], 0x400000);
}

TEST(DelayMicroseconds, AFullChunkDoesNotEndOnTheReadingOfItsTarget) {
    // Where the second chunk starts, from a first run; then the same wait on a timer that
    // stops on that chunk's target: the chunk is not over there, so only the stall bound
    // ends it.
    uint32_t target = 0;
    {
        TestBoard tb(SlowPolls);
        tb.platform().trace.keepEveryReading = true; // every timer reading
        tb.ClearTrace();
        DelayMicroseconds(1200000);
        const auto reads = TimerReads(tb.platform().trace);
        const auto chunkEnds = ChunkEnds(tb);
        ASSERT_EQ(chunkEnds.size(), 2u);
        target = reads[chunkEnds[0] + 1].value + 0x400000;
    }
    const uint64_t stopNs = (uint64_t(target) * 1000000000u + 3579545 - 1) / 3579545;
    TestBoard tb(std::string(SlowPolls) + "[pm_timer]\nstop_after_ns = " + std::to_string(stopNs) +
                 "\n");
    tb.platform().trace.keepEveryReading = true; // every timer reading
    tb.ClearTrace();
    DelayMicroseconds(1200000);
    const auto reads = TimerReads(tb.platform().trace);
    ASSERT_GT(reads.size(), PmTimerStalledReads);
    EXPECT_EQ(reads.back().value, target);
    EXPECT_EQ(reads[reads.size() - 1 - PmTimerStalledReads].value, target);
}

// Ends the test program when the code under test does not return in time, so that a wait
// that never ends fails the test instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "the wait did not end within %lld s\n",
                               (long long)limit.count());
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

TEST(DelayMicroseconds, ATimerThatStopsChangingEndsTheWholeWaitAfterTheStallBound) {
    const struct {
        const char* toml;
        bool countedFirst; // the counter moved before it stopped
    } cases[] = {
        {"[pm_timer]\nstart = 0x123456\nstopped = true\n", false},
        {"[pm_timer]\npresent = false\n", false},
        // Stops 50 us into the first chunk, after some 180 ticks of counting.
        {"[pm_timer]\nstart = 0x123456\nstop_after_ns = 50000\n", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.toml);
        TestBoard tb(c.toml);
        tb.platform().trace.keepEveryReading = true; // every timer reading
        tb.ClearTrace();
        {
            Watchdog watchdog(std::chrono::seconds(30));
            DelayMicroseconds(3000000); // three chunks; none may start once the timer stalled
        }
        const auto reads = TimerReads(tb.platform().trace);
        // The wait ends at the bound's count of reads that repeat the last changed reading.
        ASSERT_GT(reads.size(), PmTimerStalledReads);
        const size_t held = reads.size() - 1 - PmTimerStalledReads;
        for (size_t i = held; i < reads.size(); ++i) {
            ASSERT_EQ(reads[i].value, reads.back().value) << i;
        }
        if (c.countedFirst) {
            ASSERT_GT(held, 0u);
            EXPECT_NE(reads[held - 1].value, reads.back().value);
            EXPECT_GT(Ticks(reads.front().value, reads.back().value), 100u);
        } else {
            EXPECT_EQ(held, 0u);
        }
        // The report names the wait that ran out.
        const auto polls = sim::LongPolls(tb.platform().trace);
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_EQ(polls[0].poll.reads, reads.size());
        EXPECT_NE(polls[0].waitRanOut.find("timer stalled"), std::string::npos);
    }
}

TEST(DelayMicroseconds, ACountingTimerPolledFarFasterThanItTicksStillWaitsInFull) {
    // 2 ns per poll: some 140 polls see each reading before the counter moves on.
    // At 300 us the polls that repeat a reading add up to more than the stall bound over the
    // whole wait, though never for one reading.
    for (uint32_t us : {0u, 10u, 300u}) {
        SCOPED_TRACE(us);
        TestBoard tb("[clock]\nio_access_ns = 1\npause_ns = 1\n");
        tb.platform().trace.keepEveryReading = true; // every timer reading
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
