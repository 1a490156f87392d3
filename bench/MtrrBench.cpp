// Cost of MtrrSetRangeType and of the block plan on a typical map and on a fragmented one
// that uses every slot, and the two planners side by side on the same maps, now and as the
// code stood before its planners were made faster (the frozen copy of bench/BaselineMtrr.h),
// measured in the same run. The trace is off, so the figures are the computation and the MSR
// accesses of the simulated processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/BaselineMtrr.h"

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
    auto below = [&](uint64_t n) { return n == 0 ? 0 : gen() % n; }; // never a division by 0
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

// Nanoseconds per call of Call, the least of several repetitions: the machine is shared, and
// the least is the figure that other load disturbs least.
double NsPerCall(const std::function<void()>& Call, int Calls) {
    double best = 1e300;
    for (int repetition = 0; repetition < 7; ++repetition) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Calls; ++i) {
            Call();
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        best = std::min(best, ns / Calls);
    }
    return best;
}

// The four variants each comparison runs: both planners, now and before.
struct Variant {
    const char* name;
    MtrrPlanner planner;
    bool before;
};
constexpr Variant Variants[4] = {{"greedy", MtrrPlanner::Greedy, false},
                                 {"exact", MtrrPlanner::Exact, false},
                                 {"greedy", MtrrPlanner::Greedy, true},
                                 {"exact", MtrrPlanner::Exact, true}};

EFI_STATUS SetRangeType(const Variant& v, uint64_t base, uint64_t length, MtrrMemoryType type) {
    return v.before ? BaselineMtrrSetRangeTypeWithPlanner(v.planner, base, length, type)
                    : MtrrSetRangeTypeWithPlanner(v.planner, base, length, type);
}

struct Figures {
    double ns[4] = {};
    bool refused[4] = {};
};

std::string Cell(double ns, bool refused) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%s", ns, refused ? "*" : "");
    return text;
}

void PrintHeader(const char* unit) {
    std::printf("%-14s %10s %10s %6s   %10s %10s %6s\n", "", "now", "", "", "before", "", "");
    std::printf("%-14s %10s %10s %6s   %10s %10s %6s   (%s)\n", "map", "greedy", "exact", "ratio",
                "greedy", "exact", "ratio", unit);
}

void PrintRow(const std::string& name, const Figures& f) {
    std::printf("%-14s %10s %10s %6.1f   %10s %10s %6.1f\n", name.c_str(),
                Cell(f.ns[0], f.refused[0]).c_str(), Cell(f.ns[1], f.refused[1]).c_str(),
                f.ns[1] / f.ns[0], Cell(f.ns[2], f.refused[2]).c_str(),
                Cell(f.ns[3], f.refused[3]).c_str(), f.ns[3] / f.ns[2]);
}

// The slot state a map leaves, to start every variant from the same one.
struct SlotState {
    std::vector<uint64_t> msrs; // base and mask of every slot, in slot order
};
SlotState SaveSlots(const Bench& b) {
    SlotState s;
    for (uint32_t i = 0; i < b.platform.cpu.mtrr.SlotCount(); ++i) {
        s.msrs.push_back(b.platform.cpu.mtrr.SlotBase(i));
        s.msrs.push_back(b.platform.cpu.mtrr.SlotMask(i));
    }
    return s;
}
void RestoreSlots(Bench& b, const SlotState& s) {
    for (size_t i = 0; i < s.msrs.size(); ++i) {
        b.platform.cpu.mtrr.Poke(0x200 + uint32_t(i), s.msrs[i]);
    }
}

// MtrrSetRangeType with each variant from the same slot state: a window made UC and given
// back its type, over and over, so that every call changes slots (a refusing variant changes
// none and is marked).
Figures TimeSetRangeType(Bench& b, const SlotState& start, uint64_t base, uint64_t length,
                         MtrrMemoryType back) {
    Figures f;
    for (int n = 0; n < 4; ++n) {
        const Variant& v = Variants[n];
        RestoreSlots(b, start);
        bool uc = true;
        f.refused[n] = SetRangeType(v, base, length, MtrrUncacheable) != EFI_SUCCESS;
        f.ns[n] = NsPerCall(
            [&] {
                uc = !uc;
                benchmark::DoNotOptimize(
                    SetRangeType(v, base, length, uc ? MtrrUncacheable : back));
            },
            400);
    }
    return f;
}

