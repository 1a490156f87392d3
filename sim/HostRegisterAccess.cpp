// The register-access layer of the host build: every call becomes one access of the
// simulated platform, which records it.
#include "chipset/RegisterAccess.h"

#include "sim/Platform.h"

using sim::ActivePlatform;

// The second argument is the access width in bytes. The platform used is the one last given to
// SetActivePlatform, which HostEngine does in Attach and again before each run.
uint8_t MmioRead8(uint32_t Address) {
    return uint8_t(ActivePlatform().MmioRead(Address, 1));
}
void MmioWrite8(uint32_t Address, uint8_t Value) {
    ActivePlatform().MmioWrite(Address, 1, Value);
}
uint16_t MmioRead16(uint32_t Address) {
    return uint16_t(ActivePlatform().MmioRead(Address, 2));
}
uint16_t MmioWrite16(uint32_t Address, uint16_t Value) {
    ActivePlatform().MmioWrite(Address, 2, Value);
    // Returns the value passed in rather than reading it back, so that a write stays a single
    // access.
    return Value;
}
uint32_t MmioRead32(uint32_t Address) {
    return uint32_t(ActivePlatform().MmioRead(Address, 4));
}
uint32_t MmioWrite32(uint32_t Address, uint32_t Value) {
    ActivePlatform().MmioWrite(Address, 4, Value);
    return Value;
}
// The read-modify-write forms are in chipset/ReadModifyWrite.cpp.

void IoWrite8(uint16_t Port, uint8_t Value) {
    ActivePlatform().IoWrite(Port, 1, Value);
}
void IoWrite32(uint16_t Port, uint32_t Value) {
    ActivePlatform().IoWrite(Port, 4, Value);
}
uint32_t IoRead32(uint16_t Port) {
    return uint32_t(ActivePlatform().IoRead(Port, 4));
}

uint64_t ReadMsr64(uint32_t Index) {
    return ActivePlatform().ReadMsr(Index);
}
void WriteMsr64(uint32_t Index, uint64_t Value) {
    ActivePlatform().WriteMsr(Index, Value);
}

// The leaf is queried once, and each output pointer may be null when the caller does not want that
// register. The return value is the leaf asked for, not a register.
uint32_t Cpuid(uint32_t Leaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
    const sim::CpuidLeaf l = ActivePlatform().Cpuid(Leaf);
    if (Eax)
        *Eax = l.eax;
    if (Ebx)
        *Ebx = l.ebx;
    if (Ecx)
        *Ecx = l.ecx;
    if (Edx)
        *Edx = l.edx;
    return Leaf;
}

uint32_t ReadCr0() {
    // The argument is the control register's number.
    return ActivePlatform().ReadCr(0);
}
void WriteCr0(uint32_t Value) {
    ActivePlatform().WriteCr(0, Value);
}
uint32_t ReadCr3() {
    return ActivePlatform().ReadCr(3);
}
void WriteCr3(uint32_t Value) {
    ActivePlatform().WriteCr(3, Value);
}
uint32_t ReadCr4() {
    return ActivePlatform().ReadCr(4);
}
void WriteCr4(uint32_t Value) {
    ActivePlatform().WriteCr(4, Value);
}
void WriteBackInvalidateCaches() {
    ActivePlatform().WriteBackInvalidateCaches();
}
bool InterruptsEnabled() {
    return ActivePlatform().InterruptsEnabled();
}
void DisableInterrupts() {
    ActivePlatform().SetInterrupts(false);
}
void EnableInterrupts() {
    ActivePlatform().SetInterrupts(true);
}
uint32_t ReadIdtBase() {
    return ActivePlatform().ReadIdtBase();
}
void CpuPause() {
    ActivePlatform().Pause();
}

void* PhysicalAddressToPointer(uint64_t Address) {
    sim::Platform& p = ActivePlatform();
    // Tried first, so ordinary RAM is reached directly: loads and stores through the returned
    // pointer do not pass through MmioRead or MmioWrite. The whole reach must lie in RAM, so an
    // address too close to the end of it goes on to the next choices.
    if (uint8_t* r = p.RamPointer(Address, sim::ModulePointerReach)) {
        return r;
    }
    // Device buffers come before the bus view, so the module gets the device's own memory where a
    // buffer exists.
    if (uint8_t* b = p.DeviceBufferPointer(Address)) {
        return b;
    }
    // Not wholly in RAM: what a bus answers there, RAM where there is some, all ones elsewhere.
    return p.BusView(Address, sim::ModulePointerReach);
}
