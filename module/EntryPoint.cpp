/*
 * The firmware enters this module twice. The first run asks to be shadowed and carries out the
 * chipset steps in a fixed order, with a progress code before most of them. The second runs from
 * memory, enables SSE and registers DebugUnitMemoryNotify, which picks up the HOB left by the
 * first.
 */
#include "module/EntryPoint.h"

#include "chipset/BaseMemory.h"
#include "chipset/RegisterAccess.h"
#include "chipset/SocIdentification.h"
#include "module/PeiServiceCalls.h"
#include "module/PolicyAndHobs.h"
#include "module/PreMemorySteps.h"

const EFI_GUID PermanentMemoryInstalledPpiGuid = {
    0xf894643d, 0xc449, 0x42d1, {0x8e, 0xa8, 0x85, 0xbd, 0xd8, 0xc6, 0x5b, 0xde}};

const EFI_PEI_NOTIFY_DESCRIPTOR MemoryInstalledNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &PermanentMemoryInstalledPpiGuid, DebugUnitMemoryNotify};

const uint8_t* SharedGlobalData() {
    const uint32_t address = MmioRead32(SharedGlobalDataPointerRegister);
    // Nothing of the firmware's record can be used when its owner has not set it up.
    if (address == 0 || address == 0xFFFFFFFFu) {
        return nullptr;
    }
    return static_cast<const uint8_t*>(PhysicalAddressToPointer(address));
}

uint32_t ProgressCodePrefix() {
    const uint8_t* record = SharedGlobalData();
    return record ? ReadU32(record, SharedGlobalDataProgressPrefixOffset) : 0;
}

const uint8_t* PlatformParameterBlock() {
    const uint8_t* record = SharedGlobalData();
    if (record == nullptr) {
        return nullptr;
    }
    const uint32_t address = ReadU32(record, SharedGlobalDataPlatformParametersOffset);
    if (address == 0 || address == 0xFFFFFFFFu) {
        return nullptr;
    }
    return static_cast<const uint8_t*>(PhysicalAddressToPointer(address));
}

void WriteProgressCode(uint32_t Code) {
    // Only the low 12 bits come from Code: 0xB00 with a prefix of 0xDD000000 goes out as
    // 0xDD000B00. Without a shared record the prefix is 0.
    IoWrite32(0x80, (Code & 0xFFF) | ProgressCodePrefix());
}

void EnableSse() {
    uint32_t edx = 0;
    Cpuid(1, nullptr, nullptr, nullptr, &edx);
    // Bit 26 reports SSE2. Without it the control registers stay as they are.
    if ((edx & (1u << 26)) == 0) {
        return;
    }
    WriteCr0(ReadCr0() | 0x2);
    // Bits 9 and 10 tell the processor that SSE state and SSE exceptions are handled; with bit 9
    // clear, SSE instructions fault.
    WriteCr4(ReadCr4() | 0x600);
}

void RunPreMemory(const EFI_PEI_SERVICES** PeiServices) {
    PublishSidebandWindow();

    WriteProgressCode(ProgressSidebandBar);
    ProgramSidebandBridgeBar();

    WriteProgressCode(ProgressFixedDecodes);
    const uint8_t family = GetSocFamily();
    if (family == 2 || family == 3) {
        ProgramSmbusBase();
        EnsurePort80Decode();
    }
    ApplyEarlyFixups();

    // The root-port step tests the SoC family itself.
    WriteProgressCode(ProgressRootPorts);
    SequenceRootPortReset();

    WriteProgressCode(ProgressDebugUnit);
    ConfigureDebugUnit(PeiServices);

    WriteProgressCode(ProgressGraphics);
    ConfigureGraphicsMemory(PeiServices);

    WriteProgressCode(ProgressPreMemoryDone);
}

void RunPostMemory() {
    EnableSse();
    // Registered in this run so that the descriptor and callback addresses lie in the copy in
    // memory.
    PeiNotifyPpi(GetPeiServices(), &MemoryInstalledNotify);
}

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES** PeiServices) {
    // Only EFI_ALREADY_STARTED marks the second run. Any other result, an error included, leads to
    // the pre-memory steps.
    if (PeiRegisterForShadow(PeiServices, FileHandle) == EFI_ALREADY_STARTED) {
        RunPostMemory();
        return EFI_SUCCESS;
    }
    RunPreMemory(PeiServices);
    return EFI_SUCCESS;
}
