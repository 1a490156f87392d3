// The debug unit before memory: hand its policy forward in DebugUnitHob, decide whether it may
// run, and if so give it its bases, its clock ratio, its entry table, its mode and its peers.
#include "chipset/BaseMemory.h"
#include "chipset/IpcMailbox.h"
#include "chipset/RegisterAccess.h"
#include "chipset/Sideband.h"
#include "chipset/SocIdentification.h"
#include "module/DebugUnit.h"
#include "module/PolicyAndHobs.h"
#include "module/PreMemorySteps.h"
#include "pi/Hob.h"

// Sets the unit up from the policy block, with ConfigureDebugUnit calling the other functions as
// its steps. The chosen policy fields go into a HOB first, so the notification after memory gets
// them even when the unit is then refused. PCI base registers are programmed before the unit's own
// registers are read, and the mode comes after the entry table. The hold bit in RegE0 is read
// again at several points, and it decides whether the clock ratio, the table and the last settings
// are touched.
const EFI_GUID DebugUnitHobGuid = {
    0x794b23cb, 0xecce, 0x497f, {0xa1, 0x4d, 0x96, 0xe1, 0xaf, 0xcb, 0x00, 0xe3}};

namespace {

// Offset counts from the start of the policy block, and the place in the HOB is derived from it.
// Width is 1 or 4; whatever is not 4 is copied as a single byte.
struct PolicyField {
    uint8_t Offset;
    uint8_t Width;
};

// Copied from the block into the HOB one by one, each with its own width.
constexpr PolicyField ForwardedPolicyFields[] = {
    {DebugUnitConfigEnableMode, 1},
    {DebugUnitConfigForwardedFlag, 1},
    {DebugUnitConfigTableEnable, 1},
    {DebugUnitConfigSecondCopyEnable, 1},
    {DebugUnitConfigWindow0SizeMiB, 4},
    {DebugUnitConfigWindow1SizeMiB, 4},
    {DebugUnitConfigMode, 1},
    {DebugUnitConfigWindow0Option, 1},
    {DebugUnitConfigWindow1Option, 1},
    {DebugUnitConfigReg1C00Field4, 1},
    {DebugUnitConfigReg1C00Field20, 1},
    {DebugUnitConfigReg1C00Field16, 1},
    {DebugUnitConfigReg17080Setting, 1},
    {DebugUnitConfigIpcEbSetting, 1},
    {DebugUnitConfigExtraEnable, 1},
};

constexpr uint8_t SidebandPortStrap = 0x97;
constexpr uint8_t SidebandPortFuse = 0x84;
constexpr uint8_t SidebandPortAuxiliary = 0xA9;
constexpr uint8_t SidebandPortTrace = 0x88;

void FillDebugUnitHob(uint8_t* Hob, const uint8_t* Config) {
    CopyGuid(reinterpret_cast<EFI_GUID*>(Hob + 0x08), &DebugUnitHobGuid);
    // The bases belong to another module; zero means it has not placed the windows, which the
    // notification treats as no HOB rather than as a base to make uncacheable.
    WriteU32(Hob, DebugUnitHobWindow0Base, 0);
    WriteU32(Hob, DebugUnitHobWindow1Base, 0);
    // Each policy field that ReadDebugUnitHob reads needs a row in the table, since nothing else
    // here fills its place in the HOB.
    for (const PolicyField& f : ForwardedPolicyFields) {
        const uint32_t to = f.Offset + DebugUnitHobPolicyShift;
        if (f.Width == 4) {
            WriteU32(Hob, to, ReadU32(Config, f.Offset));
        } else {
            WriteU8(Hob, to, ReadU8(Config, f.Offset));
        }
    }
}

// Bits 31:16 of the fuse register name the parts that may run the unit when the strap asks.
bool DebugUnitMayRun(uint8_t EnableMode, uint32_t Strap, uint32_t Fuse) {
    // A policy of 0 wins over strap and fuse.
    if (EnableMode == 0) {
        return false;
    }
    // With strap bit 1 clear, the fuse has no say.
    if ((Strap & 0x2) == 0) {
        return true;
    }
    // A fuse value of 0x00040000 gives part 4, which may run; 0x00030000 gives 3, which may not.
    const uint32_t part = Fuse >> 16;
    return part == 2 || part == 4 || part == 5;
}

void AnnounceDebugUnitOff() {
    IpcMailboxCommand(0xED, 0, nullptr, 0);
}

void Or8(uint32_t Address, uint8_t OrMask) {
    MmioWrite8(Address, uint8_t(MmioRead8(Address) | OrMask));
}

// The two halves belong together only because the caller latches the counters before it reads
// them. High 0x1 and low 0x20 make 0x100000020.
uint64_t ReadCounter(uint32_t HighRegister, uint32_t LowRegister) {
    const uint32_t high = MmioRead32(DebugUnitRegister(HighRegister));
    const uint32_t low = MmioRead32(DebugUnitRegister(LowRegister));
    return (uint64_t(high) << 32) | low;
}

// 0x320 (plus 2 for the option), then bit 0 of the low byte as a separate 8-bit change.
void WriteWindowControl(uint32_t Control, uint8_t Option) {
    MmioWrite32(Control, Option == 1 ? 0x322u : 0x320u);
    Or8(Control, 0x1);
}

void ProgramBaseRegisters() {
    // Memory decoding is switched off in the PCI command register while the bases change, so the
    // device never answers at a half-written address. The upper halves are 0 because the bases lie
    // below 4 GiB. The last write turns on memory decoding and bus mastering together.
    MmioAnd32(DebugUnitPci(0x04), 0xFFFFFFFDu);
    MmioWrite32(DebugUnitPci(0x10), DebugUnitRegisterBase);
    MmioWrite32(DebugUnitPci(0x14), 0);
    MmioWrite32(DebugUnitPci(0x18), DebugUnitSecondBarBase);
    MmioWrite32(DebugUnitPci(0x1C), 0);
    MmioWrite32(DebugUnitPci(0x20), DebugUnitThirdBarBase);
    MmioWrite32(DebugUnitPci(0x24), 0);
    MmioWrite32(DebugUnitPci(0x70), DebugUnitAuxiliaryBase);
    MmioWrite32(DebugUnitPci(0x74), 0);
    MmioOr32(DebugUnitPci(0x04), 0x6);
}

void ApplyReg17080AndMailboxSettings(const uint8_t* Config) {
    const uint8_t reg17080 = ReadU8(Config, DebugUnitConfigReg17080Setting);
    // A setting of 4 means leave as is, here and for the mailbox setting below.
    if (reg17080 != 4) {
        MmioWrite32(Reg17080Data, DebugUnitReg17080Value(reg17080));
        MmioWrite32(Reg17080Command, Reg17080CommandValue);
    }
    const uint8_t ipcEb = ReadU8(Config, DebugUnitConfigIpcEbSetting);
    if (ipcEb != 4) {
        // Subcommand 5 fetches the word and 6 sends it back, so bits outside 28:27 are carried
        // over. The mask clears those two bits; a setting of 2 puts 0x10000000 there.
        uint8_t word[4] = {0, 0, 0, 0};
        IpcMailboxCommand(0xEB, 5, word, sizeof word);
        WriteU32(word, 0, (ReadU32(word, 0) & 0xE7FFFFFFu) | (uint32_t(ipcEb) << 27));
        IpcMailboxCommand(0xEB, 6, word, sizeof word);
    }
}

} // namespace

