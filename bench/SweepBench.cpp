// What a sweep boot costs beside the same boot run alone in-process (target: at most 1.2
// times). Alone: the case's platform file read as any file is (the default beneath it), the
// board built, booted and recorded, one after another. In the sweep: the same cases through
// RunSweep on one thread, the platform parsed once and each overlay laid over it.
#include <chrono>
#include <cstdio>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/HostEngine.h"
#include "tools/socsim/Sweep.h"

using namespace socsim::sweep;

namespace {
double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    SweepOptions o;
    o.jobs = 1;
    o.skipLong = true;
    const SweepPlan plan = PlanSweep(o);
    std::vector<FaultCase> cases;
    for (const FaultCase& c : plan.cases) {
        if (!c.longCase) {
            cases.push_back(c);
        }
    }
    std::vector<std::string> files;
    for (const FaultCase& c : cases) {
        files.push_back(CaseFileText(c, *plan.document, "default"));
    }
    double alone = 1e30, swept = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < cases.size(); ++i) {
            auto doc = sim::ConfigDocument::Parse(files[i], "case.toml");
            sim::Board board = sim::BuildBoard(*doc, "case");
            sim::HostEngine engine;
            try {
                const sim::BootOutcome out = sim::RunBoot(board, engine);
                RecordBoot(board, engine, out);
            } catch (const sim::BootError&) {
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        RunSweep(plan, o);
        const auto t2 = std::chrono::steady_clock::now();
        alone = std::min(alone, Seconds(t1 - t0));
        swept = std::min(swept, Seconds(t2 - t1));
    }
    const double n = double(cases.size());
    std::printf("Sweep of the default platform, %zu cases on one thread, best of %d "
                "(target: a sweep boot at most 1.2 times the boot alone)\n",
                cases.size(), rounds);
    std::printf("  boot alone    %8.3f ms a case\n", alone / n * 1000);
    std::printf("  in the sweep  %8.3f ms a case (invariants and changes included), %.2f times\n",
                swept / n * 1000, swept / alone);
    return swept <= 1.2 * alone ? 0 : 1;
}
