// Timing on the ACPI power-management timer (port 0x408, 3579545 Hz, 24 bits counted).
#pragma once

#include <stdint.h>

constexpr uint16_t PmTimerPort = 0x408;
constexpr uint32_t PmTimerFrequency = 3579545;
// The counter's width: readings and differences of readings are taken modulo 2^24.
constexpr uint32_t PmTimerCounterMask = 0x00FFFFFF;
// A wait gives up once this many reads in a row return the same value: a counting timer
// changes every 280 ns, far sooner than the time of so many port reads, so only a timer that
// is switched off or absent ends a wait this way.
constexpr uint32_t PmTimerStalledReads = 0x10000;

uint32_t ReadPmTimer();
uint64_t PmTicksToNanoseconds(uint64_t Ticks);
void DelayMicroseconds(uint32_t Microseconds);
