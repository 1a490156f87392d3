// Long run of the MtrrSetRangeType property cases: mtrr_soak [--seed FIRST] [--count N].
// Stops at the first failing case and prints it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MtrrProperty.h"

int main(int argc, char** argv) {
    uint64_t first = 1, count = 1000000;
    // Options are taken as pairs of name and value; base 0 lets the numbers be given in hex with
    // 0x.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seed") == 0) {
            first = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (std::strcmp(argv[i], "--count") == 0) {
            count = std::strtoull(argv[i + 1], nullptr, 0);
        } else {
            std::fprintf(stderr, "usage: %s [--seed FIRST] [--count N]\n", argv[0]);
            return 2;
        }
    }
    // One platform serves the whole run: constructing it makes it the active one, which
    // RunPropertyCase requires. The stats add up over the cases.
    mtrrtest::MtrrTestPlatform p;
    mtrrtest::PropertyStats stats;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        const std::string failure = mtrrtest::RunPropertyCase(p, seed, stats);
        if (!failure.empty()) {
            std::printf("FAILED %s\n", failure.c_str());
            return 1;
        }
        // Counts from first, so progress appears after each 100000 cases whatever the starting
        // seed.
        if ((seed - first + 1) % 100000 == 0) {
            std::printf("%s\n", mtrrtest::FormatStats(stats).c_str());
            std::fflush(stdout);
        }
    }
    std::printf("%s\n", mtrrtest::FormatStats(stats).c_str());
    return 0;
}
