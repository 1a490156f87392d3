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

// A division by zero stops the processor here, as the hardware's divide instruction would.
uint64_t __stdcall UnsignedDivide64(uint64_t Dividend, uint64_t Divisor) {
    if (Divisor == 0) {
        __builtin_trap();
    }
    return DivideU64(Dividend, Divisor).Quotient;
}

uint64_t __stdcall UnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) {
    if (Divisor == 0) {
        __builtin_trap();
    }
    return DivideU64(Dividend, Divisor).Remainder;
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