// Both planners on the same range list, now and before.
// The blocks and status of one planning by a variant.
struct Planned {
    EFI_STATUS status;
    std::vector<MtrrBlock> blocks;
    bool operator==(const Planned& o) const {
        if (status != o.status || blocks.size() != o.blocks.size()) {
            return false;
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            const MtrrBlock &a = blocks[i], &b = o.blocks[i];
            if (a.Base != b.Base || a.Length != b.Length || a.Type != b.Type) {
                return false;
            }
        }
        return true;
    }
};
Planned PlanWith(const Variant& v, const std::vector<TypedRange>& list, uint32_t def,
                 uint32_t usable) {
    MtrrBlock blocks[MaxMtrrSlots];
    uint32_t count = 0;
    const uint32_t size = uint32_t(list.size());
    EFI_STATUS status;
    if (v.planner == MtrrPlanner::Exact) {
        status = v.before ? BaselinePlanExactBlocks(list.data(), size, def, Space / 2, blocks,
                                                    usable, &count, nullptr)
                          : PlanExactBlocks(list.data(), size, def, Space / 2, blocks, usable,
                                            &count, nullptr);
    } else {
        status = v.before ? BaselinePlanGreedyBlocks(list.data(), size, def, Space / 2, blocks,
                                                     usable + 1, &count)
                          : PlanGreedyBlocks(list.data(), size, def, Space / 2, blocks, usable + 1,
                                             &count);
    }
    return {status, std::vector<MtrrBlock>(blocks, blocks + count)};
}

Figures TimePlanners(const std::vector<TypedRange>& list, uint32_t def, uint32_t usable,
                     uint32_t blocksOut[4]) {
    Figures f;
    MtrrBlock blocks[MaxMtrrSlots];
    for (int n = 0; n < 4; ++n) {
        const Variant& v = Variants[n];
        uint32_t count = 0;
        EFI_STATUS status = 0;
        auto once = [&] {
            count = 0;
            const uint32_t size = uint32_t(list.size());
            if (v.planner == MtrrPlanner::Exact) {
                status = v.before ? BaselinePlanExactBlocks(list.data(), size, def, Space / 2,
                                                            blocks, usable, &count, nullptr)
                                  : PlanExactBlocks(list.data(), size, def, Space / 2, blocks,
                                                    usable, &count, nullptr);
            } else {
                status = v.before ? BaselinePlanGreedyBlocks(list.data(), size, def, Space / 2,
                                                             blocks, usable + 1, &count)
                                  : PlanGreedyBlocks(list.data(), size, def, Space / 2, blocks,
                                                     usable + 1, &count);
            }
            benchmark::DoNotOptimize(count);
        };
        once();
        // As MtrrSetRangeType counts them: the greedy [0, 1 MiB) block is dropped.
        blocksOut[n] = count;
        if (v.planner == MtrrPlanner::Greedy && count > 0 && blocks[0].Base == 0 &&
            blocks[0].Length == MiB) {
            --blocksOut[n];
        }
        f.refused[n] = status != EFI_SUCCESS;
        f.ns[n] = NsPerCall(once, 500);
    }
    return f;
}

void Accumulate(Figures& sum, const Figures& f) {
    for (int n = 0; n < 4; ++n) {
        sum.ns[n] += f.ns[n];
    }
}

// The generated maps of both comparisons: realistic maps from a fixed seed.
constexpr int GeneratedMaps = 24;
constexpr int GeneratedRowsShown = 8;