// Chooses between two places for the setting. It sits at bit 27 for family 3, for family 0 from
// stepping 0x10 and for family 2 from stepping 0x50, and at bit 0 otherwise. A setting of 2 thus
// becomes 0x10000000 or stays 2.
uint32_t DebugUnitReg17080Value(uint8_t Setting) {
    const uint8_t family = GetSocFamily();
    bool shifted = family == 3;
    if (family == 0) {
        shifted = GetSteppingCode() > 0x0F;
    } else if (family == 2) {
        shifted = GetSteppingCode() > 0x4F;
    }
    return shifted ? uint32_t(Setting) << 27 : Setting;
}

// Builds the whole register from three policy fields and sets bit 0 in a second write. Fields of 1
// each give 0x110010, then 0x110011. The values are not masked, so each must fit below the next
// field.
EFI_STATUS ConfigureDebugUnitPort(const uint8_t* Config) {
    const uint32_t value = (uint32_t(ReadU8(Config, DebugUnitConfigReg1C00Field4)) << 4) |
                           (uint32_t(ReadU8(Config, DebugUnitConfigReg1C00Field16)) << 16) |
                           (uint32_t(ReadU8(Config, DebugUnitConfigReg1C00Field20)) << 20);
    MmioWrite32(DebugUnitRegister(DebugUnitPortControl), value);
    MmioOr32(DebugUnitRegister(DebugUnitPortControl), 0x1);
    MmioOr32(DebugUnitRegister(DebugUnitRegE0), 0x4);
    return EFI_SUCCESS;
}

