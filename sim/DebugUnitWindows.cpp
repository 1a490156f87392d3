// The firmware module that places the debug unit's two memory windows: before permanent
// memory is installed it finds DebugUnitHob and writes Window0Base and Window1Base into it.
//
//   [debug_unit_windows]
//   present = true            # default: true when the section is there
//   window0_base = 0x7C000000
//   window1_base = 0x7D000000 # default: directly after window 0 (Window0SizeMiB from the HOB)
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

uint32_t FindGuidHob(Board& board, const EFI_GUID& guid, uint16_t minLength) {
    return FindGuidHob(*board.platform, board.core->hobListBase(), guid, minLength);
}

void AddDebugUnitWindows(Board& board, const ConfigSection& root) {
    const ConfigSection c = root.Section("debug_unit_windows");
    if (!c.Bool("present", root.Has("debug_unit_windows"))) {
        return;
    }
    const uint32_t window0 =
        uint32_t(c.Uint(records::DebugUnitHob.Field("Window0Base").key, 0x7C000000, 0xFFFFFFFF));
    const std::optional<uint64_t> window1 =
        c.OptionalUint(records::DebugUnitHob.Field("Window1Base").key, 0xFFFFFFFF);
    board.beforeMemoryInstalled.push_back([window0, window1](Board& b) {
        Platform& p = *b.platform;
        const RecordLayout& layout = records::DebugUnitHob;
        const uint16_t holds = uint16_t(layout.Field("Window0SizeMiB").End());
        const uint32_t hob = FindGuidHob(b, guids::DebugUnitHob, holds);
        if (hob == 0) {
            p.Record(AccessKind::Marker, "debug-unit window module: no DebugUnitHob");
            return;
        }
        RecordView h(layout, p.RamPointer(hob, holds), holds);
        const uint32_t base1 =
            window1 ? uint32_t(*window1) : window0 + (uint32_t(h.Get("Window0SizeMiB")) << 20);
        h.Set("Window0Base", window0);
        h.Set("Window1Base", base1);
        p.Record(AccessKind::Marker, "debug-unit window module: Window0Base " + Hex(window0, 8) +
                                         ", Window1Base " + Hex(base1, 8) + " in HOB at " +
                                         Hex(hob, 8));
    });
}

} // namespace sim
