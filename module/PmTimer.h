// Timing on the ACPI power-management timer (port 0x408, 3579545 Hz, 24 bits counted).
#pragma once

#include <stdint.h>

constexpr uint16_t PmTimerPort = 0x408;
constexpr uint32_t PmTimerFrequency = 3579545;

uint32_t ReadPmTimer();
uint64_t PmTicksToNanoseconds(uint64_t Ticks);
void DelayMicroseconds(uint32_t Microseconds);
