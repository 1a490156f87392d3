/*
 * Adds to a report section the planner the build uses and, when the DebugUnitHob record holds a
 * usable request, a comparison of what both planners make of it. The request is rebuilt from the
 * HOB's fields, while slot values, default type and address width come from the unit as it was
 * before the update. The later state supplies just its count of slots in use. Planning fills local
 * arrays, so neither unit is written.
 */
#include "sim/MtrrPlanReport.h"

#include <algorithm>

#include "mtrr/MtrrPlan.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"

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

// Counts the slots whose mask has bit 11, the valid bit; a slot with a base but no valid bit adds
// nothing.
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
    section.data.Add("planner", ReportValue::Text(built));

    // The request the notification makes, from the window bases and sizes in DebugUnitHob,
    // when it gets as far as the MTRR update.
    const RecordLayout& layout = records::DebugUnitHob;
    // The byte count up to the end of Mode; the view below reaches no further, so a field read
    // here must lie before that end.
    const uint16_t holds = uint16_t(layout.Field("Mode").End());
    const uint32_t hob = FindGuidHob(board, guids::DebugUnitHob, holds);
    if (hob == 0 || !before.config().mtrrSupported || !before.config().fixedRangesSupported ||
        before.config().variableSlots == 0) {
        return;
    }
    const RecordView h(layout, board.platform->RamPointer(hob, holds), holds);
    const uint32_t base = uint32_t(h.Get("Window0Base"));
    const uint32_t size0 = uint32_t(h.Get("Window0SizeMiB"));
    const uint32_t size1 = uint32_t(h.Get("Window1SizeMiB"));
    const uint64_t enableMode = h.Get("EnableMode");
    if (base == 0 || (size0 == 0 && size1 == 0) || (enableMode != 1 && enableMode != 2)) {
        return;
    }
    // Widening before the sum keeps two large MiB counts from wrapping; 8 and 4 MiB give 12 << 20
    // = 0xC00000.
    const uint64_t length = (uint64_t(size0) + size1) << 20;

    const uint32_t slots = std::min<uint32_t>(before.SlotCount(), MaxMtrrSlots);
    MtrrSlotValue values[MaxMtrrSlots] = {};
    for (uint32_t n = 0; n < slots; ++n) {
        values[n] = {before.SlotBase(n), before.SlotMask(n)};
    }
    const uint64_t defaultType = before.Read(0x2FF) & 7;
    // Two slots are held back: 10 slots give 8 usable, while 2, 1 or 0 give 0 instead of wrapping
    // below zero.
    const uint32_t usable = slots > 1 ? slots - 2 : 0;
    ReportValue& update = section.data.Add("notification_update", ReportValue::Record());
    update.Add("base", ReportValue::Hex(base, 8));
    update.Add("length", ReportValue::Hex(length));
    update.Add("type", ReportValue::Text("UC"));
    update.Add("usable_slots", ReportValue::Dec(usable));
    update.Add("slots_in_use_before", ReportValue::Dec(SlotsInUse(before)));
    update.Add("slots_in_use_after", ReportValue::Dec(SlotsInUse(after)));
    // The build's planner comes first and the other one second, so both appear once whichever the
    // build has.
    for (MtrrPlanner planner :
         {MtrrBuildPlanner,
          MtrrBuildPlanner == MtrrPlanner::Exact ? MtrrPlanner::Greedy : MtrrPlanner::Exact}) {
        MtrrBlock blocks[MaxMtrrSlots];
        uint32_t count = 0;
        const EFI_STATUS status =
            MtrrPlanRequest(planner, values, slots, defaultType, before.config().physAddrWidth,
                            base, length, MtrrUncacheable, blocks, &count);
        // blocks: the variable MTRRs the planner gives the new map; none when it refuses.
        ReportValue& plan = update.Add(MtrrPlannerName(planner), ReportValue::Record());
        plan.Add("status", ReportValue::Text(StatusText(status)));
        // The count has a meaning only on success; a refusal leaves the value empty, which differs
        // from a plan of 0 blocks.
        plan.Add("blocks", status == EFI_SUCCESS ? ReportValue::Dec(count) : ReportValue());
        plan.Add("chosen", ReportValue::Flag(planner == MtrrBuildPlanner));
    }
}

} // namespace sim
