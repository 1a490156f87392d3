// The debug unit once permanent memory exists: make its windows uncacheable, point it at them,
// save its buffer into ACPI NVS pages and say where in DebugUnitMemoryHob.
#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "module/DebugUnit.h"
#include "module/PeiServiceCalls.h"
#include "module/PolicyAndHobs.h"
#include "module/PreMemorySteps.h"
#include "mtrr/MtrrModel.h"
#include "mtrr/MtrrSetRangeType.h"
#include "pi/Hob.h"

// Handles the notification that permanent memory is there. It finds DebugUnitHob in the HOB list,
// checks the values in it, makes the range of the windows uncacheable through the MTRRs and only
// then writes the window registers. In mode 1 it also copies the unit's buffer into NVS pages and
// moves the unit over to window 0. Results gather in a zeroed record on the stack, which goes out
// last in a new HOB. Each EFI_NOT_FOUND exit comes before the first write to a register of the
// unit.
const EFI_GUID DebugUnitMemoryHobGuid = {
    0x1e2acc41, 0xe26a, 0x483d, {0xaf, 0xc7, 0xa0, 0x56, 0xc3, 0x4e, 0x08, 0x7c}};

namespace {

// The fields of DebugUnitHob the notification works from.
struct DebugUnitWindows {
    uint32_t Window0Base;
    uint32_t Window1Base;
    uint32_t Window0SizeMiB;
    uint32_t Window1SizeMiB;
    uint8_t EnableMode;
    uint8_t TableEnable;
    uint8_t SecondCopyEnable;
    uint8_t Mode;
    uint8_t Window0Option;
    uint8_t ExtraEnable;
};

// ConfigOffset is an offset in the policy block. The shift turns it into the place in the HOB, the
// same sum FillDebugUnitHob writes to, so both sides must change together.
uint8_t HobPolicyByte(const uint8_t* Hob, uint32_t ConfigOffset) {
    return ReadU8(Hob, ConfigOffset + DebugUnitHobPolicyShift);
}

DebugUnitWindows ReadDebugUnitHob(const uint8_t* Hob) {
    DebugUnitWindows w;
    w.Window0Base = ReadU32(Hob, DebugUnitHobWindow0Base);
    w.Window1Base = ReadU32(Hob, DebugUnitHobWindow1Base);
    w.Window0SizeMiB = ReadU32(Hob, DebugUnitConfigWindow0SizeMiB + DebugUnitHobPolicyShift);
    w.Window1SizeMiB = ReadU32(Hob, DebugUnitConfigWindow1SizeMiB + DebugUnitHobPolicyShift);
    w.EnableMode = HobPolicyByte(Hob, DebugUnitConfigEnableMode);
    w.TableEnable = HobPolicyByte(Hob, DebugUnitConfigTableEnable);
    w.SecondCopyEnable = HobPolicyByte(Hob, DebugUnitConfigSecondCopyEnable);
    w.Mode = HobPolicyByte(Hob, DebugUnitConfigMode);
    w.Window0Option = HobPolicyByte(Hob, DebugUnitConfigWindow0Option);
    w.ExtraEnable = HobPolicyByte(Hob, DebugUnitConfigExtraEnable);
    return w;
}

// A page of ACPI NVS memory, or 0 when none could be had.
uint64_t AllocateSavePage(const EFI_PEI_SERVICES** PeiServices) {
    EFI_PHYSICAL_ADDRESS page = 0;
    if (EFI_ERROR(PeiAllocatePages(PeiServices, EfiACPIMemoryNVS, 1, &page))) {
        return 0;
    }
    return page;
}

void CopyBufferToPage(uint64_t Page, uint32_t Length) {
    // Never onto address 0 (no page), and never past the one page allocated.
    if (Page == 0 || Length == 0) {
        return;
    }
    if (Length > DebugUnitPageSize) {
        Length = DebugUnitPageSize;
    }
    CopyMem(PhysicalAddressToPointer(Page), PhysicalAddressToPointer(DebugUnitBufferBase), Length);
}

// Out of line: the notification and the buffer save both write them.
__attribute__((noinline)) void WriteWindow0Registers(const DebugUnitWindows& W) {
    MmioWrite32(DebugUnitWindow0BasePages, W.Window0Base >> 12);
    MmioWrite32(DebugUnitWindow0SizePages, W.Window0SizeMiB << 8);
}

// Out of line: inlined into the notification, the record would be taken apart into bytes and
// copied into the HOB byte by byte.
__attribute__((noinline)) void SaveDebugUnitBuffer(const EFI_PEI_SERVICES** PeiServices,
                                                   const DebugUnitWindows& W, uint32_t SavedE0,
                                                   uint8_t* Record) {
    const uint64_t page0 = AllocateSavePage(PeiServices);
    MmioWrite32(DebugUnitRegister(DebugUnitSavedPage), uint32_t(page0) >> 12);
    const uint32_t status = MmioRead32(DebugUnitWindow0Status);
    const uint32_t filled = MmioRead32(DebugUnitWindowCopyLength);
    const uint32_t length = ((status & 0x2) == 0 && filled != 0) ? filled - 1 : DebugUnitPageSize;
    CopyBufferToPage(page0, length);
    WriteU64(Record, DebugUnitRecordCopy0Address, page0);
    WriteU32(Record, DebugUnitRecordCopy0Size, DebugUnitPageSize);
    WriteU32(Record, DebugUnitRecordCopy0Reg110, MmioRead32(DebugUnitWindowReg110));
    WriteU8(Record, DebugUnitRecordWindow0StatusBit1, uint8_t(status & 0x2));

    if (W.SecondCopyEnable == 1) {
        uint64_t page1 = 0;
        if (MmioRead32(SecondCopyGatePci) != 0) {
            page1 = AllocateSavePage(PeiServices);
            CopyBufferToPage(page1, DebugUnitPageSize);
        }
        WriteU64(Record, DebugUnitRecordCopy1Address, page1);
        WriteU32(Record, DebugUnitRecordCopy1Size, DebugUnitPageSize);
        WriteU32(Record, DebugUnitRecordCopy1Reg110, MmioRead32(DebugUnitWindowReg110));
    }

    MmioWrite32(DebugUnitRegister(DebugUnitRegD8), 0xFC);
    MmioOr32(DebugUnitRegister(0x00), 0x80);
    MmioAnd32(DebugUnitRegister(0x00), 0xFFFFFF7Fu);
    WriteU64(Record, DebugUnitRecordWindow0Address, W.Window0Base);
    WriteU32(Record, DebugUnitRecordWindow0Bytes, W.Window0SizeMiB << 20);
    MmioWrite32(DebugUnitRegister(DebugUnitRegD8), 0xFC);
    MmioOr32(DebugUnitPci(0x80), 0x2);
    MmioWrite32(DebugUnitRegister(DebugUnitRegE0), SavedE0);
    if ((MmioRead32(DebugUnitWindow0Control) & 0x1) != 0) {
        MmioWrite8(DebugUnitWindow0Control, uint8_t(MmioRead8(DebugUnitWindow0Control) & 0xFE));
        MmioOr32(DebugUnitPci(0x90), 0x1);
    }
    WriteWindow0Registers(W);
    MmioWrite32(DebugUnitWindow0Control, W.Window0Option == 1 ? 0x302u : 0x300u);
    MmioWrite8(DebugUnitWindow0Control, uint8_t(MmioRead8(DebugUnitWindow0Control) | 0x1));
    MmioWrite32(DebugUnitRegister(DebugUnitRegC8), 0x100000);
    MmioWrite32(DebugUnitRegister(DebugUnitRegD8), 0);
}

} // namespace

