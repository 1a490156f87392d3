// The PEI services as the module calls them, once for both engines: the argument checks and
// the output rules of each service, over the guest memory an engine supplies. An engine only
// turns its calling convention into these calls (the host engine: native calls with host
// pointers; the emulated engine: cdecl arguments of the 32-bit image); the PEI core behind
// them works on physical addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pi/Types.h"

namespace sim {

class PeiCore;

// The module's memory as an engine sees it: addresses are what the module holds in a pointer
// (a host pointer on the host engine, a 32-bit address in the emulated image).
class GuestMemory {
  public:
    virtual ~GuestMemory() = default;
    // 8 on the host engine, 4 in the 32-bit image.
    virtual unsigned PointerBytes() const = 0;
    // False when the bytes cannot be read (or written); nothing is read or written then.
    virtual bool Read(uint64_t address, void* out, size_t n) = 0;
    virtual bool Write(uint64_t address, const void* data, size_t n) = 0;
    // Whether n bytes at the address can be written, without changing them.
    virtual bool Writable(uint64_t address, size_t n) = 0;
    // A physical address of the platform as the module sees it (0 stays null), and back (0
    // when the address does not lie in the platform's memory).
    virtual uint64_t FromPhysical(uint64_t physical) = 0;
    virtual uint64_t ToPhysical(uint64_t address) = 0;
    static bool IsNull(uint64_t address) { return address == 0; }
};

// One call of each service, with the module's arguments as the engine read them (pointers as
// guest addresses, integers widened). Each returns the status the module receives. What is
// recorded of a call names no guest address, so both engines record the same.
class PeiServiceCalls {
  public:
    PeiServiceCalls(PeiCore& core, GuestMemory& memory) : core_(core), memory_(memory) {}

    EFI_STATUS InstallPpi(uint64_t list);
    EFI_STATUS LocatePpi(uint64_t guid, uint64_t instance, uint64_t descriptorOut, uint64_t ppiOut);
    EFI_STATUS NotifyPpi(uint64_t list);
    EFI_STATUS GetHobList(uint64_t listOut);
    EFI_STATUS CreateHob(uint64_t type, uint64_t length, uint64_t hobOut);
    EFI_STATUS AllocatePages(uint64_t memoryType, uint64_t pages, uint64_t memoryOut);
    EFI_STATUS RegisterForShadow(uint64_t fileHandle);

  private:
    // An output pointer the module passed: null or unwritable refuses the call.
    bool OutputRefused(const char* service, const char* argument, uint64_t out, size_t n,
                       EFI_STATUS& status);
    void WritePointer(uint64_t out, uint64_t value);
    PeiCore& core_;
    GuestMemory& memory_;
};

} // namespace sim
