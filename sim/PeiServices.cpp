/*
 * Carries a service call of the module to the PEI core and its results back. A call first checks
 * the pointers the module passed, so a bad one is refused through the core before the service
 * runs. List calls hand the core a reader that fetches one descriptor at a time from guest memory,
 * while the others fetch what they need and call the core directly. Results come back as physical
 * addresses in local variables and are written to the module's memory last, in its own pointer
 * size and terms where the service returns a pointer.
 */
#include "sim/PeiServices.h"

#include <cstring>

#include "pi/PeiServices.h"
#include "sim/PeiCore.h"
#include "sim/Trace.h"

namespace sim {

namespace {

// A descriptor of a PPI or notify list: three pointer-sized fields (flags, GUID pointer, PPI
// or function).
DescriptorReader Descriptors(GuestMemory& memory, uint64_t list) {
    // The reader holds the guest memory by reference and the list address by value, so it must not
    // outlive the memory object.
    return [&memory, list](uint32_t n, DescriptorView& out) -> std::string {
        const unsigned p = memory.PointerBytes();
        // With 4-byte pointers a descriptor takes 12 bytes, so n = 2 lies at list + 24; with
        // 8-byte pointers it lies at list + 48.
        const uint64_t at = list + uint64_t(3 * p) * n;
        // Zeroed because a 4-byte read fills only half of each field; the other half must be 0 for
        // the value to be right.
        uint64_t fields[3] = {};
        for (unsigned i = 0; i < 3; ++i) {
            if (!memory.Read(at + i * p, &fields[i], p)) {
                return "cannot be read";
            }
        }
        if (GuestMemory::IsNull(fields[1])) {
            return "has a null GUID";
        }
        if (!memory.Read(fields[1], &out.guid, sizeof out.guid)) {
            return "has a GUID that cannot be read";
        }
        // Flags, target and address are set only once all reads have succeeded; on failure they
        // keep the caller's defaults.
        out.flags = fields[0];
        out.target = fields[2];
        out.address = at;
        return "";
    };
}

} // namespace

bool PeiServiceCalls::OutputRefused(const char* service, const char* argument, uint64_t out,
                                    size_t n, EFI_STATUS& status) {
    // The status is set only when the call is refused; on false the caller goes on and the
    // variable is untouched.
    if (GuestMemory::IsNull(out)) {
        status = core_.NullArgument(service, argument);
        return true;
    }
    // Tested before the service runs, so that the core does not change its state for a result that
    // could not be delivered.
    if (!memory_.Writable(out, n)) {
        status = core_.Refuse(service, std::string(argument) + " cannot be written");
        return true;
    }
    return false;
}

void PeiServiceCalls::WritePointer(uint64_t out, uint64_t value) {
    // Copies just the module's pointer size: in the 32-bit image 4 bytes, so what follows the
    // variable is not overwritten.
    memory_.Write(out, &value, memory_.PointerBytes());
}

EFI_STATUS PeiServiceCalls::InstallPpi(uint64_t list) {
    if (GuestMemory::IsNull(list)) {
        return core_.NullArgument("InstallPpi", "the list pointer");
    }
    // The PPI is kept in the core's terms; a descriptor outside the platform's memory (the
    // module's own data on the host) is kept as 0.
    const DescriptorReader read = Descriptors(memory_, list);
    return core_.InstallPpiList(
        [&](uint32_t n, DescriptorView& out) {
            std::string why = read(n, out);
            out.target = memory_.ToPhysical(out.target);
            out.address = memory_.ToPhysical(out.address);
            return why;
        },
        "installed by the module");
}

EFI_STATUS PeiServiceCalls::LocatePpi(uint64_t guid, uint64_t instance, uint64_t descriptorOut,
                                      uint64_t ppiOut) {
    const unsigned p = memory_.PointerBytes();
    EFI_STATUS refused = 0;
    // The order of these checks decides which refusal is reported when several arguments are bad:
    // null GUID, PPI pointer, descriptor pointer, unreadable GUID.
    if (GuestMemory::IsNull(guid)) {
        return core_.NullArgument("LocatePpi", "the GUID");
    }
    if (OutputRefused("LocatePpi", "the PPI pointer", ppiOut, p, refused)) {
        return refused;
    }
    // The descriptor is optional: null asks for none.
    if (!GuestMemory::IsNull(descriptorOut) && !memory_.Writable(descriptorOut, p)) {
        return core_.Refuse("LocatePpi", "the descriptor pointer cannot be written");
    }
    EFI_GUID g;
    if (!memory_.Read(guid, &g, sizeof g)) {
        return core_.Refuse("LocatePpi", "the GUID cannot be read");
    }
    uint64_t ppi = 0, descriptor = 0;
    const EFI_STATUS status = core_.LocatePpi(g, uint32_t(instance), &ppi, &descriptor);
    // On failure neither output is written, so the module's variables keep what they held.
    if (status == EFI_SUCCESS) {
        WritePointer(ppiOut, memory_.FromPhysical(ppi));
        if (!GuestMemory::IsNull(descriptorOut)) {
            WritePointer(descriptorOut, memory_.FromPhysical(descriptor));
        }
    }
    return status;
}

EFI_STATUS PeiServiceCalls::NotifyPpi(uint64_t list) {
    if (GuestMemory::IsNull(list)) {
        return core_.NullArgument("NotifyPpi", "the list pointer");
    }
    // The descriptor and the function stay in the module's terms: the engine calls them.
    return core_.NotifyPpiList(Descriptors(memory_, list));
}

EFI_STATUS PeiServiceCalls::GetHobList(uint64_t listOut) {
    EFI_STATUS refused = 0;
    if (OutputRefused("GetHobList", "the list pointer", listOut, memory_.PointerBytes(), refused)) {
        return refused;
    }
    uint64_t list = 0;
    const EFI_STATUS status = core_.GetHobList(&list);
    // The list is handed over whatever the status says, as a faulty core might.
    WritePointer(listOut, memory_.FromPhysical(list));
    return status;
}

EFI_STATUS PeiServiceCalls::CreateHob(uint64_t type, uint64_t length, uint64_t hobOut) {
    EFI_STATUS refused = 0;
    if (OutputRefused("CreateHob", "the HOB pointer", hobOut, memory_.PointerBytes(), refused)) {
        return refused;
    }
    uint64_t hob = 0;
    // The service's type and length are 16 bits wide, so only the low halves of the widened
    // arguments count: 0x10008 arrives as 0x0008.
    const EFI_STATUS status = core_.CreateHob(uint16_t(type), uint16_t(length), &hob);
    if (status == EFI_SUCCESS) {
        WritePointer(hobOut, memory_.FromPhysical(hob));
    }
    return status;
}

EFI_STATUS PeiServiceCalls::AllocatePages(uint64_t memoryType, uint64_t pages, uint64_t memoryOut) {
    EFI_STATUS refused = 0;
    // The address is a 64-bit physical address on every engine.
    if (OutputRefused("AllocatePages", "the address pointer", memoryOut,
                      sizeof(EFI_PHYSICAL_ADDRESS), refused)) {
        return refused;
    }
    uint64_t address = 0;
    const EFI_STATUS status = core_.AllocatePages(uint32_t(memoryType), uint32_t(pages), &address);
    if (status == EFI_SUCCESS) {
        // Written as it is, without FromPhysical and in 8 bytes, unlike the pointer that CreateHob
        // returns.
        memory_.Write(memoryOut, &address, sizeof address);
    }
    return status;
}

EFI_STATUS PeiServiceCalls::RegisterForShadow(uint64_t fileHandle) {
    return core_.RegisterForShadow(fileHandle);
}

} // namespace sim
