// The decoding the emulated engine follows blocks by: lengths, what an instruction does to ESP,
// where blocks end and which instructions the processor model carries out. The images
// themselves are checked whole by the differential test (by blocks and instruction by
// instruction, the same figures); these are the forms that matter for ESP and the model.
#include <gtest/gtest.h>

#include <vector>

#include "sim/X86Decode.h"

namespace {

struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    unsigned length;
    int delta;
    bool unknown;
    bool ends = false;
    bool model = false;
    bool pause = false;
};

TEST(X86Decode, LengthsStackEffectsBlockEndsAndModelInstructions) {
    const Case cases[] = {
        {"push ebp", {0x55}, 1, -4, false},
        {"push word", {0x66, 0x50}, 2, -2, false},
        {"pop esi", {0x5E}, 1, 4, false},
        {"pop esp", {0x5C}, 1, 0, true},
        {"push imm8", {0x6A, 0x01}, 2, -4, false},
        {"push imm32", {0x68, 1, 2, 3, 4}, 5, -4, false},
        {"push [ebp-8]", {0xFF, 0x75, 0xF8}, 3, -4, false},
        {"sub esp, 0x18", {0x83, 0xEC, 0x18}, 3, -0x18, false},
        {"add esp, 0x100", {0x81, 0xC4, 0x00, 0x01, 0, 0}, 6, 0x100, false},
        {"cmp esp, 8", {0x83, 0xFC, 0x08}, 3, 0, false},
        {"and esp, -8", {0x83, 0xE4, 0xF8}, 3, 0, true},
        {"mov ebp, esp", {0x89, 0xE5}, 2, 0, false},
        {"mov esp, ebp", {0x89, 0xEC}, 2, 0, true},
        {"mov esp, [eax]", {0x8B, 0x20}, 2, 0, true},
        {"lea esp, [ebp-0xc]", {0x8D, 0x65, 0xF4}, 3, 0, true},
        {"lea eax, [esp+esi*4+0x12345678]",
         {0x8D, 0x84, 0xB4, 0x78, 0x56, 0x34, 0x12},
         7,
         0,
         false},
        {"mov [esp], eax", {0x89, 0x04, 0x24}, 3, 0, false},
        {"mov dword [0x1000], 5", {0xC7, 0x05, 0, 0x10, 0, 0, 5, 0, 0, 0}, 10, 0, false},
        {"mov ah, 1 (not ESP)", {0x88, 0xE4}, 2, 0, false},
        {"xor esp, esp", {0x31, 0xE4}, 2, 0, true},
        {"leave", {0xC9}, 1, 0, true},
        {"pushad", {0x60}, 1, -32, false},
        {"test eax, imm32", {0xF7, 0xC0, 1, 0, 0, 0}, 6, 0, false},
        {"neg esp", {0xF7, 0xDC}, 2, 0, true},
        {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4, 0, false},
        {"in eax, dx", {0xED}, 1, 0, false},
        {"nop word cs:[eax+eax]", {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, 10, 0, false},
        {"movzx eax, byte [esp+4]", {0x0F, 0xB6, 0x44, 0x24, 0x04}, 5, 0, false},
        {"bt edx, 0x17", {0x0F, 0xBA, 0xE2, 0x17}, 4, 0, false},
        {"call rel32", {0xE8, 0, 0, 0, 0}, 5, -4, false, true},
        {"call [eax+0x18]", {0xFF, 0x50, 0x18}, 3, -4, false, true},
        {"ret", {0xC3}, 1, 4, false, true},
        {"ret 8", {0xC2, 0x08, 0x00}, 3, 12, false, true},
        {"jb rel8", {0x72, 0x10}, 2, 0, false, true},
        {"jne rel32", {0x0F, 0x85, 0, 0, 0, 0}, 6, 0, false, true},
        {"jmp [eax*4+0x1000]", {0xFF, 0x24, 0x85, 0, 0x10, 0, 0}, 7, 0, false, true},
        {"int3", {0xCC}, 1, 0, true, true},
        {"ud2", {0x0F, 0x0B}, 2, 0, true, true},
        {"pause", {0xF3, 0x90}, 2, 0, false, false, false, true},
        {"rdmsr", {0x0F, 0x32}, 2, 0, false, false, true},
        {"wrmsr", {0x0F, 0x30}, 2, 0, false, false, true},
        {"cpuid", {0x0F, 0xA2}, 2, 0, false, false, true},
        {"wbinvd", {0x0F, 0x09}, 2, 0, false, false, true},
        {"cli", {0xFA}, 1, 0, false, false, true},
        {"pushfd", {0x9C}, 1, -4, false, false, true},
        {"mov eax, cr4", {0x0F, 0x20, 0xE0}, 3, 0, false, false, true},
        {"mov cr4, eax", {0x0F, 0x22, 0xE0}, 3, 0, false, false, true},
        {"mov esp, cr0", {0x0F, 0x20, 0xC4}, 3, 0, true, false, true},
        {"sidt [esp]", {0x0F, 0x01, 0x0C, 0x24}, 4, 0, false, false, true},
        {"lidt [esp] (not the model's)", {0x0F, 0x01, 0x1C, 0x24}, 4, 0, false},
        {"rdmsr with a prefix (the emulator's)", {0x66, 0x0F, 0x32}, 3, 0, false},
    };
    for (const Case& c : cases) {
        const sim::x86::Instruction in = sim::x86::Decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(in.length, c.length) << c.what;
        EXPECT_EQ(in.espUnknown, c.unknown) << c.what;
        if (!c.unknown) {
            EXPECT_EQ(in.espDelta, c.delta) << c.what;
        }
        EXPECT_EQ(in.endsBlock, c.ends) << c.what;
        EXPECT_EQ(in.processorModel, c.model) << c.what;
        EXPECT_EQ(in.pause, c.pause) << c.what;
    }
}

// Bytes that end inside an instruction, and opcodes left undecoded, decode to nothing, so the
// engine follows such an image instruction by instruction instead.
TEST(X86Decode, CutOrUnknownInstructionsAreNotDecoded) {
    const std::vector<std::vector<uint8_t>> cases = {
        {0x68, 1, 2},       // push imm32, cut
        {0x8B},             // ModRM missing
        {0x8B, 0x04},       // SIB missing
        {0x0F},             // second opcode byte missing
        {0x0F, 0x04},       // undefined
        {0x66, 0x66, 0x66}, // prefixes only
        {0xD6},             // undefined here
    };
    for (const auto& bytes : cases) {
        EXPECT_EQ(sim::x86::Decode(bytes.data(), bytes.size()).length, 0u) << int(bytes[0]);
    }
}

} // namespace
