// The 64-bit division of the image's compiler support, built for the host, against the host's
// own arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "target/Arith64.h"

namespace {

// Values where shift-and-subtract division goes wrong first: word boundaries, the top bit,
// neighbours of powers of two.
std::vector<uint64_t> EdgeValues() {
    std::vector<uint64_t> v = {1,
                               2,
                               3,
                               7,
                               10,
                               0xFFFF,
                               0x10000,
                               3579545,
                               0xFFFFFFFE,
                               0xFFFFFFFF,
                               0x100000000ull,
                               0x100000001ull,
                               0x1FFFFFFFFull,
                               0x7FFFFFFFFFFFFFFFull,
                               0x8000000000000000ull,
                               0x8000000000000001ull,
                               0xFFFFFFFFFFFFFFFEull,
                               0xFFFFFFFFFFFFFFFFull,
                               0x123456789ABCDEF0ull};
    // The shifts run 0, 7, 14 and so on to 63, so the last step reaches the top bit.
    for (int s = 0; s < 64; s += 7) {
        v.push_back(1ull << s);
        // At s = 0 the plain result would be 0, so the comparison adds 1 and the value pushed is
        // 1. At s = 7 it is 127.
        v.push_back((1ull << s) - 1 + (s == 0));
    }
    uint64_t x = 0x9E3779B97F4A7C15ull; // a fixed pseudo-random sequence
    for (int i = 0; i < 40; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // i stays below 40, so the shift is i itself. The values shrink from the full 64 bits to
        // about 25, which puts operands on both sides of the 32-bit word boundary.
        v.push_back(x >> (i % 48));
    }
    // Zero is here as a dividend. Both tests skip it as a divisor.
    v.push_back(0);
    return v;
}

TEST(Arithmetic, UnsignedDivisionMatchesTheHost) {
    const auto values = EdgeValues();
    for (uint64_t n : values) {
        for (uint64_t d : values) {
            if (d == 0) {
                continue;
            }
            const U64DivResult r = DivideU64(n, d);
            ASSERT_EQ(r.Quotient, n / d) << n << " / " << d;
            ASSERT_EQ(r.Remainder, n % d) << n << " % " << d;
        }
    }
}

TEST(Arithmetic, SignedDivisionTruncatesLikeTheHost) {
    std::vector<int64_t> values;
    for (uint64_t u : EdgeValues()) {
        values.push_back(int64_t(u));
        // Clearing the top bit first keeps the negation from overflowing. For 0x8000000000000001
        // the two pushes are the minimum plus 1, and -1.
        values.push_back(-int64_t(u & 0x7FFFFFFFFFFFFFFFull));
    }
    values.push_back(std::numeric_limits<int64_t>::min());
    for (int64_t n : values) {
        for (int64_t d : values) {
            if (d == 0 || (n == std::numeric_limits<int64_t>::min() && d == -1)) {
                continue; // undefined on the host
            }
            // The quotient rounds toward zero and the remainder takes the sign of the dividend: -7
            // / 2 gives -3 and -1.
            const S64DivResult r = DivideS64(n, d);
            ASSERT_EQ(r.Quotient, n / d) << n << " / " << d;
            ASSERT_EQ(r.Remainder, n % d) << n << " % " << d;
        }
    }
    // The one overflowing case wraps instead of trapping.
    EXPECT_EQ(DivideS64(std::numeric_limits<int64_t>::min(), -1).Quotient,
              std::numeric_limits<int64_t>::min());
    // This agrees with the wrapped quotient: the minimum times -1 wraps back to the minimum, which
    // leaves nothing over.
    EXPECT_EQ(DivideS64(std::numeric_limits<int64_t>::min(), -1).Remainder, 0);
}

} // namespace
