#include "sim/PeiCore.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pi/Hob.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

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
    phit.Set("EfiFreeMemoryBottom", endHob_ + records::HobHeader.size);
    phit.Set("EfiFreeMemoryTop", hobBase + faults.hobSpaceBytes);
    phit.Set("EfiEndOfHobList", endHob_);
    WriteHobHeader(endHob_, EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(records::HobHeader.size));
}

void PeiCore::WriteHobHeader(uint32_t at, uint16_t type, uint16_t length) {
    const RecordLayout& layout = records::HobHeader;
    RecordView header(layout, platform.RamPointer(at, layout.size), layout.size);
    header.Set("HobType", type);
    header.Set("HobLength", length);
    header.Set("Reserved", 0);
}

EFI_STATUS PeiCore::CreateHob(uint16_t type, uint16_t length, uint64_t* hob) {
    const uint32_t call = ++createHobCalls_;
    const uint32_t rounded = (uint32_t(length) + 7) & ~7u;
    EFI_STATUS status = EFI_SUCCESS;
    std::string what = "CreateHob(type " + Hex(type) + ", length " + Hex(length) + ")";
    if (faults.createHobFailCalls.count(call)) {
        status = EFI_OUT_OF_RESOURCES;
        what += " refused (injected fault)";
    } else if (length < records::HobHeader.size || rounded > 0xFFF8 ||
               endHob_ + rounded + 8 > hobBase_ + faults.hobSpaceBytes) {
        status = EFI_OUT_OF_RESOURCES;
        what += " refused: no room in the HOB list";
    } else {
        const uint32_t at = endHob_;
        uint8_t* p = platform.RamPointer(at, rounded + 8);
        std::memset(p, newHobFill, rounded);
        WriteHobHeader(at, type, uint16_t(rounded));
        endHob_ = at + rounded;
        WriteHobHeader(endHob_, EFI_HOB_TYPE_END_OF_HOB_LIST, uint16_t(records::HobHeader.size));
        RecordView phit(records::HandoffHob,
                        platform.RamPointer(hobBase_, records::HandoffHob.size),
                        records::HandoffHob.size);
        phit.Set("EfiEndOfHobList", endHob_);
        phit.Set("EfiFreeMemoryBottom", endHob_ + records::HobHeader.size);
        *hob = at;
        what += " -> HOB at " + Hex(at);
    }
    platform.Record(AccessKind::Service, what, status);
    return status;
}

EFI_STATUS PeiCore::GetHobList(uint64_t* hobList) {
    const EFI_STATUS status = faults.getHobListStatus.value_or(EFI_SUCCESS);
    *hobList = faults.getHobListNull ? 0 : hobBase_;
    std::string what = "GetHobList -> " + Hex(*hobList);
    if (faults.getHobListStatus || faults.getHobListNull) {
        what += " (injected fault)";
    }
    platform.Record(AccessKind::Service, what, status);
    return status;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID& guid, uint32_t instance, uint64_t* ppi,
                              uint64_t* descriptor) {
    uint32_t seen = 0;
    for (auto& r : ppis_) {
        if (std::memcmp(&r.guid, &guid, sizeof guid) == 0 && seen++ == instance) {
            *ppi = r.ppi;
            if (descriptor) {
                *descriptor = r.descriptor;
            }
            platform.Record(AccessKind::Service,
                            "LocatePpi(" + GuidName(guid) + ", " + std::to_string(instance) +
                                ") -> " + Hex(r.ppi),
                            EFI_SUCCESS);
            return EFI_SUCCESS;
        }
    }
    platform.Record(AccessKind::Service,
                    "LocatePpi(" + GuidName(guid) + ", " + std::to_string(instance) +
                        ") -> not installed",
                    EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::InstallPpi(const EFI_GUID& guid, uint64_t ppi, uint64_t descriptor,
                               std::string name) {
    ppis_.push_back({guid, ppi, descriptor, std::move(name)});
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
    platform.Record(AccessKind::Service, "NotifyPpi(" + GuidName(guid) + ")", EFI_SUCCESS);
    // Registered for a PPI that is there already: the callback runs at once.
    const size_t index = notifies_.size() - 1;
    for (size_t i = 0; i < ppis_.size(); ++i) {
        if (std::memcmp(&ppis_[i].guid, &guid, sizeof guid) == 0) {
            const PpiRecord ppi = ppis_[i];
            Dispatch(notifies_[index], ppi);
        }
    }
    return EFI_SUCCESS;
}

void PeiCore::Dispatch(NotifyRecord& notify, const PpiRecord& ppi) {
    if (!dispatchNotify) {
        throw std::logic_error("no engine is attached to dispatch notifications");
    }
    ++notify.calls;
    platform.Record(AccessKind::Marker, "notification for " + GuidName(ppi.guid) + " begins");
    const NotifyRecord copy = notify;
    const EFI_STATUS status = dispatchNotify(copy, ppi.ppi);
    lastNotifyStatus = status;
    platform.Record(AccessKind::Marker, "notification returned " + Hex(status), status);
}

EFI_STATUS PeiCore::RegisterForShadow(uint64_t) {
    EFI_STATUS status;
    if (!shadowed) {
        status = faults.registerForShadowPreMemory.value_or(EFI_SUCCESS);
        shadowRequested = true;
    } else {
        status = faults.registerForShadowPostMemory.value_or(EFI_ALREADY_STARTED);
    }
    platform.Record(AccessKind::Service, "RegisterForShadow", status);
    return status;
}

EFI_STATUS PeiCore::AllocatePages(uint32_t memoryType, uint32_t pages, uint64_t* address) {
    const uint32_t call = ++allocateCalls_;
    std::string what = "AllocatePages(type " + std::to_string(memoryType) + ", " +
                       std::to_string(pages) + " page(s))";
    EFI_STATUS status = EFI_SUCCESS;
    if (!memoryInstalled) {
        status = EFI_OUT_OF_RESOURCES;
        what += " refused: permanent memory is not installed";
    } else if (faults.allocatePagesFailCalls.count(call)) {
        status = EFI_OUT_OF_RESOURCES;
        what += " refused (injected fault)";
    } else {
        const uint64_t at = AllocateCorePages(pages);
        if (at == 0) {
            status = EFI_OUT_OF_RESOURCES;
            what += " refused: permanent memory used up";
        } else {
            *address = at;
            allocations_.push_back({at, pages, memoryType});
            what += " -> " + Hex(at);
        }
    }
    platform.Record(AccessKind::Service, what, status);
    return status;
}

uint64_t PeiCore::AllocateCorePages(uint32_t pages) {
    const uint64_t size = uint64_t(pages) * 4096;
    if (permanentNext_ + size > permanent_.end()) {
        return 0;
    }
    const uint64_t at = permanentNext_;
    permanentNext_ += uint32_t(size);
    std::memset(platform.RamPointer(at, size), 0, size);
    return at;
}

void PeiCore::InstallPermanentMemory() {
    memoryInstalled = true;
    shadowed = shadowRequested;
}

uint32_t PeiCore::AllocateCoreData(uint32_t size) {
    const uint32_t at = coreDataNext_;
    coreDataNext_ += (size + 15) & ~15u;
    if (coreDataNext_ > hobBase_) {
        throw std::logic_error("the core's data area is full");
    }
    return at;
}

} // namespace sim
