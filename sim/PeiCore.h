// The PEI core as far as the module needs one: the HOB list, the PPI database with
// notifications, RegisterForShadow, AllocatePages. It works on physical addresses in the
// platform's RAM; an engine turns them into what the module sees (host pointers or 32-bit
// addresses) and turns the module's calls into these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pi/Types.h"
#include "sim/Platform.h"

namespace sim {

struct PpiRecord {
    EFI_GUID guid;
    uint64_t ppi;        // interface address
    uint64_t descriptor; // descriptor address as the installer gave it (0 for the core's own)
    std::string name;
};

struct NotifyRecord {
    EFI_GUID guid;
    uint64_t descriptor; // in the engine's terms
    uint64_t function;   // in the engine's terms
    uint32_t calls = 0;
};

struct PageAllocation {
    uint64_t address;
    uint32_t pages;
    uint32_t memoryType;
};

// One descriptor of a PPI or notify list, as an engine reads it from the module's memory.
struct DescriptorView {
    uint64_t flags = 0;
    EFI_GUID guid{};
    uint64_t target = 0;  // the PPI, or the notification function (in the engine's terms)
    uint64_t address = 0; // of the descriptor itself (in the engine's terms)
};
// Reads the n-th descriptor of a list: "" when it was read, else why not ("cannot be read").
using DescriptorReader = std::function<std::string(uint32_t n, DescriptorView& out)>;

// Faults a test or platform file can inject. Calls are numbered from 1 over the whole boot,
// counting those that pass the argument checks.
struct PeiCoreFaults {
    std::set<uint32_t> createHobFailCalls; // 1-based numbers of CreateHob calls that fail
    std::set<uint16_t> createHobFailTypes; // HOB types whose creation fails
    EFI_STATUS createHobFailStatus = EFI_OUT_OF_RESOURCES;
    // CreateHob calls that succeed with a HOB at an address outside RAM (not in the list).
    std::set<uint32_t> createHobOutsideRamCalls;
    uint32_t createHobOutsideRamAddress = 0;
    std::vector<EFI_GUID> locatePpiFail;   // PPIs that LocatePpi does not find
    std::set<uint32_t> locatePpiFailCalls; // LocatePpi calls that fail
    EFI_STATUS locatePpiFailStatus = EFI_NOT_FOUND;
    std::set<uint32_t> locatePpiNullCalls; // LocatePpi calls that succeed with a null PPI
    std::set<uint32_t> notifyPpiFailCalls; // NotifyPpi calls that fail, registering nothing
    EFI_STATUS notifyPpiFailStatus = EFI_OUT_OF_RESOURCES;
    uint32_t hobSpaceBytes = 0x4000; // room for the HOB list, handoff HOB included
    std::set<uint32_t> allocatePagesFailCalls;
    EFI_STATUS allocatePagesFailStatus = EFI_OUT_OF_RESOURCES;
    // AllocatePages calls that succeed with a page at an address outside RAM.
    std::set<uint32_t> allocatePagesOutsideRamCalls;
    uint32_t allocatePagesOutsideRamAddress = 0;
    // What the slot below the IDT holds in place of the services pointer (a physical address:
    // 0, or somewhere in RAM).
    std::optional<uint32_t> servicesPointer;
    std::optional<EFI_STATUS> getHobListStatus; // returned by GetHobList; the list is still given
    bool getHobListNull = false;                // GetHobList gives a null list
    std::optional<EFI_STATUS> registerForShadowPreMemory;  // default EFI_SUCCESS
    std::optional<EFI_STATUS> registerForShadowPostMemory; // default EFI_ALREADY_STARTED
};

class ConfigSection;
struct Board;
// The [pei_core] section: the faults and the state the core starts in.
PeiCoreFaults ReadPeiCoreFaults(const ConfigSection& section);
// What the section says about the list and the IDT once the core exists.
void ConfigurePeiCore(Board& board, const ConfigSection& section, uint32_t carBase,
                      uint32_t hobBase);
// Once every device is in place: the addresses outside RAM that the faults hand out must be
// free of RAM and devices.
void CheckPeiCoreAddresses(Board& board, const ConfigSection& section);

class PeiCore {
  public:
    PeiCore(Platform& platform, RamRegion& hobRegion, uint32_t hobBase, RamRegion& permanentMemory,
            const PeiCoreFaults& faults = {});

