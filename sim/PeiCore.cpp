/*
 * Plays the PEI core for the module under simulation: it builds the HOB list in simulated RAM,
 * keeps tables of PPIs and notifications, and hands out permanent memory. The service methods look
 * at the configured faults, do the work or return the injected result, and record the call with
 * the platform. Installing a PPI and registering a notification both end in Dispatch when their
 * GUIDs match, so dispatchNotify must be set before that. AllocatePages gives nothing until
 * InstallPermanentMemory has run. ReadPeiCoreFaults supplies the faults the constructor needs, and
 * ConfigurePeiCore and CheckPeiCoreAddresses then work on the finished core.
 */
#include "sim/PeiCore.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BuildSettings.h"
#include "pi/Hob.h"
#include "pi/PeiServices.h"
#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

// Lays out an empty HOB list: the handoff HOB at hobBase and the end HOB right behind it. The part
// of the region below hobBase is left to AllocateCoreData.
PeiCore::PeiCore(Platform& p, RamRegion& hobRegion, uint32_t hobBase, RamRegion& permanentMemory,
                 const PeiCoreFaults& f)
    : platform(p), faults(f), hobRegion_(hobRegion), permanent_(permanentMemory), hobBase_(hobBase),
      coreDataNext_(hobRegion.base), permanentNext_(permanentMemory.base) {
    if (hobBase < hobRegion.base || hobBase + faults.hobSpaceBytes > hobRegion.end()) {
        throw std::logic_error("HOB space lies outside its RAM region");
    }
    const RecordLayout& handoff = records::HandoffHob;
    uint8_t* h = platform.RamPointer(hobBase, handoff.size);
    std::memset(h, 0, handoff.size);
    RecordView phit(handoff, h, handoff.size);
    endHob_ = hobBase + handoff.size;
    phit.Set("HobType", EFI_HOB_TYPE_HANDOFF);
    phit.Set("HobLength", handoff.size);
    phit.Set("Version", 9);
    phit.Set("EfiMemoryBottom", hobRegion.base);
    phit.Set("EfiMemoryTop", hobRegion.end());
    // Free memory starts after the end HOB, not at it, and stops where the HOB space does.
    phit.Set("EfiFreeMemoryBottom", endHob_ + records::HobHeader.size);
    phit.Set("EfiFreeMemoryTop", hobBase + faults.hobSpaceBytes);
    phit.Set("EfiEndOfHobList", endHob_);
    WriteHobHeader(endHob_, EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(records::HobHeader.size));
}

// Touches only the header, so a caller that wants a defined body fills it separately. The address
// must lie in simulated RAM.
void PeiCore::WriteHobHeader(uint32_t at, uint16_t type, uint16_t length) {
    const RecordLayout& layout = records::HobHeader;
    RecordView header(layout, platform.RamPointer(at, layout.size), layout.size);
    header.Set("HobType", type);
    header.Set("HobLength", length);
    header.Set("Reserved", 0);
}

// Moves the end of the list. The end HOB, endHob_ and the two handoff fields must change together,
// or a module that walks the list and one that reads the handoff HOB would disagree.
void PeiCore::EndListAt(uint32_t at) {
    endHob_ = at;
    WriteHobHeader(at, EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(records::HobHeader.size));
    RecordView phit(records::HandoffHob, platform.RamPointer(hobBase_, records::HandoffHob.size),
                    records::HandoffHob.size);
    phit.Set("EfiEndOfHobList", at);
    phit.Set("EfiFreeMemoryBottom", at + records::HobHeader.size);
}

