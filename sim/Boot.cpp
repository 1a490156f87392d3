#include "sim/Boot.h"

#include "sim/Guids.h"

namespace sim {

BootOutcome RunBoot(Board& board, Engine& engine) {
    Platform& p = *board.platform;
    PeiCore& core = *board.core;
    BootOutcome out;
    engine.Attach(p, core);

    p.Record(AccessKind::Marker, "pre-memory run (from flash)");
    out.preMemoryStatus = engine.RunEntryPoint();

    p.Record(AccessKind::Marker, "other modules run before memory is installed");
    for (auto& work : board.beforeMemoryInstalled) {
        work(board);
    }
    for (auto& snap : board.snapshots) {
        snap(board, "before memory is installed");
    }

    p.Record(AccessKind::Marker, "permanent memory installed");
    core.InstallPermanentMemory();
    const uint32_t ppi = core.AllocateCoreData(16);
    core.InstallPpi(guids::PermanentMemoryInstalledPpi, ppi, 0, "PEI core");

    if (core.shadowed) {
        p.Record(AccessKind::Marker, "post-memory run (from permanent memory)");
        out.postMemoryStatus = engine.RunEntryPoint();
    } else {
        p.Record(AccessKind::Marker, "the module did not ask to run again from memory");
    }
    for (auto& snap : board.snapshots) {
        snap(board, "end of boot");
    }
    p.Record(AccessKind::Marker, "end of PEI");
    return out;
}

} // namespace sim
