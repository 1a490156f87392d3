// Just enough decoding of 32-bit x86 code for the emulated engine to follow a translated block
// without a hook on every instruction: each instruction's length, what it does to ESP, whether
// it ends a block, and whether the platform's processor model must carry it out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::x86 {

struct Instruction {
    uint8_t length = 0; // 0: not decoded (unknown opcode, or the bytes end first)
    // ESP after the instruction is ESP before plus espDelta, unless espUnknown: the instruction
    // sets ESP from something else (MOV, LEA, AND, LEAVE, ...), or may.
    int32_t espDelta = 0;
    bool espUnknown = false;
    bool endsBlock = false;      // a jump, call, return, interrupt or halt
    bool processorModel = false; // RDMSR, WRMSR, CPUID, MOV CR, WBINVD, CLI, STI, PUSHFD, SIDT
    bool pause = false;
};

// Decodes the instruction at `code`, of which `available` bytes may be read.
Instruction Decode(const uint8_t* code, size_t available);

} // namespace sim::x86
