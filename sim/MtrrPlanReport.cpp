#include "sim/MtrrPlanReport.h"

#include <algorithm>
#include <cstring>

#include "mtrr/MtrrPlan.h"
#include "sim/Devices.h"
#include "sim/Guids.h"

namespace sim {

namespace {

std::string StatusText(EFI_STATUS status) {
    switch (status) {
    case EFI_SUCCESS:
        return "EFI_SUCCESS";
    case EFI_OUT_OF_RESOURCES:
        return "EFI_OUT_OF_RESOURCES";
    case EFI_UNSUPPORTED:
        return "EFI_UNSUPPORTED";
    case EFI_DEVICE_ERROR:
        return "EFI_DEVICE_ERROR";
    default:
        return Hex(status);
    }
}

uint32_t SlotsInUse(const MtrrUnit& unit) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < unit.SlotCount(); ++i) {
        n += (unit.SlotMask(i) & 0x800) != 0 ? 1 : 0;
    }
    return n;
}

} // namespace

void ReportMtrrPlanners(Board& board, const MtrrUnit& before, const MtrrUnit& after,
                        ReportSection& section) {
    const char* built = MtrrPlannerName(MtrrBuildPlanner);
    section.lines.push_back(std::string("MTRR planner of this build: ") + built);
    section.data["planner"] = built;

    // The request the notification makes, from the window bases and sizes in DebugUnitHob,
    // when it gets as far as the MTRR update.
    const uint32_t hob = FindGuidHob(board, guids::DebugUnitHob, 0x48);
    if (hob == 0 || !before.config().mtrrSupported || !before.config().fixedRangesSupported ||
        before.config().variableSlots == 0) {
        return;
    }
    const uint8_t* h = board.platform->RamPointer(hob, 0x48);
    uint32_t base = 0, size0 = 0, size1 = 0;
    std::memcpy(&base, h + 0x18, 4);
    std::memcpy(&size0, h + 0x40, 4);
    std::memcpy(&size1, h + 0x44, 4);
    const uint8_t enableMode = h[0x3C];
    if (base == 0 || (size0 == 0 && size1 == 0) || (enableMode != 1 && enableMode != 2)) {
        return;
    }
    const uint64_t length = (uint64_t(size0) + size1) << 20;

    const uint32_t slots = std::min<uint32_t>(before.SlotCount(), MaxMtrrSlots);
    MtrrSlotValue values[MaxMtrrSlots] = {};
    for (uint32_t n = 0; n < slots; ++n) {
        values[n] = {before.SlotBase(n), before.SlotMask(n)};
    }
    const uint64_t defaultType = before.Read(0x2FF) & 7;
    const uint32_t usable = slots > 1 ? slots - 2 : 0;
    nlohmann::json update = {{"base", base},
                             {"length", length},
                             {"type", "UC"},
                             {"usable_slots", usable},
                             {"slots_in_use_before", SlotsInUse(before)},
                             {"slots_in_use_after", SlotsInUse(after)}};
    section.lines.push_back("notification's MTRR update: " + Hex(base, 8) + "-" +
                            Hex(base + length - 1, 8) + " UC, " + std::to_string(usable) +
                            " usable slots; slots in use " + std::to_string(SlotsInUse(before)) +
                            " before, " + std::to_string(SlotsInUse(after)) + " after");
    for (MtrrPlanner planner :
         {MtrrBuildPlanner,
          MtrrBuildPlanner == MtrrPlanner::Exact ? MtrrPlanner::Greedy : MtrrPlanner::Exact}) {
        MtrrBlock blocks[MaxMtrrSlots];
        uint32_t count = 0;
        const EFI_STATUS status =
            MtrrPlanRequest(planner, values, slots, defaultType, before.config().physAddrWidth,
                            base, length, MtrrUncacheable, blocks, &count);
        const bool chosen = planner == MtrrBuildPlanner;
        const char* name = MtrrPlannerName(planner);
        std::string line = std::string("  ") + name + (chosen ? " (this build): " : ": ");
        if (status == EFI_SUCCESS) {
            line += std::to_string(count) + " variable MTRRs";
        } else {
            line += "refused, " + StatusText(status);
        }
        section.lines.push_back(line);
        update[name] = {
            {"status", StatusText(status)},
            {"blocks", status == EFI_SUCCESS ? nlohmann::json(count) : nlohmann::json()},
            {"chosen", chosen}};
    }
    section.data["notification_update"] = update;
}

} // namespace sim
