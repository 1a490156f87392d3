// Cost of MtrrSetRangeType and of the block plan on a typical map and on a fragmented one
// that uses every slot, and the two planners side by side on the same maps. The trace is off,
// so the figures are the computation and the MSR accesses of the simulated processor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "mtrr/MtrrCompute.h"
#include "mtrr/MtrrExactPlan.h"
#include "mtrr/MtrrPlan.h"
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

// The range list as MtrrSetRangeType has it: the map laid over the default type, then
// [0, 1 MiB) UC.
struct Layer {
    uint64_t base, length;
    uint32_t type;
};
std::vector<TypedRange> ListOf(uint32_t defaultType, const std::vector<Layer>& layers) {
    std::vector<TypedRange> list(2 * MaxMtrrSlots + 2);
    list[0] = {0, Space, defaultType};
    uint32_t n = 1;
    for (const Layer& l : layers) {
        if (SetTypeInRangeList(list.data(), uint32_t(list.size()), &n, l.base, l.length, l.type) !=
            EFI_SUCCESS) {
            break;
        }
    }
    (void)SetTypeInRangeList(list.data(), uint32_t(list.size()), &n, 0, MiB, 0);
    list.resize(n);
    return list;
}

// Memory maps as platforms have them: RAM below and above 4 GiB, the MMIO hole, stolen and
// frame-buffer memory, flash, a few small holes of other types, the debug windows UC.
std::vector<Layer> RealisticMap(std::mt19937_64& gen, uint32_t& defaultType) {
    auto below = [&](uint64_t n) { return gen() % n; };
    std::vector<Layer> m;
    defaultType = below(5) == 0 ? 6 : 0;
    const uint64_t lowTop = (16 + below(209)) * 16 * MiB;
    m.push_back({0, lowTop, 6});
    if (below(2) == 0) {
        m.push_back({4 * GiB, (1 + below(32)) * 256 * MiB, 6});
    }
    if (defaultType == 6) {
        m.push_back({lowTop, 4 * GiB - lowTop, 0});
    }
    for (uint64_t k = below(4); k > 0; --k) {
        const uint64_t grain = uint64_t(1) << (12 + below(15));
        const uint64_t length = grain * (1 + below(4));
        if (length + MiB < lowTop) {
            m.push_back({MiB + below((lowTop - MiB - length) / grain) * grain, length,
                         uint32_t(below(3) == 0 ? 4 : 0)});
        }
    }
    if (below(2) == 0) {
        m.push_back({lowTop - 64 * MiB, 64 * MiB, 0}); // stolen memory
    }
    if (below(2) == 0 && lowTop + 512 * MiB <= 4 * GiB - 16 * MiB) {
        m.push_back({(lowTop + 256 * MiB - 1) / (256 * MiB) * (256 * MiB), 256 * MiB, 1});
    }
    m.push_back({4 * GiB - 16 * MiB, 16 * MiB, 5});
    return m;
}

struct Timing {
    double nsPerCall;
    uint32_t blocks;
    EFI_STATUS status;
};
Timing TimePlanner(MtrrPlanner planner, const std::vector<TypedRange>& list, uint32_t def,
                   uint32_t usable) {
    MtrrBlock blocks[MaxMtrrSlots];
    uint32_t count = 0;
    EFI_STATUS status = 0;
    auto once = [&] {
        count = 0;
        status = planner == MtrrPlanner::Exact
                     ? PlanExactBlocks(list.data(), uint32_t(list.size()), def, Space / 2, blocks,
                                       usable, &count, nullptr)
                     : PlanGreedyBlocks(list.data(), uint32_t(list.size()), def, Space / 2, blocks,
                                        usable + 1, &count);
        benchmark::DoNotOptimize(count);
    };
    once();
    uint32_t blocksOut = count;
    if (planner == MtrrPlanner::Greedy && count > 0 && blocks[0].Base == 0 &&
        blocks[0].Length == MiB) {
        --blocksOut;
    }
    const int rounds = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        once();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return {ns / rounds, blocksOut, status};
}

// Both planners on the same maps: time per call and blocks, and their ratio.
void ComparePlanners() {
    std::printf("\nPlanners side by side (30 usable slots, width %u; time per planning of the "
                "whole map)\n",
                Width);
    std::printf("%-14s %7s %12s %12s %7s %8s %8s %11s\n", "map", "ranges", "greedy ns", "exact ns",
                "ratio", "greedy", "exact", "exact steps");
    double greedySum = 0, exactSum = 0;
    auto row = [&](const char* name, const std::vector<TypedRange>& list, uint32_t def) {
        const Timing g = TimePlanner(MtrrPlanner::Greedy, list, def, 30);
        const Timing e = TimePlanner(MtrrPlanner::Exact, list, def, 30);
        greedySum += g.nsPerCall;
        exactSum += e.nsPerCall;
        auto blocks = [](const Timing& t) {
            return t.status == EFI_SUCCESS ? std::to_string(t.blocks) : std::string("refused");
        };
        MtrrBlock scratch[MaxMtrrSlots];
        uint32_t count = 0, steps = 0;
        PlanExactBlocks(list.data(), uint32_t(list.size()), def, Space / 2, scratch, 30, &count,
                        &steps);
        std::printf("%-14s %7zu %12.0f %12.0f %7.1f %8s %8s %11u\n", name, list.size(), g.nsPerCall,
                    e.nsPerCall, e.nsPerCall / g.nsPerCall, blocks(g).c_str(), blocks(e).c_str(),
                    steps);
    };
    row("default", DefaultList(), 0);
    row("fragmented", FragmentedList(), 0);
    std::mt19937_64 gen(14);
    for (int i = 0; i < 8; ++i) {
        uint32_t def = 0;
        const std::vector<Layer> map = RealisticMap(gen, def);
        const std::string name = "realistic " + std::to_string(i + 1);
        row(name.c_str(), ListOf(def, map), def);
    }
    std::printf("%-14s %7s %12.0f %12.0f %7.1f\n", "all", "", greedySum, exactSum,
                exactSum / greedySum);
}

void BM_PlanExactBlocks_DefaultMap(benchmark::State& state) {
    const std::vector<TypedRange> list = DefaultList();
    MtrrBlock blocks[MaxMtrrSlots];
    for (auto _ : state) {
        uint32_t count = 0;
        benchmark::DoNotOptimize(PlanExactBlocks(list.data(), uint32_t(list.size()), 0, Space / 2,
                                                 blocks, 8, &count, nullptr));
    }
}
BENCHMARK(BM_PlanExactBlocks_DefaultMap);
void BM_PlanExactBlocks_Fragmented(benchmark::State& state) {
    const std::vector<TypedRange> list = FragmentedList();
    MtrrBlock blocks[MaxMtrrSlots];
    for (auto _ : state) {
        uint32_t count = 0;
        benchmark::DoNotOptimize(PlanExactBlocks(list.data(), uint32_t(list.size()), 0, Space / 2,
                                                 blocks, 8, &count, nullptr));
    }
}
BENCHMARK(BM_PlanExactBlocks_Fragmented);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ComparePlanners();
    return 0;
}