// Adds a HOB at the end of the list. Calls are numbered from 1 with failed ones included, and the
// fault settings refer to these numbers.
EFI_STATUS PeiCore::CreateHob(uint16_t type, uint16_t length, uint64_t* hob) {
    const uint32_t call = ++createHobCalls_;
    // HOB lengths are multiples of 8: a request for 0x15 bytes takes 0x18.
    const uint32_t rounded = (uint32_t(length) + 7) & ~7u;
    EFI_STATUS status = EFI_SUCCESS;
    ServiceCall c{"CreateHob", {{"type", type}, {"length", length}}, {}, ""};
    // A call number or type listed for failure wins over the same call being listed for an address
    // outside RAM.
    if (faults.createHobFailCalls.count(call) || faults.createHobFailTypes.count(type)) {
        status = faults.createHobFailStatus;
        c.outcome = "injected fault";
    } else if (faults.createHobOutsideRamCalls.count(call)) {
        // Handed out, but in no list and in no RAM: what the module writes there is lost.
        const uint32_t at = faults.createHobOutsideRamAddress;
        platform.AddPlainMemory(at);
        *hob = at;
        c.results.push_back({"hob", at});
        c.outcome = "injected fault: a HOB outside RAM";
    } else if (length < records::HobHeader.size || rounded > 0xFFF8 ||
               endHob_ + rounded + 8 > hobBase_ + faults.hobSpaceBytes) {
        // Covers three cases: a length shorter than a header, one that rounds up to 0x10000 and no
        // longer fits the 16-bit field, and a HOB that leaves no 8 bytes for the new end HOB.
        status = EFI_OUT_OF_RESOURCES;
        c.outcome = "no room in the HOB list";
    } else {
        // The new HOB takes the place of the old end HOB, and EndListAt writes another behind it.
        const uint32_t at = endHob_;
        uint8_t* p = platform.RamPointer(at, rounded + 8);
        // The fill is configurable, so a module cannot count on zeros in the body. The header is
        // written afterwards because the fill covers it too.
        std::memset(p, newHobFill, rounded);
        // The header carries the rounded length, from which a walker finds the next HOB.
        WriteHobHeader(at, type, uint16_t(rounded));
        EndListAt(at + rounded);
        *hob = at;
        c.results.push_back({"hob", at});
    }
    platform.RecordService(std::move(c), status);
    return status;
}

EFI_STATUS PeiCore::GetHobList(uint64_t* hobList) {
    // The list address is written even when an error status is returned. A configured status of 0
    // is still recorded as an injected fault.
    const EFI_STATUS status = faults.getHobListStatus.value_or(EFI_SUCCESS);
    *hobList = faults.getHobListNull ? 0 : hobBase_;
    ServiceCall c{"GetHobList", {}, {{"list", *hobList}}, ""};
    if (faults.getHobListStatus || faults.getHobListNull) {
        c.outcome = "injected fault";
    }
    platform.RecordService(std::move(c), status);
    return status;
}

