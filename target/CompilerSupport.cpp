// What the compiler may call in a freestanding 32-bit image: the 64-bit division helpers of
// this target's calling convention (arguments on the stack, result in EDX:EAX, the callee pops
// its 16 bytes of arguments) and the plain memory functions.
#include <stddef.h>
#include <stdint.h>

#include "target/Arith64.h"

// The asm labels give the helpers their exact link names; __stdcall makes them pop their
// arguments.
extern "C" {
uint64_t __stdcall UnsignedDivide64(uint64_t Dividend, uint64_t Divisor) __asm__("__aulldiv");
uint64_t __stdcall UnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) __asm__("__aullrem");
int64_t __stdcall SignedDivide64(int64_t Dividend, int64_t Divisor) __asm__("__alldiv");
int64_t __stdcall SignedRemainder64(int64_t Dividend, int64_t Divisor) __asm__("__allrem");
// The C convention whatever the default of the build: the compiler calls them so.
__attribute__((cdecl)) void* memset(void* Buffer, int Value, size_t Length);
__attribute__((cdecl)) void* memcpy(void* Destination, const void* Source, size_t Length);
__attribute__((cdecl)) void* memmove(void* Destination, const void* Source, size_t Length);
}

namespace {

// EDX:EAX / Divisor in one divide instruction; the high word must be below the divisor, so
// that the quotient fits in 32 bits.
inline uint32_t DivideWord(uint32_t High, uint32_t Low, uint32_t Divisor, uint32_t* Remainder) {
    uint32_t quotient;
    __asm__("divl %4" : "=a"(quotient), "=d"(*Remainder) : "a"(Low), "d"(High), "rm"(Divisor));
    return quotient;
}

// The unsigned helpers with the processor's 64-by-32-bit divide: far shorter than the
// shift-and-subtract division of Arith64.h, which the signed helpers keep.
// Inlined into each helper: the image links only the ones it calls, and a result returned
// through memory costs more than the division.
__attribute__((always_inline)) inline U64DivResult DivideUnsigned(uint64_t Dividend,
                                                                  uint64_t Divisor) {
    const uint32_t divisorHigh = uint32_t(Divisor >> 32);
    uint32_t rest;
    if (divisorHigh == 0) {
        // Long division by a 32-bit divisor: the high word, then the remainder and low word.
        const uint32_t d = uint32_t(Divisor);
        const uint32_t high = DivideWord(0, uint32_t(Dividend >> 32), d, &rest);
        const uint32_t low = DivideWord(rest, uint32_t(Dividend), d, &rest);
        return {(uint64_t(high) << 32) | low, rest};
    }
    // A divisor of 2^32 or more gives a quotient of 32 bits. Half the dividend divided by the
    // divisor's top 32 bits (normalised) estimates it; scaled back and lowered by one, the
    // estimate is the quotient or one below it.
    // The shifts stay below 32, so they are 32-bit shifts.
    const uint32_t shift = uint32_t(__builtin_clz(divisorHigh));
    const uint32_t top = (divisorHigh << shift) | ((uint32_t(Divisor) >> 1) >> (31 - shift));
    const uint32_t estimate =
        DivideWord(uint32_t(Dividend >> 33), uint32_t(Dividend >> 1), top, &rest);
    uint32_t quotient = estimate >> (31 - shift);
    if (quotient != 0) {
        --quotient;
    }
    uint64_t remainder = Dividend - uint64_t(quotient) * Divisor;
    if (remainder >= Divisor) {
        ++quotient;
        remainder -= Divisor;
    }
    return {quotient, remainder};
}

} // namespace

// A division by zero stops the processor here, as the hardware's divide instruction would.
uint64_t __stdcall UnsignedDivide64(uint64_t Dividend, uint64_t Divisor) {
    if (Divisor == 0) {
        __builtin_trap();
    }
    return DivideUnsigned(Dividend, Divisor).Quotient;
}

uint64_t __stdcall UnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) {
    if (Divisor == 0) {
        __builtin_trap();
    }
    return DivideUnsigned(Dividend, Divisor).Remainder;
}

int64_t __stdcall SignedDivide64(int64_t Dividend, int64_t Divisor) {
    if (Divisor == 0) {
        __builtin_trap();
    }
    return DivideS64(Dividend, Divisor).Quotient;
}

int64_t __stdcall SignedRemainder64(int64_t Dividend, int64_t Divisor) {
    if (Divisor == 0) {
        __builtin_trap();
    }
    return DivideS64(Dividend, Divisor).Remainder;
}

// String instructions, a word at a time where they can: the notification copies a page of the
// debug unit's buffer and clears a few KiB of working state. The direction flag is clear on
// entry, as the calling convention guarantees, and is left clear.
void* memset(void* Buffer, int Value, size_t Length) {
    void* d = Buffer;
    size_t words = Length / 4;
    size_t bytes = Length % 4;
    const uint32_t pattern = uint32_t(uint8_t(Value)) * 0x01010101u;
    __asm__ volatile("rep stosl\n\tmovl %3, %%ecx\n\trep stosb"
                     : "+D"(d), "+c"(words)
                     : "a"(pattern), "r"(bytes)
                     : "memory");
    return Buffer;
}

void* memmove(void* Destination, const void* Source, size_t Length) {
    void* d = Destination;
    const void* s = Source;
    if (uintptr_t(Destination) - uintptr_t(Source) >= Length) {
        // The destination does not start inside the source: forward, words then the rest.
        size_t words = Length / 4;
        size_t bytes = Length % 4;
        __asm__ volatile("rep movsl\n\tmovl %3, %%ecx\n\trep movsb"
                         : "+D"(d), "+S"(s), "+c"(words)
                         : "r"(bytes)
                         : "memory");
    } else {
        // It starts inside the source: backward, from the last byte.
        d = static_cast<uint8_t*>(d) + Length - 1;
        s = static_cast<const uint8_t*>(s) + Length - 1;
        __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(Length) : : "memory");
    }
    return Destination;
}

void* memcpy(void* Destination, const void* Source, size_t Length) {
    return memmove(Destination, Source, Length);
}
