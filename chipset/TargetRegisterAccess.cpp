// The register-access layer of the 32-bit image: each operation is one instruction or one
// volatile access of the stated width. Flat protected mode with identity mapping, so a
// physical address is the pointer.
#include "chipset/RegisterAccess.h"

namespace {
// Volatile makes the compiler emit each access, in order with other volatile accesses, even when a
// value read is dropped or the same value is written twice.
template <class T> volatile T* Register(uint32_t Address) {
    return reinterpret_cast<volatile T*>(uintptr_t(Address));
}

// SIDT stores six bytes, the 16-bit limit directly followed by the 32-bit base. Without packing,
// Base would sit at offset 4 instead of 2 and ReadIdtBase would return the wrong bytes.
struct [[gnu::packed]] DescriptorTableRegister {
    uint16_t Limit;
    uint32_t Base;
};
} // namespace

uint8_t MmioRead8(uint32_t Address) {
    return *Register<uint8_t>(Address);
}
void MmioWrite8(uint32_t Address, uint8_t Value) {
    *Register<uint8_t>(Address) = Value;
}
uint16_t MmioRead16(uint32_t Address) {
    return *Register<uint16_t>(Address);
}
// The result is the argument, not a read-back: the register sees one write and no read, and bits
// that the hardware did not take do not show in it.
uint16_t MmioWrite16(uint32_t Address, uint16_t Value) {
    *Register<uint16_t>(Address) = Value;
    return Value;
}
uint32_t MmioRead32(uint32_t Address) {
    return *Register<uint32_t>(Address);
}
uint32_t MmioWrite32(uint32_t Address, uint32_t Value) {
    *Register<uint32_t>(Address) = Value;
    return Value;
}
// The read-modify-write forms are in chipset/ReadModifyWrite.cpp.

void IoWrite8(uint16_t Port, uint8_t Value) {
    __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port));
}
void IoWrite32(uint16_t Port, uint32_t Value) {
    __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port));
}
uint32_t IoRead32(uint16_t Port) {
    uint32_t value;
    __asm__ __volatile__("inl %1, %0" : "=a"(value) : "Nd"(Port));
    return value;
}

// RDMSR and WRMSR each stay in one function of their own: a processor model that cannot
// execute them (an emulator) finds and replaces exactly these two instructions.
[[gnu::noinline]] uint64_t ReadMsr64(uint32_t Index) {
    uint32_t low, high;
    __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(Index));
    // RDMSR returns the high half in EDX and the low half in EAX. The high half is widened before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t(high) << 32) | low;
}
[[gnu::noinline]] void WriteMsr64(uint32_t Index, uint64_t Value) {
    // An MSR write can change how memory behaves, so the memory clobber keeps the compiler from
    // moving memory accesses across it or reusing values loaded earlier.
    __asm__ __volatile__("wrmsr"
                         :
                         : "c"(Index), "a"(uint32_t(Value)), "d"(uint32_t(Value >> 32))
                         : "memory");
}

uint32_t Cpuid(uint32_t Leaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
    uint32_t a, b, c, d;
    // CPUID overwrites all four registers, so all four are outputs even when the caller passes
    // null for some of them.
    __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf));
    if (Eax) {
        *Eax = a;
    }
    if (Ebx) {
        *Ebx = b;
    }
    if (Ecx) {
        *Ecx = c;
    }
    if (Edx) {
        *Edx = d;
    }
    return Leaf;
}

uint32_t ReadCr0() {
    uint32_t value;
    __asm__ __volatile__("movl %%cr0, %0" : "=r"(value));
    return value;
}
void WriteCr0(uint32_t Value) {
    __asm__ __volatile__("movl %0, %%cr0" : : "r"(Value) : "memory");
}
uint32_t ReadCr3() {
    uint32_t value;
    __asm__ __volatile__("movl %%cr3, %0" : "=r"(value));
    return value;
}
void WriteCr3(uint32_t Value) {
    __asm__ __volatile__("movl %0, %%cr3" : : "r"(Value) : "memory");
}
uint32_t ReadCr4() {
    uint32_t value;
    __asm__ __volatile__("movl %%cr4, %0" : "=r"(value));
    return value;
}
void WriteCr4(uint32_t Value) {
    __asm__ __volatile__("movl %0, %%cr4" : : "r"(Value) : "memory");
}

void WriteBackInvalidateCaches() {
    // WBINVD writes modified lines to memory before it drops them, where INVD would lose them.
    __asm__ __volatile__("wbinvd" : : : "memory");
}

bool InterruptsEnabled() {
    uint32_t flags;
    // No move instruction reads EFLAGS, so it goes through the stack. Mask 0x200 is bit 9, the
    // interrupt flag.
    __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(flags));
    return (flags & 0x200) != 0;
}
void DisableInterrupts() {
    // The memory clobbers here and in EnableInterrupts keep the compiler from moving memory
    // accesses out of the section between the two.
    __asm__ __volatile__("cli" : : : "memory");
}
void EnableInterrupts() {
    __asm__ __volatile__("sti" : : : "memory");
}

uint32_t ReadIdtBase() {
    DescriptorTableRegister idtr;
    __asm__ __volatile__("sidt %0" : "=m"(idtr));
    return idtr.Base;
}

void CpuPause() {
    __asm__ __volatile__("pause");
}

void* PhysicalAddressToPointer(uint64_t Address) {
    // Pointers have 32 bits in this image, so the upper half of Address is dropped: 0x100001000
    // would give 0x1000. Callers must pass addresses below 4 GiB.
    return reinterpret_cast<void*>(uintptr_t(Address));
}
