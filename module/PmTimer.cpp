// Busy waits on the power-management timer. The counter wraps every 4.7 s; the wait compares
// readings modulo 2^24 so that a wrap in the middle of a wait does not end or prolong it.
#include "module/PmTimer.h"

#include "chipset/RegisterAccess.h"

namespace {
constexpr uint32_t ChunkTicks = 0x400000; // no chunk exceeds 2^22 ticks
constexpr uint32_t ChunkMask = ChunkTicks - 1;
constexpr uint32_t PastTargetBit = 0x800000; // sign of (target - reading) modulo 2^24

// Waits until the counter has moved past its starting reading plus Ticks. Returns false when
// the timer stopped changing, so that the caller does not go on waiting on it.
bool WaitTicks(uint32_t Ticks) {
    uint32_t previous = ReadPmTimer();
    const uint32_t target = previous + Ticks;
    uint32_t unchanged = 0;
    for (;;) {
        const uint32_t reading = ReadPmTimer();
        if (((target - reading) & PastTargetBit) != 0) {
            return true;
        }
        if (reading == previous) {
            if (++unchanged >= PmTimerStalledReads) {
                return false;
            }
        } else {
            unchanged = 0;
            previous = reading;
        }
        CpuPause();
    }
}
} // namespace

uint32_t ReadPmTimer() {
    return IoRead32(PmTimerPort);
}

uint64_t PmTicksToNanoseconds(uint64_t Ticks) {
    // Whole seconds first, so that the product below stays far from 2^64.
    const uint64_t seconds = Ticks / PmTimerFrequency;
    const uint64_t rest = Ticks % PmTimerFrequency;
    return seconds * 1000000000ull + rest * 1000000000ull / PmTimerFrequency;
}

void DelayMicroseconds(uint32_t Microseconds) {
    const uint32_t ticks = uint32_t(uint64_t(Microseconds) * PmTimerFrequency / 1000000u);
    // The first chunk is waited even when it is 0, so every wait lasts at least one tick.
    if (!WaitTicks(ticks & ChunkMask)) {
        return;
    }
    for (uint32_t chunk = ticks >> 22; chunk != 0; --chunk) {
        if (!WaitTicks(ChunkTicks)) {
            return;
        }
    }
}