// Divides the advance of counter B by that of counter A and drops the fraction: advances of 2450
// and 100 give 24.
void MeasureDebugUnitClockRatio() {
    // Each write of bit 2 latches both counters; the interval is the time the reads take.
    MmioOr32(DebugUnitRegister(DebugUnitCounterControl), 0x4);
    const uint64_t a1 = ReadCounter(DebugUnitCounterAHigh, DebugUnitCounterALow);
    const uint64_t b1 = ReadCounter(DebugUnitCounterBHigh, DebugUnitCounterBLow);
    MmioOr32(DebugUnitRegister(DebugUnitCounterControl), 0x4);
    const uint64_t a2 = ReadCounter(DebugUnitCounterAHigh, DebugUnitCounterALow);
    const uint64_t b2 = ReadCounter(DebugUnitCounterBHigh, DebugUnitCounterBLow);
    // A counter that did not move would mean a division by zero, so the ratio register keeps its
    // value.
    if (a2 == a1) {
        return;
    }
    const uint64_t ratio = (b2 - b1) / (a2 - a1);
    MmioWrite32(DebugUnitRegister(DebugUnitClockRatio),
                uint32_t(ratio) * DebugUnitClockReferenceHz);
}

// Builds one 4-bit value and repeats it through every table register. With the table enabled it is
// 8 in modes 1 to 3 and 0xA in other modes, so a register reads 0x88888888 or 0xAAAAAAAA. With the
// table off it is 0.
void ProgramDebugUnitEntryTable(const uint8_t* Config) {
    const uint8_t mode = ReadU8(Config, DebugUnitConfigMode);
    const uint32_t d = (mode >= 1 && mode <= 3) ? 0 : 2;
    const uint32_t n = ReadU8(Config, DebugUnitConfigTableEnable) == 1 ? (8 | d) : 0;
    const uint32_t entries = n * 0x11111111u;
    for (uint32_t i = 0; i < DebugUnitEntryTableCount; ++i) {
        MmioWrite32(DebugUnitRegister(DebugUnitEntryTableFirst + 4 * i), entries);
    }
    // The extra entry has only the low four bits of its register, so the rest is kept. With the
    // table off, n is 0 and the value is 8 in each mode.
    const uint32_t m = ReadU8(Config, DebugUnitConfigExtraEnable) == 1 ? (n | 8) : 0;
    const uint32_t extra = DebugUnitRegister(DebugUnitExtraEntry);
    MmioWrite32(extra, (MmioRead32(extra) & 0xFFFFFFF0u) | m);
}

// Mode 1 sets up window 0 alone through its control register, modes 2 and 3 set up both windows
// and their controller, and any other value falls through to the port.
void ProgramDebugUnitMode(const uint8_t* Config) {
    const uint8_t mode = ReadU8(Config, DebugUnitConfigMode);
    if (mode == 1) {
        MmioOr32(DebugUnitPci(0x90), 0x1);
        MmioWrite32(DebugUnitRegister(DebugUnitRegC8), 0);
        MmioWrite32(DebugUnitRegister(DebugUnitRegDC), 8);
        MmioWrite32(DebugUnitWindow0Control, 0x31);
        MmioWrite32(DebugUnitRegister(DebugUnitRegC8), 0x100000);
        MmioOr32(DebugUnitRegister(DebugUnitRegE0), 0x201);
        // A second window adds bit 10, which makes 0x601 of the bits set in this mode.
        if (ReadU32(Config, DebugUnitConfigWindow1SizeMiB) != 0) {
            MmioOr32(DebugUnitRegister(DebugUnitRegE0), 0x401);
        }
        return;
    }
    if (mode == 2 || mode == 3) {
        MmioOr32(DebugUnitWindowControllerReg1018, 0);
        MmioOr32(DebugUnitWindowControllerReg1030, 0);
        WriteWindowControl(DebugUnitWindow0Control, ReadU8(Config, DebugUnitConfigWindow0Option));
        WriteWindowControl(DebugUnitWindow1Control, ReadU8(Config, DebugUnitConfigWindow1Option));
        // Both modes set bit 28 of the controller. They differ in bit 0, which mode 2 clears and
        // mode 3 sets.
        if (mode == 2) {
            Or8(DebugUnitPci(0x04), 0x4);
            const uint32_t control = MmioRead32(DebugUnitWindowControllerControl);
            MmioWrite32(DebugUnitWindowControllerControl, (control & 0xFFFFFFFEu) | 0x10000000u);
        } else {
            MmioOr32(DebugUnitWindowControllerControl, 0x10000001u);
        }
        return;
    }
    ConfigureDebugUnitPort(Config);
}

