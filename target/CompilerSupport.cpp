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
void* memset(void* Buffer, int Value, size_t Length);
void* memcpy(void* Destination, const void* Source, size_t Length);
void* memmove(void* Destination, const void* Source, size_t Length);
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

// Byte loops: this file is built with -fno-builtin so they are not turned back into calls of
// themselves.
void* memset(void* Buffer, int Value, size_t Length) {
    auto* b = static_cast<uint8_t*>(Buffer);
    for (size_t i = 0; i < Length; ++i) {
        b[i] = uint8_t(Value);
    }
    return Buffer;
}

void* memmove(void* Destination, const void* Source, size_t Length) {
    auto* d = static_cast<uint8_t*>(Destination);
    auto* s = static_cast<const uint8_t*>(Source);
    if (d < s) {
        for (size_t i = 0; i < Length; ++i) {
            d[i] = s[i];
        }
    } else if (d > s) {
        for (size_t i = Length; i > 0; --i) {
            d[i - 1] = s[i - 1];
        }
    }
    return Destination;
}

void* memcpy(void* Destination, const void* Source, size_t Length) {
    return memmove(Destination, Source, Length);
}
