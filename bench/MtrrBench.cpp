// Cost of MtrrSetRangeType and of the block plan on a typical map and on a fragmented one
// that uses every slot. The trace is off, so the figures are the computation and the MSR
// accesses of the simulated processor.
#include <benchmark/benchmark.h>

#include <vector>

#include "mtrr/MtrrCompute.h"
#include "mtrr/MtrrSetRangeType.h"
#include "sim/Platform.h"

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint32_t Width = 39;
constexpr uint64_t Space = uint64_t(1) << Width;

struct Bench {
    sim::Platform platform;
    Bench(uint32_t slots) {
        platform.cpu.SetFeatures(true, true, Width);
        platform.cpu.mtrr = sim::MtrrUnit({true, slots, true, Width});
        platform.cpu.mtrr.Poke(0x2FF, 0xC00); // default UC, MTRRs and fixed ranges enabled
        platform.trace.enabled = false;
        sim::SetActivePlatform(&platform);
    }
    uint32_t ValidSlots() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < platform.cpu.mtrr.SlotCount(); ++i) {
            n += (platform.cpu.mtrr.SlotMask(i) & 0x800) != 0 ? 1 : 0;
        }
        return n;
    }
    void Set(uint64_t base, uint64_t length, MtrrMemoryType type) {
        if (MtrrSetRangeType(base, length, type) != EFI_SUCCESS) {
            std::abort();
        }
    }
};

// RAM WB below 2 GiB with graphics memory and two small holes UC, MMIO UC above: 4 blocks.
void DefaultMap(Bench& b) {
    b.Set(0, 2 * GiB, MtrrWriteBack);
    b.Set(0x7C000000, 64 * MiB, MtrrUncacheable);
    b.Set(0x40000000, 2 * MiB, MtrrUncacheable);
}

// Eight usable slots all in use: RAM of mixed types in eight aligned blocks.
void FragmentedMap(Bench& b) {
    b.Set(0, GiB, MtrrWriteBack);
    b.Set(GiB, 256 * MiB, MtrrWriteThrough);
    b.Set(GiB + 256 * MiB, 256 * MiB, MtrrWriteBack);
    b.Set(GiB + 512 * MiB, 128 * MiB, MtrrWriteProtect);
    b.Set(GiB + 640 * MiB, 64 * MiB, MtrrWriteCombining);
    b.Set(GiB + 704 * MiB, 32 * MiB, MtrrWriteBack);
    b.Set(2 * GiB, GiB, MtrrWriteBack);
    b.Set(4 * GiB, 4 * GiB, MtrrWriteBack);
}

void BM_SetRangeType_DefaultMap_InPlace(benchmark::State& state) {
    Bench b(10);
    DefaultMap(b);
    b.Set(0x7B000000, 16 * MiB, MtrrUncacheable);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MtrrSetRangeType(0x7B000000, 16 * MiB, MtrrUncacheable));
    }
}
BENCHMARK(BM_SetRangeType_DefaultMap_InPlace);

void BM_SetRangeType_DefaultMap_Toggle(benchmark::State& state) {
    Bench b(10);
    DefaultMap(b);
    MtrrMemoryType next = MtrrUncacheable;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MtrrSetRangeType(0x7B000000, 16 * MiB, next));
        next = next == MtrrUncacheable ? MtrrWriteBack : MtrrUncacheable;
    }
}
BENCHMARK(BM_SetRangeType_DefaultMap_Toggle);

void BM_SetRangeType_Fragmented_Toggle(benchmark::State& state) {
    Bench b(10);
    FragmentedMap(b);
    if (b.ValidSlots() != 8) {
        state.SkipWithError("the map is not as intended");
    }
    MtrrMemoryType next = MtrrUncacheable;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MtrrSetRangeType(GiB + 704 * MiB, 32 * MiB, next));
        next = next == MtrrUncacheable ? MtrrWriteBack : MtrrUncacheable;
    }
}
BENCHMARK(BM_SetRangeType_Fragmented_Toggle);

void BM_SetRangeType_Fragmented_OutOfResources(benchmark::State& state) {
    Bench b(10);
    FragmentedMap(b);
    if (b.ValidSlots() != 8 ||
        MtrrSetRangeType(0x20000000, 16 * MiB, MtrrUncacheable) != EFI_OUT_OF_RESOURCES) {
        state.SkipWithError("the map is not as intended");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(MtrrSetRangeType(0x20000000, 16 * MiB, MtrrUncacheable));
    }
}
BENCHMARK(BM_SetRangeType_Fragmented_OutOfResources);

// The range lists that MtrrSetRangeType builds for the two maps (below 1 MiB UC).
std::vector<TypedRange> DefaultList() {
    return {{0, MiB, 0},
            {MiB, 0x40000000 - MiB, 6},
            {0x40000000, 2 * MiB, 0},
            {0x40200000, 0x7C000000 - 0x40200000, 6},
            {0x7C000000, 64 * MiB, 0},
            {2 * GiB, Space - 2 * GiB, 0}};
}
std::vector<TypedRange> FragmentedList() {
    return {{0, MiB, 0},
            {MiB, GiB - MiB, 6},
            {GiB, 256 * MiB, 4},
            {GiB + 256 * MiB, 256 * MiB, 6},
            {GiB + 512 * MiB, 128 * MiB, 5},
            {GiB + 640 * MiB, 64 * MiB, 1},
            {GiB + 704 * MiB, 32 * MiB, 6},
            {GiB + 736 * MiB, 288 * MiB, 0},
            {2 * GiB, GiB, 6},
            {3 * GiB, GiB, 0},
            {4 * GiB, 4 * GiB, 6},
            {8 * GiB, Space - 8 * GiB, 0}};
}

void PlanAll(benchmark::State& state, const std::vector<TypedRange>& list) {
    MtrrBlock blocks[MaxMtrrSlots];
    for (auto _ : state) {
        uint32_t count = 0;
        for (const TypedRange& r : list) {
            if (r.Type != 0) {
                benchmark::DoNotOptimize(PlanRangeBlocks(list.data(), uint32_t(list.size()), blocks,
                                                         9, &count, r.Base, r.Length, r.Type,
                                                         Space / 2));
            }
        }
        benchmark::DoNotOptimize(count);
    }
}
void BM_PlanRangeBlocks_DefaultMap(benchmark::State& state) {
    PlanAll(state, DefaultList());
}
BENCHMARK(BM_PlanRangeBlocks_DefaultMap);
void BM_PlanRangeBlocks_Fragmented(benchmark::State& state) {
    PlanAll(state, FragmentedList());
}
BENCHMARK(BM_PlanRangeBlocks_Fragmented);

} // namespace

BENCHMARK_MAIN();