// Out of line, which the image is smaller for (the entry point inlines the other steps).
__attribute__((noinline)) void ConfigureDebugUnit(const EFI_PEI_SERVICES** PeiServices) {
    // Everything below depends on the policy; without it the unit is left as it is.
    const uint8_t* config = LocatePolicyBlock(PeiServices, &SiliconPolicyPpiGuid,
                                              &DebugUnitConfigGuid, DebugUnitConfigExtraEnable + 1);
    if (config == nullptr) {
        return;
    }
    auto* hob = static_cast<uint8_t*>(BuildHob(EFI_HOB_TYPE_GUID_EXTENSION, DebugUnitHobLength));
    if (hob == nullptr) {
        return;
    }
    FillDebugUnitHob(hob, config);

    const uint8_t enableMode = ReadU8(config, DebugUnitConfigEnableMode);
    const uint32_t strap = SidebandRead32(SidebandPortStrap, 0x9700);
    const uint32_t fuse = SidebandRead32(SidebandPortFuse, 0x8408);
    if (!DebugUnitMayRun(enableMode, strap, fuse)) {
        AnnounceDebugUnitOff();
        return;
    }

    MmioOr32(HostBridgePci(0x54), 0x4);
    const uint16_t vendor = MmioRead16(DebugUnitPci(0x00));
    const uint16_t device = MmioRead16(DebugUnitPci(0x02));
    if (vendor != SocVendorId || device != DebugUnitDeviceId) {
        return;
    }

    ProgramBaseRegisters();
    if ((MmioRead32(DebugUnitRegister(DebugUnitPortControl)) & DebugUnitHoldBit) != 0) {
        AnnounceDebugUnitOff();
        return;
    }

    if ((MmioRead32(DebugUnitRegister(DebugUnitRegE0)) & DebugUnitHoldBit) == 0) {
        if ((MmioRead32(DebugUnitRegister(DebugUnitCounterCaps)) & 0x1) != 0) {
            MeasureDebugUnitClockRatio();
        }
        ProgramDebugUnitEntryTable(config);
    }

    if ((MmioRead32(DebugUnitRegister(DebugUnitRegE0)) & DebugUnitHoldBit) != 0 ||
        enableMode == 1) {
        SidebandWrite32(SidebandPortAuxiliary, 0x200, DebugUnitAuxiliaryBase);
        SidebandWrite32(SidebandPortAuxiliary, 0x204, 0);
        SidebandAndThenOr32(SidebandPortAuxiliary, 0x21C, 0xFFFFFFFFu, 0x3);
        SidebandAndThenOr32(SidebandPortAuxiliary, 0x238, 0xFFFFFFFFu, 0x1);
    }

    MmioAnd32(DebugUnitRegister(DebugUnitRegE0), 0xFFFFF9FAu);
    ProgramDebugUnitMode(config);

    if (ReadU8(config, DebugUnitConfigTableEnable) != 0 ||
        ReadU8(config, DebugUnitConfigExtraEnable) != 0) {
        SidebandWrite32(SidebandPortTrace, 0x20100, 1);
        SidebandWrite32(SidebandPortTrace, 0x20104, 0x203);
        SidebandWrite32(SidebandPortTrace, 0x20108, 0x204);
    }

    if ((MmioRead32(DebugUnitRegister(DebugUnitRegE0)) & DebugUnitHoldBit) == 0) {
        ApplyReg17080AndMailboxSettings(config);
    }

    Or8(DebugUnitPci(0x04), 0x4);
}