// Faults come first, by call number or GUID, then the null result, then the table. When the status
// is an error the outputs are left alone. The descriptor pointer may be null, ppi may not.
EFI_STATUS PeiCore::LocatePpi(const EFI_GUID& guid, uint32_t instance, uint64_t* ppi,
                              uint64_t* descriptor) {
    const uint32_t call = ++locateCalls_;
    ServiceCall c{"LocatePpi", {{"instance", instance}}, {}, "", GuidName(guid)};
    bool fails = faults.locatePpiFailCalls.count(call) != 0;
    for (const EFI_GUID& failing : faults.locatePpiFail) {
        fails = fails || failing == guid;
    }
    if (fails) {
        c.outcome = "injected fault";
        platform.RecordService(std::move(c), faults.locatePpiFailStatus);
        return faults.locatePpiFailStatus;
    }
    // The odd case of success with a null interface, for modules that look at the status alone.
    if (faults.locatePpiNullCalls.count(call)) {
        *ppi = 0;
        if (descriptor) {
            *descriptor = 0;
        }
        c.results.push_back({"ppi", 0});
        c.outcome = "injected fault: a null PPI";
        platform.RecordService(std::move(c), EFI_SUCCESS);
        return EFI_SUCCESS;
    }
    uint32_t seen = 0;
    for (auto& r : ppis_) {
        // seen advances only on a GUID match, because && stops before it otherwise. With A, B, A
        // installed, instance 1 of A is the third entry.
        if (std::memcmp(&r.guid, &guid, sizeof guid) == 0 && seen++ == instance) {
            *ppi = r.ppi;
            if (descriptor) {
                *descriptor = r.descriptor;
            }
            c.results.push_back({"ppi", r.ppi});
            platform.RecordService(std::move(c), EFI_SUCCESS);
            return EFI_SUCCESS;
        }
    }
    c.outcome = "not installed";
    platform.RecordService(std::move(c), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
}

// The PPI enters the table before the callbacks run, so a callback can already locate it.
EFI_STATUS PeiCore::InstallPpi(const EFI_GUID& guid, uint64_t ppi, uint64_t descriptor,
                               std::string name) {
    ppis_.push_back({guid, ppi, descriptor, std::move(name)});
    // A copy, because a callback may install further PPIs and so change the table while this one
    // is still in use.
    const PpiRecord installed = ppis_.back();
    platform.Record(AccessKind::Marker, "PPI installed: " + GuidName(guid), 0, ppi);
    for (auto& n : notifies_) {
        if (std::memcmp(&n.guid, &guid, sizeof guid) == 0) {
            Dispatch(n, installed);
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_GUID& guid, uint64_t descriptor, uint64_t function) {
    notifies_.push_back({guid, descriptor, function, 0});
    platform.RecordService({"NotifyPpi", {}, {}, "", GuidName(guid)}, EFI_SUCCESS);
    // Registered for a PPI that is there already: the callback runs at once.
    const size_t index = notifies_.size() - 1;
    for (size_t i = 0; i < ppis_.size(); ++i) {
        if (std::memcmp(&ppis_[i].guid, &guid, sizeof guid) == 0) {
            // Copied for the same reason as in InstallPpi: the callback may add to ppis_.
            const PpiRecord ppi = ppis_[i];
            Dispatch(notifies_[index], ppi);
        }
    }
    return EFI_SUCCESS;
}

namespace {
// The whole list, or the reason it is refused.
std::optional<std::vector<DescriptorView>> ReadList(const DescriptorReader& read, uint64_t flag,
                                                    std::string& why) {
    // Descriptors are gathered up to and including the one with the terminate flag, so a returned
    // list is never empty. The limit stops a list without a terminator.
    std::vector<DescriptorView> list;
    for (uint32_t n = 0; n < PeiCore::MaxDescriptors; ++n) {
        DescriptorView d;
        const std::string unread = read(n, d);
        if (!unread.empty()) {
            why = "descriptor " + std::to_string(n) + " " + unread;
            return std::nullopt;
        }
        // The flag tells PPI descriptors from notify descriptors; a list that mixes in one without
        // it is refused as a whole.
        if ((d.flags & flag) == 0) {
            why = "descriptor " + std::to_string(n) + " lacks its type flag";
            return std::nullopt;
        }
        list.push_back(d);
        if (d.flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
            return list;
        }
    }
    why =
        "the list does not end within " + std::to_string(PeiCore::MaxDescriptors) + " descriptors";
    return std::nullopt;
}
} // namespace

EFI_STATUS PeiCore::NullArgument(const std::string& service, const std::string& argument) {
    return Refuse(service, argument + " is null");
}

// The common way out for bad arguments: the reason goes into the record and the module gets
// EFI_INVALID_PARAMETER.
EFI_STATUS PeiCore::Refuse(const std::string& service, const std::string& why) {
    platform.RecordService({service, {}, {}, "refused: " + why, ""}, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
}

// The list is read to its end before anything is installed, so a bad third descriptor means that
// the first two are not installed either.
EFI_STATUS PeiCore::InstallPpiList(const DescriptorReader& read, const std::string& installer) {
    std::string why;
    const auto list = ReadList(read, EFI_PEI_PPI_DESCRIPTOR_PPI, why);
    if (!list) {
        platform.RecordService({"InstallPpi", {}, {}, "refused: " + why, ""},
                               EFI_INVALID_PARAMETER);
        return EFI_INVALID_PARAMETER;
    }
    // The callbacks for one PPI run before the next is installed, so they cannot yet locate later
    // entries of the same list.
    for (const DescriptorView& d : *list) {
        InstallPpi(d.guid, d.target, d.address, installer);
    }
    return EFI_SUCCESS;
}

EFI_STATUS PeiCore::NotifyPpiList(const DescriptorReader& read) {
    std::string why;
    const auto list = ReadList(read, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, why);
    if (!list) {
        platform.RecordService({"NotifyPpi", {}, {}, "refused: " + why, ""}, EFI_INVALID_PARAMETER);
        return EFI_INVALID_PARAMETER;
    }
    // A core that cannot take the registration registers none of the list.
    if (faults.notifyPpiFailCalls.count(++notifyCalls_)) {
        // The count goes by lists, not descriptors, and a list refused above does not take a
        // number. front() exists because a list that was read has at least its terminator.
        platform.RecordService(
            {"NotifyPpi", {}, {}, "injected fault", GuidName(list->front().guid)},
            faults.notifyPpiFailStatus);
        return faults.notifyPpiFailStatus;
    }
    for (const DescriptorView& d : *list) {
        // The argument order differs from InstallPpi: here the descriptor address comes before the
        // target, which is the callback.
        NotifyPpi(d.guid, d.address, d.target);
    }
    return EFI_SUCCESS;
}

// Runs one callback through the attached engine, between two markers in the record. It is entered
// from both InstallPpi and NotifyPpi, and can be entered again from within a callback.
void PeiCore::Dispatch(NotifyRecord& notify, const PpiRecord& ppi) {
    if (!dispatchNotify) {
        throw std::logic_error("no engine is attached to dispatch notifications");
    }
    // Counted before the copy is made, so the engine sees the number of the current call, 1 for
    // the first.
    ++notify.calls;
    platform.Record(AccessKind::Marker, "notification for " + GuidName(ppi.guid) + " begins");
    // The engine gets a copy, which stays as it is when the callback adds registrations.
    const NotifyRecord copy = notify;
    const EFI_STATUS status = dispatchNotify(copy, ppi.ppi);
    lastNotifyStatus = status;
    platform.Record(AccessKind::Marker, "notification returned " + Hex(status), status);
}

// Before the module is shadowed a success only notes the request, which InstallPermanentMemory
// acts on. Once it runs from memory the usual answer is EFI_ALREADY_STARTED. Either status can be
// configured.
EFI_STATUS PeiCore::RegisterForShadow(uint64_t) {
    EFI_STATUS status;
    if (!shadowed) {
        status = faults.registerForShadowPreMemory.value_or(EFI_SUCCESS);
        // A refused registration leaves the module where it is: no run from memory.
        shadowRequested = status == EFI_SUCCESS;
    } else {
        status = faults.registerForShadowPostMemory.value_or(EFI_ALREADY_STARTED);
    }
    platform.RecordService({"RegisterForShadow", {}, {}, ""}, status);
    return status;
}

// Calls are numbered from 1, and those made before memory is installed take a number too, which
// matters when choosing the calls to fail.
EFI_STATUS PeiCore::AllocatePages(uint32_t memoryType, uint32_t pages, uint64_t* address) {
    const uint32_t call = ++allocateCalls_;
    ServiceCall c{"AllocatePages", {{"memory_type", memoryType}, {"pages", pages}}, {}, ""};
    EFI_STATUS status = EFI_SUCCESS;
    // Tested before the faults, so an early call gets this result even if its number is listed for
    // another.
    if (!memoryInstalled) {
        status = EFI_OUT_OF_RESOURCES;
        c.outcome = "permanent memory is not installed";
    } else if (faults.allocatePagesFailCalls.count(call)) {
        status = faults.allocatePagesFailStatus;
        c.outcome = "injected fault";
    } else if (faults.allocatePagesOutsideRamCalls.count(call)) {
        // Handed out, but no RAM is there: what the module stores there is lost.
        const uint32_t at = faults.allocatePagesOutsideRamAddress;
        platform.AddPlainMemory(at);
        *address = at;
        c.results.push_back({"memory", at});
        c.outcome = "injected fault: pages outside RAM";
    } else {
        // An address of 0 stands for no room. Only allocations made here go into allocations_;
        // direct users of AllocateCorePages do not show up there.
        const uint64_t at = AllocateCorePages(pages);
        if (at == 0) {
            status = EFI_OUT_OF_RESOURCES;
            c.outcome = "permanent memory used up";
        } else {
            *address = at;
            allocations_.push_back({at, pages, memoryType});
            c.results.push_back({"memory", at});
        }
    }
    platform.RecordService(std::move(c), status);
    return status;
}

// Hands out pages in rising order from the start of permanent memory and takes none back. The size
// is computed in 64 bits, so a huge page count fails the test instead of wrapping to a small size.
uint64_t PeiCore::AllocateCorePages(uint32_t pages) {
    const uint64_t size = uint64_t(pages) * 4096;
    if (permanentNext_ + size > permanent_.end()) {
        return 0;
    }
    const uint64_t at = permanentNext_;
    permanentNext_ += uint32_t(size);
    // Pages are cleared, unlike new HOBs, whose fill is configurable.
    std::memset(platform.RamPointer(at, size), 0, size);
    return at;
}

// The shadow request takes effect here, so RegisterForShadow has to be called earlier to count.
void PeiCore::InstallPermanentMemory() {
    memoryInstalled = true;
    shadowed = shadowRequested;
}

// Puts a HOB in the list without a service call: nothing is recorded and no call number is used.
// The header keeps the length as given, even a false one. A length of 4 with 16 body bytes
// occupies 24 bytes, while a walker that trusts the header advances by 4.
bool PeiCore::SeedHob(uint16_t type, uint16_t length, const std::vector<uint8_t>& body) {
    // A header that claims less than a header still takes its header and body in the list.
    const uint32_t headerSize = records::HobHeader.size;
    const uint32_t extent =
        length >= headerSize ? length : (uint32_t(headerSize + body.size()) + 7) & ~7u;
    // Two conditions: the body fits the claimed length, and the end HOB still fits behind it.
    // Nothing is written before both hold.
    if (body.size() + headerSize > extent ||
        endHob_ + extent + headerSize > hobBase_ + faults.hobSpaceBytes) {
        return false;
    }
    uint8_t* p = platform.RamPointer(endHob_, extent + headerSize);
    // Bytes the body does not reach are zero; newHobFill applies only to CreateHob.
    std::memset(p, 0, extent);
    WriteHobHeader(endHob_, type, length);
    if (!body.empty()) {
        std::memcpy(p + headerSize, body.data(), body.size());
    }
    EndListAt(endHob_ + extent);
    return true;
}

namespace {
// A PPI given by name (one the simulated firmware knows) or as GUID text.
EFI_GUID PpiByName(const ConfigSection& s, const std::string& key) {
    const EFI_GUID* known[] = {&guids::SiliconPolicyPpi, &guids::RootPortPolicyPpi,
                               &guids::PermanentMemoryInstalledPpi};
    // Names are tried first, and other text is then parsed as a GUID.
    for (const EFI_GUID* g : known) {
        if (GuidName(*g) == key) {
            return *g;
        }
    }
    try {
        return ParseGuid(key);
    } catch (const std::invalid_argument&) {
        s.Fail(key,
               "a PPI by name (SiliconPolicyPpi, RootPortPolicyPpi, "
               "PermanentMemoryInstalledPpi) or by GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    }
}

// 1-based call numbers.
std::set<uint32_t> CallNumbers(const ConfigSection& s, const std::string& key) {
    // A set, so order and repeats in the file make no difference.
    std::set<uint32_t> calls;
    for (uint64_t n : s.UintArray(key, 1000)) {
        // The counters are raised before they are compared, so call 0 would never come.
        if (n == 0) {
            s.Fail(key, "call numbers from 1 (the first call) to 1000");
        }
        calls.insert(uint32_t(n));
    }
    return calls;
}

// The status a failing call returns: anything but success.
EFI_STATUS FailStatus(const ConfigSection& s, const std::string& key, EFI_STATUS otherwise) {
    const auto v = s.OptionalUint(key, 0xFFFFFFFF);
    // A failure that reports success would contradict its key. A missing key is fine and gives the
    // default.
    if (v && *v == EFI_SUCCESS) {
        s.Fail(key, "a status other than success (0), such as 0x80000007");
    }
    return v ? EFI_STATUS(*v) : otherwise;
}

// An address outside RAM that a service hands out, aligned as the service would align it.
uint32_t OutsideRamAddress(const ConfigSection& s, const std::string& key, uint32_t alignment,
                           uint32_t otherwise) {
    const uint64_t v = s.Uint(key, otherwise, 0xFFFFFFFF);
    // The sum is formed in 64 bits: near the top of the range, 32 bits would wrap and pass the
    // test.
    if (v % alignment != 0 || v + ModulePointerReach > 0x100000000ull) {
        s.Fail(key, "a " + std::to_string(alignment) + "-byte aligned address with " +
                        Hex(ModulePointerReach) + " bytes below 4 GiB");
    }
    return uint32_t(v);
}
} // namespace

// Tests each field on its own. Whether an address lies in RAM or is claimed needs the board, so
// that waits for ConfigurePeiCore and CheckPeiCoreAddresses.
PeiCoreFaults ReadPeiCoreFaults(const ConfigSection& s) {
    PeiCoreFaults f;
    f.createHobFailCalls = CallNumbers(s, "create_hob_fail_calls");
    for (uint64_t n : s.UintArray("create_hob_fail_types", 0xFFFF)) {
        f.createHobFailTypes.insert(uint16_t(n));
    }
    f.createHobFailStatus = FailStatus(s, "create_hob_fail_status", EFI_OUT_OF_RESOURCES);
    f.createHobOutsideRamCalls = CallNumbers(s, "create_hob_outside_ram_calls");
    f.createHobOutsideRamAddress =
        OutsideRamAddress(s, "create_hob_outside_ram_address", 8, 0x90000000);
    f.allocatePagesFailCalls = CallNumbers(s, "allocate_pages_fail_calls");
    f.allocatePagesFailStatus = FailStatus(s, "allocate_pages_fail_status", EFI_OUT_OF_RESOURCES);
    f.allocatePagesOutsideRamCalls = CallNumbers(s, "allocate_pages_outside_ram_calls");
    f.allocatePagesOutsideRamAddress =
        OutsideRamAddress(s, "allocate_pages_outside_ram_address", 0x1000, 0x90001000);
    f.locatePpiFailCalls = CallNumbers(s, "locate_ppi_fail_calls");
    f.locatePpiFailStatus = FailStatus(s, "locate_ppi_fail_status", EFI_NOT_FOUND);
    f.locatePpiNullCalls = CallNumbers(s, "locate_ppi_null_calls");
    f.notifyPpiFailCalls = CallNumbers(s, "notify_ppi_fail_calls");
    f.notifyPpiFailStatus = FailStatus(s, "notify_ppi_fail_status", EFI_OUT_OF_RESOURCES);
    // Optional, since 0 has a meaning of its own here: the slot is left empty. Without the key no
    // fault is set.
    if (auto v = s.OptionalUint("services_pointer", 0xFFFFFFFF)) {
        f.servicesPointer = uint32_t(*v);
    }
    f.hobSpaceBytes = uint32_t(s.Uint("hob_space_bytes", 0x4000, 0x10000));
    // Read without FailStatus, so success can be configured as well, for instance after memory,
    // where the default is EFI_ALREADY_STARTED.
    if (auto v = s.OptionalUint("register_for_shadow_pre_memory", 0xFFFFFFFF)) {
        f.registerForShadowPreMemory = EFI_STATUS(*v);
    }
    if (auto v = s.OptionalUint("register_for_shadow_post_memory", 0xFFFFFFFF)) {
        f.registerForShadowPostMemory = EFI_STATUS(*v);
    }
    if (auto v = s.OptionalUint("get_hob_list_status", 0xFFFFFFFF)) {
        f.getHobListStatus = EFI_STATUS(*v);
    }
    f.getHobListNull = s.Bool("get_hob_list_null", false);
    const ConfigSection missing = s.Section("locate_ppi_fail");
    for (const std::string& key : missing.Keys()) {
        // A key set to false adds nothing, and its name is then not checked.
        if (missing.Bool(key, false)) {
            f.locatePpiFail.push_back(PpiByName(missing, key));
        }
    }
    return f;
}

// Applies the settings that need a built core and RAM: the HOB fill, the IDT address, the check of
// the services pointer, and the HOBs placed in the list ahead of those the module creates.
void ConfigurePeiCore(Board& board, const ConfigSection& s, uint32_t carBase, uint32_t hobBase) {
    PeiCore& core = *board.core;
    core.newHobFill = uint8_t(s.Uint("new_hob_fill", 0, 0xFF));
    if (auto idt = s.OptionalUint("idt_base", 0xFFFFFFFF)) {
        // The IDT (0x800 bytes) and the services pointer below it lie in cache-as-RAM, below
        // the HOB list.
        if (*idt % 8 != 0 || *idt < carBase + 8 || *idt + 0x800 > hobBase) {
            s.Fail("idt_base", "an 8-byte aligned address in cache-as-RAM between " +
                                   Hex(carBase + 8) + " and " + Hex(hobBase - 0x800));
        }
        board.platform->cpu.idtBase = uint32_t(*idt);
    }
    // A corrupted services pointer: the slot left empty, or an address in RAM (the host's
    // pointer is twice as wide, so both readings of it must lie in RAM).
    if (const auto sp = core.faults.servicesPointer;
        sp && *sp != 0 && board.platform->RamPointer(*sp, 8) == nullptr) {
        s.Fail("services_pointer", "0 (the slot left empty) or an address with 8 bytes in RAM");
    }
    // The HOBs enter the list in file order.
    for (const ConfigSection& h : s.Sections("hob")) {
        const uint16_t type = uint16_t(h.Uint("type", 0, 0xFFFF));
        std::vector<uint8_t> body;
        // A GUID goes first in the body, directly after the header, where a GUID extension HOB has
        // its name. Bytes from the file follow it.
        if (h.Has("guid")) {
            EFI_GUID g{};
            try {
                g = ParseGuid(h.String("guid", ""));
            } catch (const std::invalid_argument&) {
                h.Fail("guid", "a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
            }
            const auto* b = reinterpret_cast<const uint8_t*>(&g);
            body.assign(b, b + sizeof g);
        }
        for (uint64_t v : h.UintArray("bytes", 0xFF)) {
            body.push_back(uint8_t(v));
        }
        // Header and body rounded up to 8: a GUID alone gives 24, a GUID with 3 more bytes gives
        // 32.
        const uint64_t natural = (8 + body.size() + 7) & ~uint64_t(7);
        const uint64_t length = h.Uint("length", natural, 0xFFF8);
        // A length below 8 passes on purpose, as a header cut short; SeedHob then reserves the
        // real size itself.
        if (length >= 8 && (length % 8 != 0 || length < 8 + body.size())) {
            h.Fail("length", "below 8 (a header cut short), or a multiple of 8 that holds the " +
                                 std::to_string(8 + body.size()) + " bytes of header and body");
        }
        if (!core.SeedHob(type, uint16_t(length), body)) {
            h.Fail("bytes", "a HOB that fits the HOB space (pei_core.hob_space_bytes)");
        }
    }
}

// Has to run once the board's address ranges are claimed, since it asks the platform who owns the
// addresses.
void CheckPeiCoreAddresses(Board& board, const ConfigSection& s) {
    const PeiCoreFaults& f = board.core->faults;
    const std::pair<const char*, uint32_t> given[] = {
        {"create_hob_outside_ram_address", f.createHobOutsideRamAddress},
        {"allocate_pages_outside_ram_address", f.allocatePagesOutsideRamAddress}};
    // The default addresses are tested too, even when no call is set to use them.
    for (const auto& [key, address] : given) {
        // Nothing may answer there, so both engines see the same lost stores; the sideband
        // window is claimed only once the module gives the bridge its base.
        std::string claim = board.platform->ClaimIn(address, ModulePointerReach);
        // The usual overlap test of two half-open ranges, here with a window of 16 MiB; a range
        // that ends exactly at the window's start does not touch it.
        if (claim.empty() && address < uint64_t(SidebandWindowBase) + 0x1000000 &&
            address + ModulePointerReach > SidebandWindowBase) {
            claim = "the sideband window";
        }
        if (!claim.empty()) {
            s.Fail(key, "an address outside RAM that nothing claims (" + claim + " is at " +
                            Hex(address) + ")");
        }
    }
}

// The services pointer sits directly below the IDT, so its address depends on the pointer width: 4
// bytes below for a 32-bit module, 8 for a 64-bit one.
uint64_t PeiCore::ServicesPointerSlot(unsigned pointerBytes) const {
    return uint64_t(platform.cpu.idtBase) - pointerBytes;
}

// Hands out space from the bottom of the HOB region upward in steps of 16 bytes: 20 bytes take 32.
// The area may fill up exactly to hobBase_, but going past it would overwrite the handoff HOB, so
// that throws.
uint32_t PeiCore::AllocateCoreData(uint32_t size) {
    const uint32_t at = coreDataNext_;
    coreDataNext_ += (size + 15) & ~15u;
    if (coreDataNext_ > hobBase_) {
        throw std::logic_error("the core's data area is full");
    }
    return at;
}

} // namespace sim
