// 64-bit division on a 32-bit processor, written with shifts, compares and subtractions only,
// so that it never calls the helpers it implements. The same code runs in the host tests.
#pragma once

#include <stdint.h>

struct U64DivResult {
    uint64_t Quotient;
    uint64_t Remainder;
};

// Divisor must not be 0 (the target helpers trap before calling this).
inline U64DivResult DivideU64(uint64_t Dividend, uint64_t Divisor) {
    const uint32_t divisorHigh = uint32_t(Divisor >> 32);
    const uint32_t dividendHigh = uint32_t(Dividend >> 32);
    if (divisorHigh == 0 && dividendHigh == 0) {
        // Both fit in 32 bits: one native 32-bit division.
        const uint32_t n = uint32_t(Dividend), d = uint32_t(Divisor);
        return {n / d, n % d};
    }
    if (Divisor > Dividend) {
        return {0, Dividend};
    }
    // Align the divisor's top bit with the dividend's, then subtract bit by bit.
    const int shift = __builtin_clzll(Divisor) - __builtin_clzll(Dividend);
    uint64_t d = Divisor << shift;
    uint64_t r = Dividend;
    uint64_t q = 0;
    for (int i = shift; i >= 0; --i) {
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
        d >>= 1;
    }
    return {q, r};
}

struct S64DivResult {
    int64_t Quotient;
    int64_t Remainder;
};

// Truncating division as in C: the remainder has the sign of the dividend. INT64_MIN / -1
// wraps to INT64_MIN.
inline S64DivResult DivideS64(int64_t Dividend, int64_t Divisor) {
    const bool negativeDividend = Dividend < 0;
    const bool negativeQuotient = negativeDividend != (Divisor < 0);
    const uint64_t n = negativeDividend ? 0 - uint64_t(Dividend) : uint64_t(Dividend);
    const uint64_t d = Divisor < 0 ? 0 - uint64_t(Divisor) : uint64_t(Divisor);
    const U64DivResult u = DivideU64(n, d);
    const uint64_t q = negativeQuotient ? 0 - u.Quotient : u.Quotient;
    const uint64_t r = negativeDividend ? 0 - u.Remainder : u.Remainder;
    return {int64_t(q), int64_t(r)};
}
