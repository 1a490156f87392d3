#include "sim/MtrrPlanReport.h"

#include <algorithm>
#include <tuple>
#include <vector>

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

// The contents of the variable slots (at most MaxMtrrSlots of them); returns how many.
uint32_t ReadSlots(const MtrrUnit& unit, MtrrSlotValue* values) {
    const uint32_t slots = std::min<uint32_t>(unit.SlotCount(), MaxMtrrSlots);
    for (uint32_t n = 0; n < slots; ++n) {
        values[n] = {unit.SlotBase(n), unit.SlotMask(n)};
    }
    return slots;
}

using BlockSet = std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>;

// The active blocks of a list, in a fixed order for comparing.
BlockSet SortedBlocks(const MtrrBlock* blocks, uint32_t count) {
    BlockSet set;
    for (uint32_t n = 0; n < count; ++n) {
        if (blocks[n].Active != 0) {
            set.emplace_back(blocks[n].Base, blocks[n].Length, blocks[n].Type);
        }
    }
    std::sort(set.begin(), set.end());
    return set;
}

// The blocks the variable slots hold.
BlockSet HeldBlocks(const MtrrUnit& unit) {
    const uint32_t width = unit.config().physAddrWidth;
    if (width < 32 || width > MaxPhysAddrWidth) {
        return {};
    }
    const uint64_t addrMask = (uint64_t(1) << width) - 1;
    MtrrSlotValue values[MaxMtrrSlots] = {};
    const uint32_t slots = ReadSlots(unit, values);
    MtrrBlock blocks[MaxMtrrSlots] = {};
    DecodeMtrrSlots(values, slots, addrMask, addrMask & ~uint64_t(0xFFF), blocks);
    return SortedBlocks(blocks, slots);
}

} // namespace

void ReportMtrrPlanners(Board& board, const MtrrUnit& before, const MtrrUnit& after,
                        ReportSection& section) {
    ReportValue& planner =
        section.data.Add("planner", ReportValue::Text(MtrrPlannerName(MtrrBuildPlanner)));

    // The request the notification makes, from the window bases and sizes in DebugUnitHob,
    // when it gets as far as the MTRR update.
    const RecordLayout& layout = records::DebugUnitHob;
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
    const uint64_t length = (uint64_t(size0) + size1) << 20;

    MtrrSlotValue values[MaxMtrrSlots] = {};
    const uint32_t slots = ReadSlots(before, values);
    const uint64_t defaultType = before.Read(0x2FF) & 7;
    struct Planned {
        MtrrPlanner planner;
        EFI_STATUS status;
        uint32_t count;
        bool held; // the slots hold these blocks after the notification
    };
    std::vector<Planned> plans;
    const auto held = HeldBlocks(after);
    for (MtrrPlanner p :
         {MtrrBuildPlanner,
          MtrrBuildPlanner == MtrrPlanner::Exact ? MtrrPlanner::Greedy : MtrrPlanner::Exact}) {
        MtrrBlock blocks[MaxMtrrSlots];
        uint32_t count = 0;
        const EFI_STATUS status =
            MtrrPlanRequest(p, values, slots, defaultType, before.config().physAddrWidth, base,
                            length, MtrrUncacheable, blocks, &count);
        plans.push_back(
            {p, status, count, status == EFI_SUCCESS && SortedBlocks(blocks, count) == held});
    }
    // An image built with the other planner (socsim --image) leaves that planner's blocks in the
    // slots: when only one planner's blocks are there, that is the planner that ran.
    MtrrPlanner ran = MtrrBuildPlanner;
    if (plans[0].held != plans[1].held) {
        ran = plans[0].held ? plans[0].planner : plans[1].planner;
        planner = ReportValue::Text(MtrrPlannerName(ran));
    }

    const uint32_t usable = slots > 1 ? slots - 2 : 0;
    ReportValue& update = section.data.Add("notification_update", ReportValue::Record());
    update.Add("base", ReportValue::Hex(base, 8));
    update.Add("length", ReportValue::Hex(length));
    update.Add("type", ReportValue::Text("UC"));
    update.Add("usable_slots", ReportValue::Dec(usable));
    update.Add("slots_in_use_before", ReportValue::Dec(SlotsInUse(before)));
    update.Add("slots_in_use_after", ReportValue::Dec(SlotsInUse(after)));
    for (const Planned& p : plans) {
        // blocks: the variable MTRRs the planner gives the new map; none when it refuses.
        ReportValue& plan = update.Add(MtrrPlannerName(p.planner), ReportValue::Record());
        plan.Add("status", ReportValue::Text(StatusText(p.status)));
        plan.Add("blocks", p.status == EFI_SUCCESS ? ReportValue::Dec(p.count) : ReportValue());
        plan.Add("chosen", ReportValue::Flag(p.planner == ran));
    }
}

} // namespace sim