void CompareSetRangeType() {
    std::printf("\nMtrrSetRangeType per call, both planners, now and before (width %u; a window "
                "made UC and given back its type; * the call is refused)\n",
                Width);
    PrintHeader("ns per call");
    Figures all;
    double worst = 0;
    auto row = [&](const std::string& name, Bench& b, uint64_t base, uint64_t length,
                   MtrrMemoryType back, bool shown) {
        const Figures f = TimeSetRangeType(b, SaveSlots(b), base, length, back);
        Accumulate(all, f);
        worst = std::max(worst, f.ns[1] / f.ns[0]);
        if (shown) {
            PrintRow(name, f);
        }
    };
    {
        Bench b(10);
        DefaultMap(b);
        row("default", b, 0x7B000000, 16 * MiB, MtrrWriteBack, true);
    }
    {
        Bench b(10);
        FragmentedMap(b);
        row("fragmented", b, GiB + 704 * MiB, 32 * MiB, MtrrWriteBack, true);
    }
    std::mt19937_64 gen(14);
    for (int i = 0; i < GeneratedMaps; ++i) {
        uint32_t def = 0;
        const std::vector<Layer> map = RealisticMap(gen, def);
        Bench b(32);
        b.platform.cpu.mtrr.Poke(0x2FF, 0xC00 | def);
        for (const Layer& l : map) {
            // The exact planner fits every map the greedy one does; a layer neither fits is left.
            (void)MtrrSetRangeTypeWithPlanner(MtrrPlanner::Exact, l.base, l.length,
                                              MtrrMemoryType(l.type));
        }
        // A 16 MiB window at 128 MiB, in RAM on every generated map (RAM reaches 256 MiB).
        row("generated " + std::to_string(i + 1), b, 128 * MiB, 16 * MiB, MtrrWriteBack,
            i < GeneratedRowsShown);
    }
    PrintRow("all " + std::to_string(GeneratedMaps + 2), all);
    std::printf("%-14s %10s %10s %6.1f   (the largest ratio of one map, now; target at most 5)\n",
                "worst map", "", "", worst);
}

// Both planners on the same maps: time per call and blocks, and their ratio.
void ComparePlanners() {
    std::printf("\nPlanning the whole map, both planners, now and before (30 usable slots, width "
                "%u; * refused)\n",
                Width);
    PrintHeader("ns per planning");
    Figures all;
    auto row = [&](const std::string& name, const std::vector<TypedRange>& list, uint32_t def,
                   bool shown) {
        uint32_t blocks[4];
        const Figures f = TimePlanners(list, def, 30, blocks);
        Accumulate(all, f);
        if (shown) {
            PrintRow(name, f);
        }
    };
    row("default", DefaultList(), 0, true);
    row("fragmented", FragmentedList(), 0, true);
    std::mt19937_64 gen(14);
    for (int i = 0; i < GeneratedMaps; ++i) {
        uint32_t def = 0;
        const std::vector<Layer> map = RealisticMap(gen, def);
        row("generated " + std::to_string(i + 1), ListOf(def, map), def, i < GeneratedRowsShown);
    }
    PrintRow("all " + std::to_string(GeneratedMaps + 2), all);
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

// The planners give the same blocks now as before, on many more generated maps than are timed.
void CheckSameResults() {
    constexpr int maps = 5000;
    int differ[2] = {};
    std::mt19937_64 gen(14);
    for (int i = 0; i < maps; ++i) {
        uint32_t def = 0;
        const std::vector<Layer> map = RealisticMap(gen, def);
        const std::vector<TypedRange> list = ListOf(def, map);
        for (int p = 0; p < 2; ++p) {
            differ[p] +=
                PlanWith(Variants[p], list, def, 30) == PlanWith(Variants[p + 2], list, def, 30)
                    ? 0
                    : 1;
        }
    }
    std::printf("\nSame blocks and status now as before on %d generated maps: greedy %s, exact "
                "%s\n",
                maps, differ[0] == 0 ? "yes" : (std::to_string(differ[0]) + " differ").c_str(),
                differ[1] == 0 ? "yes" : (std::to_string(differ[1]) + " differ").c_str());
}

// The console report with a context of our own. Debian's Google Benchmark library is built
// without NDEBUG (its JSON context says "library_build_type": "debug"), so its own context line
// warns that timings may suffer; its assertions are in its set-up code, while the timed loops
// are inlined here, in this program, which is built optimised with NDEBUG.
class ContextReporter : public benchmark::ConsoleReporter {
  public:
    bool ReportContext(const Context& context) override {
        name_field_width_ = context.name_field_width;
        printed_header_ = false;
        prev_counters_.clear();
        std::fprintf(stderr, "%s on %d CPUs at %.0f MHz\n", Context::executable_name,
                     context.cpu_info.num_cpus, context.cpu_info.cycles_per_second / 1e6);
#ifdef NDEBUG
        std::fprintf(stderr, "Benchmarks built optimised with NDEBUG; the Google Benchmark "
                             "library is Debian's build (its set-up code keeps assertions)\n");
#else
        std::fprintf(stderr, "***WARNING*** the benchmarks are built without NDEBUG\n");
#endif
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ContextReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    CompareSetRangeType();
    ComparePlanners();
    CheckSameResults();
    return 0;
}