    Platform& platform;
    PeiCoreFaults faults;
    bool memoryInstalled = false;
    bool shadowRequested = false; // RegisterForShadow was called from flash
    bool shadowed = false;        // the module runs from permanent memory
    uint8_t newHobFill = 0;       // what the body of a new HOB holds before its owner fills it
    EFI_STATUS lastNotifyStatus = 0;

    EFI_STATUS CreateHob(uint16_t type, uint16_t length, uint64_t* hob);
    EFI_STATUS GetHobList(uint64_t* hobList);
    EFI_STATUS LocatePpi(const EFI_GUID& guid, uint32_t instance, uint64_t* ppi,
                         uint64_t* descriptor);
    EFI_STATUS InstallPpi(const EFI_GUID& guid, uint64_t ppi, uint64_t descriptor,
                          std::string name);
    EFI_STATUS NotifyPpi(const EFI_GUID& guid, uint64_t descriptor, uint64_t function);
    EFI_STATUS RegisterForShadow(uint64_t fileHandle);
    // The services as the module calls them, with a list of descriptors: each engine only
    // reads the descriptors; checking them is the core's. A list is refused whole, before
    // anything is installed, when a descriptor lacks its type flag, cannot be read, or the
    // list does not end within MaxDescriptors.
    EFI_STATUS InstallPpiList(const DescriptorReader& read, const std::string& installer);
    EFI_STATUS NotifyPpiList(const DescriptorReader& read);
    static constexpr uint32_t MaxDescriptors = 64;
    // A call whose GUID or output pointer the module left null, or that cannot be read or
    // written: refused with EFI_INVALID_PARAMETER before the service does anything.
    EFI_STATUS NullArgument(const std::string& service, const std::string& argument);
    EFI_STATUS Refuse(const std::string& service, const std::string& why);
    EFI_STATUS AllocatePages(uint32_t memoryType, uint32_t pages, uint64_t* address);

    // Installs permanent memory: from now on AllocatePages works and the module, registered
    // for shadowing, runs again from memory.
    void InstallPermanentMemory();

    // Set by the engine: runs a notification function (PeiServices, descriptor, ppi).
    std::function<EFI_STATUS(const NotifyRecord&, uint64_t ppi)> dispatchNotify;

    uint32_t hobListBase() const { return hobBase_; }
    uint32_t hobListEnd() const { return endHob_; } // address of the end-of-list HOB
    const std::vector<PpiRecord>& ppis() const { return ppis_; }
    const std::vector<NotifyRecord>& notifications() const { return notifies_; }
    const std::vector<PageAllocation>& allocations() const { return allocations_; }
    uint32_t createHobCalls() const { return createHobCalls_; }
    // The address of the services pointer's slot below the IDT, for an engine of that pointer
    // size.
    uint64_t ServicesPointerSlot(unsigned pointerBytes) const;

    // Puts a HOB into the list as another module would have before this one runs: `length` is
    // what its header says (it may be shorter than a header), `body` the bytes after the
    // header. Returns false when the HOB space has no room.
    bool SeedHob(uint16_t type, uint16_t length, const std::vector<uint8_t>& body);

    // Allocates and fills a block of the core's own memory (for tables that other modules
    // would own), in the HOB region below the HOB list.
    uint32_t AllocateCoreData(uint32_t size);
    // Pages of permanent memory for the core's own use (the shadow copy), untraced; 0 when full.
    uint64_t AllocateCorePages(uint32_t pages);

  private:
    void WriteHobHeader(uint32_t at, uint16_t type, uint16_t length);
    // The end-of-list HOB at that address, and the handoff HOB's pointers after it.
    void EndListAt(uint32_t at);
    void Dispatch(NotifyRecord& notify, const PpiRecord& ppi);
    [[maybe_unused]] RamRegion& hobRegion_;
    RamRegion& permanent_;
    uint32_t hobBase_;
    uint32_t endHob_;
    uint32_t coreDataNext_;
    uint32_t permanentNext_;
    uint32_t createHobCalls_ = 0;
    uint32_t allocateCalls_ = 0;
    uint32_t locateCalls_ = 0;
    uint32_t notifyCalls_ = 0;
    std::vector<PpiRecord> ppis_;
    std::vector<NotifyRecord> notifies_;
    std::vector<PageAllocation> allocations_;
};

} // namespace sim