// Steps from entry to entry by the length in each header. Hob is written only on success and
// points into the list itself, not at a copy.
EFI_STATUS FindDebugUnitHob(const void* HobList, const uint8_t** Hob) {
    if (HobList == nullptr) {
        return EFI_NOT_FOUND;
    }
    const uint8_t* at = static_cast<const uint8_t*>(HobList);
    for (;;) {
        const uint16_t type = ReadU16(at, 0);
        if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
            return EFI_NOT_FOUND;
        }
        const uint16_t length = ReadU16(at, 2);
        // A length below the header would never advance or would leave the list.
        if (length < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return EFI_NOT_FOUND;
        }
        // The length is tested before the GUID, so the comparison stays within the entry.
        if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE) &&
            GuidsEqual(reinterpret_cast<const EFI_GUID*>(at + 0x08), &DebugUnitHobGuid)) {
            // A match that is too short ends the search instead of being skipped. ReadDebugUnitHob
            // relies on this and checks no lengths itself.
            if (length < DebugUnitHobFieldsEnd) {
                return EFI_NOT_FOUND;
            }
            *Hob = at;
            return EFI_SUCCESS;
        }
        at += length;
    }
}

EFI_STATUS EFIAPI DebugUnitMemoryNotify(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    uint8_t record[DebugUnitMemoryRecordSize];
    ZeroMem(record, sizeof record);

    const EFI_PEI_SERVICES** services = GetPeiServices();
    void* hobList = nullptr;
    if (EFI_ERROR(PeiGetHobList(services, &hobList))) {
        return EFI_NOT_FOUND;
    }
    const uint8_t* hob = nullptr;
    if (FindDebugUnitHob(hobList, &hob) != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
    }
    const DebugUnitWindows w = ReadDebugUnitHob(hob);
    // Either window may be absent, but not both, so the MTRR range below is never empty.
    if (w.Window0Base == 0 || (w.Window0SizeMiB == 0 && w.Window1SizeMiB == 0)) {
        return EFI_NOT_FOUND;
    }
    if (w.EnableMode != 1 && w.EnableMode != 2) {
        return EFI_NOT_FOUND;
    }
    if (!MtrrAvailable()) {
        return EFI_NOT_FOUND;
    }
    // In 64 bits: sizes adding up to 4 GiB or more must not wrap to a shorter range.
    const uint64_t length = (uint64_t(w.Window0SizeMiB) + w.Window1SizeMiB) << 20;
    // One range starting at Window0Base covers both sizes, which presumes that window 1 directly
    // follows window 0. Sizes of 16 and 8 MiB give a length of 0x1800000.
    if (MtrrSetRangeType(w.Window0Base, length, MtrrUncacheable) != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
    }

    if (w.Window0SizeMiB != 0) {
        WriteWindow0Registers(w);
    }
    if (w.Window1SizeMiB != 0) {
        MmioWrite32(DebugUnitWindow1BasePages, w.Window1Base >> 12);
        MmioWrite32(DebugUnitWindow1SizePages, w.Window1SizeMiB << 8);
    }

    const uint32_t e0 = MmioRead32(DebugUnitRegister(DebugUnitRegE0));
    // With the hold bit set, the work ends at the window registers: no buffer is saved and no HOB
    // is built.
    if ((e0 & DebugUnitHoldBit) != 0) {
        return EFI_SUCCESS;
    }
    if (w.TableEnable == 0 && w.ExtraEnable == 0) {
        return EFI_SUCCESS;
    }
    // When this is not met, the HOB below is still published, with a record of zeros.
    if ((w.TableEnable == 1 || w.ExtraEnable == 1) && w.Mode == 1) {
        SaveDebugUnitBuffer(services, w, e0, record);
    }

    auto* out =
        static_cast<uint8_t*>(BuildHob(EFI_HOB_TYPE_GUID_EXTENSION, DebugUnitMemoryHobLength));
    // The registers are already set by now, so a failed HOB costs only the report and not the
    // status.
    if (out == nullptr) {
        return EFI_SUCCESS;
    }
    CopyGuid(reinterpret_cast<EFI_GUID*>(out + 0x08), &DebugUnitMemoryHobGuid);
    CopyMem(out + DebugUnitMemoryRecordOffset, record, sizeof record);
    return EFI_SUCCESS;
}
