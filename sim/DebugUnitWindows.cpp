// The firmware module that places the debug unit's two memory windows: before permanent
// memory is installed it finds DebugUnitHob and writes Window0Base and Window1Base into it.
//
//   [debug_unit_windows]
//   present = true            # default: true when the section is there
//   window0_base = 0x7C000000
//   window1_base = 0x7D000000 # default: directly after window 0 (Window0SizeMiB from the HOB)
#include <cstring>

#include "pi/Hob.h"
#include "sim/Devices.h"
#include "sim/Guids.h"

namespace sim {

namespace {
constexpr uint32_t Window0BaseOffset = 0x18;
constexpr uint32_t Window1BaseOffset = 0x1C;
constexpr uint32_t Window0SizeOffset = 0x40;

uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

uint32_t FindGuidHob(Board& board, const EFI_GUID& guid, uint16_t minLength) {
    Platform& p = *board.platform;
    uint32_t at = board.core->hobListBase();
    while (const uint8_t* h = p.RamPointer(at, sizeof(EFI_HOB_GENERIC_HEADER))) {
        EFI_HOB_GENERIC_HEADER header;
        std::memcpy(&header, h, sizeof header);
        if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
            header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return 0;
        }
        if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= minLength &&
            header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
            p.RamPointer(at, header.HobLength) != nullptr) {
            EFI_GUID name;
            std::memcpy(&name, h + 8, sizeof name);
            if (name == guid) {
                return at;
            }
        }
        at += header.HobLength;
    }
    return 0;
}

void AddDebugUnitWindows(Board& board, const ConfigSection& root) {
    const ConfigSection c = root.Section("debug_unit_windows");
    if (!c.Bool("present", root.Has("debug_unit_windows"))) {
        return;
    }
    const uint32_t window0 = uint32_t(c.Uint("window0_base", 0x7C000000, 0xFFFFFFFF));
    const std::optional<uint64_t> window1 = c.OptionalUint("window1_base", 0xFFFFFFFF);
    board.beforeMemoryInstalled.push_back([window0, window1](Board& b) {
        Platform& p = *b.platform;
        const uint32_t hob = FindGuidHob(b, guids::DebugUnitHob, 0x44);
        if (hob == 0) {
            p.Record(AccessKind::Marker, "debug-unit window module: no DebugUnitHob");
            return;
        }
        uint8_t* h = p.RamPointer(hob, 0x44);
        const uint32_t base1 =
            window1 ? uint32_t(*window1) : window0 + (Le32(h + Window0SizeOffset) << 20);
        std::memcpy(h + Window0BaseOffset, &window0, sizeof window0);
        std::memcpy(h + Window1BaseOffset, &base1, sizeof base1);
        p.Record(AccessKind::Marker, "debug-unit window module: Window0Base " + Hex(window0, 8) +
                                         ", Window1Base " + Hex(base1, 8) + " in HOB at " +
                                         Hex(hob, 8));
    });
}

} // namespace sim
