// Which variant of the SoC this is, from the host bridge at 0:0:0.
#pragma once

#include <stdint.h>

constexpr uint8_t SocFamilyUnknown = 0xFF;
constexpr uint8_t SteppingUnknown = 0xFF;

uint8_t GetSocFamily();
uint8_t GetSteppingCode();
uint8_t GetRootPortCount();
