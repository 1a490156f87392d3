// The register-access layer: the only way module code reaches hardware. Two implementations
// exist and one is chosen when linking: the simulated platform's (host) and the real one
// (32-bit target). Every call performs exactly one access of the width in its name, in call
// order; the read-modify-write forms perform one read, then one write.
#pragma once

#include <stdint.h>

#include "BuildSettings.h"

uint8_t MmioRead8(uint32_t Address);
void MmioWrite8(uint32_t Address, uint8_t Value);
uint16_t MmioRead16(uint32_t Address);
uint16_t MmioWrite16(uint32_t Address, uint16_t Value);
uint32_t MmioRead32(uint32_t Address);
uint32_t MmioWrite32(uint32_t Address, uint32_t Value);
uint32_t MmioAnd32(uint32_t Address, uint32_t AndMask);
uint32_t MmioOr32(uint32_t Address, uint32_t OrMask);
uint16_t MmioOr16(uint32_t Address, uint16_t OrMask);
uint16_t MmioAndThenOr16(uint32_t Address, uint16_t AndMask, uint16_t OrMask);

void IoWrite8(uint16_t Port, uint8_t Value);
void IoWrite32(uint16_t Port, uint32_t Value);
uint32_t IoRead32(uint16_t Port);

uint64_t ReadMsr64(uint32_t Index);
void WriteMsr64(uint32_t Index, uint64_t Value);
// Absent outputs (null) are skipped; ECX is not set before the instruction.
uint32_t Cpuid(uint32_t Leaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx);
uint32_t ReadCr0();
void WriteCr0(uint32_t Value);
uint32_t ReadCr3();
void WriteCr3(uint32_t Value);
uint32_t ReadCr4();
void WriteCr4(uint32_t Value);
void WriteBackInvalidateCaches();
bool InterruptsEnabled();
void DisableInterrupts();
void EnableInterrupts();
uint32_t ReadIdtBase();
void CpuPause();

// Memory at a physical address (RAM, or a device buffer the module copies from) as a
// pointer the module can read and write. Identity on the target.
void* PhysicalAddressToPointer(uint64_t Address);

constexpr uint32_t PciConfigAddress(uint32_t Bus, uint32_t Device, uint32_t Function,
                                    uint32_t Register) {
    return uint32_t(PcieEcamBase + (uint64_t(Bus) << 20) + (uint64_t(Device) << 15) +
                    (uint64_t(Function) << 12) + Register);
}
