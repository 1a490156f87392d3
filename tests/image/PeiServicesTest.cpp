// Every path of every PEI service, reached on both engines the way the module reaches them:
// the host engine's table called natively with host pointers, the emulated engine's through a
// small 32-bit image that calls each service with the arguments it is given. Each case checks
// the status and the recorded call, which must be the same on both engines, and what was
// written back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pi/Hob.h"
#include "pi/PeiServices.h"
#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/EmulatedEngine.h"
#include "sim/Guids.h"
#include "sim/HostEngine.h"

namespace {

const EFI_GUID TestGuid = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const uint8_t ReadOnlyBytes[16] = {1};
EFI_STATUS EFIAPI HostQuietNotify(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    return 0x5A;
}
// Nothing is mapped there on either engine: neither readable nor writable.
constexpr uint64_t Unmapped = 0x10;

// A board from the default platform with one engine attached, and the services called through
// that engine. Addresses handed to the calls are physical addresses of the platform, turned
// into what the module would hold (a host pointer, or the same 32-bit address); addresses
// outside RAM are passed as they are.
class Harness {
  public:
    Harness(const std::string& engine, const std::string& extra) {
        doc_ = sim::ConfigDocument::Parse(sim::DefaultPlatformText() + extra, "test.toml");
        board = sim::BuildBoard(*doc_, "test");
        if (engine == "host") {
            host_ = std::make_unique<sim::HostEngine>();
            host_->quietSeconds = 0;
            engine_ = host_.get();
        } else {
            emulated_ = std::make_unique<sim::EmulatedEngine>(SERVICES_IMAGE);
            EXPECT_TRUE(emulated_->FollowsBlocks()) << emulated_->WhyEveryInstruction();
            engine_ = emulated_.get();
        }
        engine_->Attach(*board.platform, *board.core);
        scratch = board.core->AllocateCoreData(0x1000);
        std::memset(board.platform->RamPointer(scratch, 0x1000), 0, 0x1000);
    }

    sim::Board board;
    uint32_t scratch = 0; // 4 KiB of zeroed RAM for arguments and outputs
    sim::PeiCore& core() { return *board.core; }
    unsigned pointerBytes() { return engine_->memory().PointerBytes(); }

    uint64_t G(uint64_t physical) {
        return board.platform->FindRam(physical) ? engine_->memory().FromPhysical(physical)
                                                 : physical;
    }
    // Guest memory that can be read but not written: the host's constant data, the image.
    uint64_t ReadOnly() {
        return host_ ? reinterpret_cast<uintptr_t>(ReadOnlyBytes) : emulated_->flashBase();
    }
    uint64_t NotifyFunction() {
        return host_ ? reinterpret_cast<uintptr_t>(&HostQuietNotify)
                     : emulated_->flashBase() + emulated_->SymbolRva("_QuietNotify");
    }
    // A pointer-sized value the service wrote into RAM, as a physical address where it points
    // into RAM.
    uint64_t ReadPointer(uint32_t at) {
        uint64_t v = 0;
        std::memcpy(&v, board.platform->RamPointer(at, 8), pointerBytes());
        const uint64_t physical = engine_->memory().ToPhysical(v);
        return physical ? physical : v;
    }
    void WriteGuid(uint32_t at, const EFI_GUID& g) {
        std::memcpy(board.platform->RamPointer(at, sizeof g), &g, sizeof g);
    }
    // A descriptor of pointer-sized fields: flags, GUID pointer, PPI or function.
    void WriteDescriptor(uint32_t at, uint64_t flags, uint64_t guid, uint64_t target) {
        const unsigned p = pointerBytes();
        uint8_t* d = board.platform->RamPointer(at, 3 * p);
        std::memcpy(d, &flags, p);
        std::memcpy(d + p, &guid, p);
        std::memcpy(d + 2 * p, &target, p);
    }
    uint32_t DescriptorSize() { return 3 * pointerBytes(); }

    EFI_STATUS InstallPpi(uint64_t list) {
        if (host_) {
            return Table()->InstallPpi(Services(), Ptr<EFI_PEI_PPI_DESCRIPTOR>(list));
        }
        return Image("_CallInstallPpi", {list});
    }
    EFI_STATUS LocatePpi(uint64_t guid, uint32_t instance, uint64_t descriptor, uint64_t ppi) {
        if (host_) {
            return Table()->LocatePpi(Services(), Ptr<EFI_GUID>(guid), instance,
                                      Ptr<EFI_PEI_PPI_DESCRIPTOR*>(descriptor), Ptr<void*>(ppi));
        }
        return Image("_CallLocatePpi", {guid, instance, descriptor, ppi});
    }
    EFI_STATUS NotifyPpi(uint64_t list) {
        if (host_) {
            return Table()->NotifyPpi(Services(), Ptr<EFI_PEI_NOTIFY_DESCRIPTOR>(list));
        }
        return Image("_CallNotifyPpi", {list});
    }
    EFI_STATUS GetHobList(uint64_t out) {
        if (host_) {
            return Table()->GetHobList(Services(), Ptr<void*>(out));
        }
        return Image("_CallGetHobList", {out});
    }
    EFI_STATUS CreateHob(uint16_t type, uint16_t length, uint64_t out) {
        if (host_) {
            return Table()->CreateHob(Services(), type, length, Ptr<void*>(out));
        }
        return Image("_CallCreateHob", {type, length, out});
    }
    EFI_STATUS AllocatePages(uint32_t type, uint32_t pages, uint64_t out) {
        if (host_) {
            return Table()->AllocatePages(Services(), EFI_MEMORY_TYPE(type), pages,
                                          Ptr<EFI_PHYSICAL_ADDRESS>(out));
        }
        return Image("_CallAllocatePages", {type, pages, out});
    }
    EFI_STATUS RegisterForShadow() {
        if (host_) {
            return Table()->RegisterForShadow(const_cast<uint8_t*>(ReadOnlyBytes));
        }
        return Image("_CallRegisterForShadow", {emulated_->flashBase()});
    }

    // The service calls recorded so far.
    std::vector<sim::TraceEntry> Calls() const {
        std::vector<sim::TraceEntry> out;
        for (auto& e : board.platform->trace.entries) {
            if (e.service) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<sim::RunStats>& runs() { return engine_->stats; }
    uint64_t ServicesPointer() {
        return host_ ? reinterpret_cast<uintptr_t>(host_->services())
                     : emulated_->servicesPointer();
    }
    // The pointer-sized slot below the IDT.
    uint64_t Slot() {
        uint64_t v = 0;
        const uint32_t at = board.platform->cpu.idtBase - pointerBytes();
        std::memcpy(&v, board.platform->RamPointer(at, 8), pointerBytes());
        return v;
    }

  private:
    template <class T> static T* Ptr(uint64_t a) { return reinterpret_cast<T*>(uintptr_t(a)); }
    const EFI_PEI_SERVICES** Services() { return host_->services(); }
    const EFI_PEI_SERVICES* Table() { return *host_->services(); }
    EFI_STATUS Image(const char* symbol, const std::vector<uint64_t>& args) {
        std::vector<uint32_t> a{emulated_->servicesPointer()};
        for (uint64_t v : args) {
            a.push_back(uint32_t(v));
        }
        const uint32_t rva = emulated_->SymbolRva(symbol);
        EXPECT_NE(rva, 0u) << symbol;
        return EFI_STATUS(emulated_->CallImageFunction(rva, a));
    }

    std::unique_ptr<sim::ConfigDocument> doc_;
    std::unique_ptr<sim::HostEngine> host_;
    std::unique_ptr<sim::EmulatedEngine> emulated_;
    sim::Engine* engine_ = nullptr;
};

// One call of a service and what the core must record of it. `results` are checked as
// recorded; `check` looks at what was written back.
struct Case {
    const char* what;
    const char* platform; // settings after the default platform
    std::function<EFI_STATUS(Harness&)> call;
    EFI_STATUS status;
    sim::ServiceCall recorded;
    std::function<void(Harness&)> check = nullptr;
};

constexpr uint32_t GuidAt = 0x00, OutAt = 0x40, Out2At = 0x80, ListAt = 0x100;
constexpr uint64_t Callback =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr uint64_t Ppi = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

EFI_STATUS LocateSiliconPolicy(Harness& h, uint64_t descriptor, uint64_t out) {
    h.WriteGuid(h.scratch + GuidAt, sim::guids::SiliconPolicyPpi);
    return h.LocatePpi(h.G(h.scratch + GuidAt), 0, descriptor, out);
}

// A one-descriptor list at ListAt for the test GUID.
uint64_t OneDescriptor(Harness& h, uint64_t flags, uint64_t target) {
    h.WriteGuid(h.scratch + GuidAt, TestGuid);
    h.WriteDescriptor(h.scratch + ListAt, flags, h.G(h.scratch + GuidAt), target);
    return h.G(h.scratch + ListAt);
}

sim::ServiceCall Refused(const char* service, const char* why) {
    return {service, {}, {}, std::string("refused: ") + why, ""};
}

std::vector<Case> Cases() {
    const std::string test = sim::GuidName(TestGuid);
    return {
        // --- InstallPpi ---
        {"InstallPpi with a null list", "", [](Harness& h) { return h.InstallPpi(0); },
         EFI_INVALID_PARAMETER, Refused("InstallPpi", "the list pointer is null")},
        {"InstallPpi with a list that cannot be read", "",
         [](Harness& h) { return h.InstallPpi(Unmapped); }, EFI_INVALID_PARAMETER,
         Refused("InstallPpi", "descriptor 0 cannot be read")},
        {"InstallPpi with a null GUID", "",
         [](Harness& h) {
             h.WriteDescriptor(h.scratch + ListAt, Ppi, 0, 0);
             return h.InstallPpi(h.G(h.scratch + ListAt));
         },
         EFI_INVALID_PARAMETER, Refused("InstallPpi", "descriptor 0 has a null GUID")},
        {"InstallPpi with a GUID that cannot be read", "",
         [](Harness& h) {
             h.WriteDescriptor(h.scratch + ListAt, Ppi, Unmapped, 0);
             return h.InstallPpi(h.G(h.scratch + ListAt));
         },
         EFI_INVALID_PARAMETER,
         Refused("InstallPpi", "descriptor 0 has a GUID that cannot be read")},
        {"InstallPpi with a notify descriptor", "",
         [](Harness& h) { return h.InstallPpi(OneDescriptor(h, Callback, 0)); },
         EFI_INVALID_PARAMETER, Refused("InstallPpi", "descriptor 0 lacks its type flag")},
        {"InstallPpi with a list that does not end", "",
         [](Harness& h) {
             h.WriteGuid(h.scratch + GuidAt, TestGuid);
             for (uint32_t n = 0; n < sim::PeiCore::MaxDescriptors; ++n) {
                 h.WriteDescriptor(h.scratch + ListAt + n * h.DescriptorSize(),
                                   EFI_PEI_PPI_DESCRIPTOR_PPI, h.G(h.scratch + GuidAt), 0);
             }
             return h.InstallPpi(h.G(h.scratch + ListAt));
         },
         EFI_INVALID_PARAMETER,
         Refused("InstallPpi", "the list does not end within 64 descriptors"),
         [](Harness& h) { EXPECT_EQ(h.core().ppis().size(), 2u); }},
        // Installed, and found again with the descriptor it was installed with.
        {"InstallPpi of two PPIs, then LocatePpi of the second", "",
         [](Harness& h) {
             h.WriteGuid(h.scratch + GuidAt, TestGuid);
             const uint32_t second = h.scratch + ListAt + h.DescriptorSize();
             h.WriteDescriptor(h.scratch + ListAt, EFI_PEI_PPI_DESCRIPTOR_PPI,
                               h.G(h.scratch + GuidAt), h.G(h.scratch + 0x400));
             h.WriteDescriptor(second, Ppi, h.G(h.scratch + GuidAt), h.G(h.scratch + 0x500));
             EXPECT_EQ(h.InstallPpi(h.G(h.scratch + ListAt)), EFI_SUCCESS);
             EXPECT_TRUE(h.Calls().empty()) << "an installation is recorded as a milestone";
             return h.LocatePpi(h.G(h.scratch + GuidAt), 1, h.G(h.scratch + Out2At),
                                h.G(h.scratch + OutAt));
         },
         EFI_SUCCESS, sim::ServiceCall{"LocatePpi", {{"instance", 1}}, {{"ppi", 0}}, "", test},
         [](Harness& h) {
             EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), h.scratch + 0x500);
             EXPECT_EQ(h.ReadPointer(h.scratch + Out2At), h.scratch + ListAt + h.DescriptorSize());
         }},

        // --- LocatePpi ---
        {"LocatePpi with a null GUID", "",
         [](Harness& h) { return h.LocatePpi(0, 0, 0, h.G(h.scratch + OutAt)); },
         EFI_INVALID_PARAMETER, Refused("LocatePpi", "the GUID is null")},
        {"LocatePpi with a null PPI pointer", "",
         [](Harness& h) { return LocateSiliconPolicy(h, 0, 0); }, EFI_INVALID_PARAMETER,
         Refused("LocatePpi", "the PPI pointer is null")},
        {"LocatePpi with a PPI pointer that cannot be written", "",
         [](Harness& h) { return LocateSiliconPolicy(h, 0, h.ReadOnly()); }, EFI_INVALID_PARAMETER,
         Refused("LocatePpi", "the PPI pointer cannot be written")},
        {"LocatePpi with a descriptor pointer that cannot be written", "",
         [](Harness& h) { return LocateSiliconPolicy(h, Unmapped, h.G(h.scratch + OutAt)); },
         EFI_INVALID_PARAMETER, Refused("LocatePpi", "the descriptor pointer cannot be written")},
        {"LocatePpi with a GUID that cannot be read", "",
         [](Harness& h) { return h.LocatePpi(Unmapped, 0, 0, h.G(h.scratch + OutAt)); },
         EFI_INVALID_PARAMETER, Refused("LocatePpi", "the GUID cannot be read")},
        {"LocatePpi of a PPI not installed", "",
         [](Harness& h) {
             h.WriteGuid(h.scratch + GuidAt, TestGuid);
             return h.LocatePpi(h.G(h.scratch + GuidAt), 0, 0, h.G(h.scratch + OutAt));
         },
         EFI_NOT_FOUND, sim::ServiceCall{"LocatePpi", {{"instance", 0}}, {}, "not installed", test},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0u); }},
        {"LocatePpi of the silicon policy", "",
         [](Harness& h) {
             return LocateSiliconPolicy(h, h.G(h.scratch + Out2At), h.G(h.scratch + OutAt));
         },
         EFI_SUCCESS,
         sim::ServiceCall{"LocatePpi", {{"instance", 0}}, {{"ppi", 0}}, "", "SiliconPolicyPpi"},
         [](Harness& h) {
             EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), h.core().ppis()[0].ppi);
             EXPECT_EQ(h.ReadPointer(h.scratch + Out2At), 0u); // the core's own: no descriptor
         }},
        {"LocatePpi failing by PPI, with a status",
         "[pei_core]\nlocate_ppi_fail_status = "
         "0x80000007\n[pei_core.locate_ppi_fail]\nSiliconPolicyPpi = true\n",
         [](Harness& h) { return LocateSiliconPolicy(h, 0, h.G(h.scratch + OutAt)); },
         EFI_DEVICE_ERROR,
         sim::ServiceCall{"LocatePpi", {{"instance", 0}}, {}, "injected fault", "SiliconPolicyPpi"},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0u); }},
        {"LocatePpi failing by call number", "[pei_core]\nlocate_ppi_fail_calls = [2]\n",
         [](Harness& h) {
             EXPECT_EQ(LocateSiliconPolicy(h, 0, h.G(h.scratch + OutAt)), EFI_SUCCESS);
             return LocateSiliconPolicy(h, 0, h.G(h.scratch + Out2At));
         },
         EFI_NOT_FOUND,
         sim::ServiceCall{"LocatePpi", {{"instance", 0}}, {}, "injected fault", "SiliconPolicyPpi"},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + Out2At), 0u); }},
        {"LocatePpi succeeding with a null PPI", "[pei_core]\nlocate_ppi_null_calls = [1]\n",
         [](Harness& h) {
             std::memset(h.board.platform->RamPointer(h.scratch + OutAt, 16), 0xAB, 16);
             return LocateSiliconPolicy(h, h.G(h.scratch + Out2At), h.G(h.scratch + OutAt));
         },
         EFI_SUCCESS,
         sim::ServiceCall{"LocatePpi",
                          {{"instance", 0}},
                          {{"ppi", 0}},
                          "injected fault: a null PPI",
                          "SiliconPolicyPpi"},
         [](Harness& h) {
             EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0u);
             EXPECT_EQ(h.ReadPointer(h.scratch + Out2At), 0u);
         }},

        // --- NotifyPpi ---
        {"NotifyPpi with a null list", "", [](Harness& h) { return h.NotifyPpi(0); },
         EFI_INVALID_PARAMETER, Refused("NotifyPpi", "the list pointer is null")},
        {"NotifyPpi with a null GUID", "",
         [](Harness& h) {
             h.WriteDescriptor(h.scratch + ListAt, Callback, 0, h.NotifyFunction());
             return h.NotifyPpi(h.G(h.scratch + ListAt));
         },
         EFI_INVALID_PARAMETER, Refused("NotifyPpi", "descriptor 0 has a null GUID")},
        {"NotifyPpi with a PPI descriptor", "",
         [](Harness& h) { return h.NotifyPpi(OneDescriptor(h, Ppi, h.NotifyFunction())); },
         EFI_INVALID_PARAMETER, Refused("NotifyPpi", "descriptor 0 lacks its type flag"),
         [](Harness& h) { EXPECT_TRUE(h.core().notifications().empty()); }},
        {"NotifyPpi for a PPI not yet installed", "",
         [](Harness& h) { return h.NotifyPpi(OneDescriptor(h, Callback, h.NotifyFunction())); },
         EFI_SUCCESS, sim::ServiceCall{"NotifyPpi", {}, {}, "", test},
         [](Harness& h) {
             ASSERT_EQ(h.core().notifications().size(), 1u);
             EXPECT_TRUE(h.runs().empty());
         }},
        // Registered for an installed PPI: the notification runs at once, as its own run.
        {"NotifyPpi for the silicon policy", "",
         [](Harness& h) {
             h.WriteGuid(h.scratch + GuidAt, sim::guids::SiliconPolicyPpi);
             h.WriteDescriptor(h.scratch + ListAt, Callback, h.G(h.scratch + GuidAt),
                               h.NotifyFunction());
             return h.NotifyPpi(h.G(h.scratch + ListAt));
         },
         EFI_SUCCESS, sim::ServiceCall{"NotifyPpi", {}, {}, "", "SiliconPolicyPpi"},
         [](Harness& h) {
             ASSERT_EQ(h.runs().size(), 1u);
             EXPECT_EQ(h.runs()[0].name, "notification");
             EXPECT_EQ(h.runs()[0].status, 0x5Au);
             EXPECT_EQ(h.core().lastNotifyStatus, 0x5Au);
         }},
        {"NotifyPpi failing by call number",
         "[pei_core]\nnotify_ppi_fail_calls = [1]\nnotify_ppi_fail_status = 0x80000003\n",
         [](Harness& h) { return h.NotifyPpi(OneDescriptor(h, Callback, h.NotifyFunction())); },
         EFI_UNSUPPORTED, sim::ServiceCall{"NotifyPpi", {}, {}, "injected fault", test},
         [](Harness& h) { EXPECT_TRUE(h.core().notifications().empty()); }},

        // --- GetHobList ---
        {"GetHobList with a null pointer", "", [](Harness& h) { return h.GetHobList(0); },
         EFI_INVALID_PARAMETER, Refused("GetHobList", "the list pointer is null")},
        {"GetHobList with a pointer that cannot be written", "",
         [](Harness& h) { return h.GetHobList(h.ReadOnly()); }, EFI_INVALID_PARAMETER,
         Refused("GetHobList", "the list pointer cannot be written")},
        {"GetHobList", "", [](Harness& h) { return h.GetHobList(h.G(h.scratch + OutAt)); },
         EFI_SUCCESS, sim::ServiceCall{"GetHobList", {}, {{"list", 0xFEF20000}}, "", ""},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), h.core().hobListBase()); }},
        {"GetHobList failing, the list still given",
         "[pei_core]\nget_hob_list_status = 0x80000007\n",
         [](Harness& h) { return h.GetHobList(h.G(h.scratch + OutAt)); }, EFI_DEVICE_ERROR,
         sim::ServiceCall{"GetHobList", {}, {{"list", 0xFEF20000}}, "injected fault", ""},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), h.core().hobListBase()); }},
        {"GetHobList giving a null list", "[pei_core]\nget_hob_list_null = true\n",
         [](Harness& h) {
             std::memset(h.board.platform->RamPointer(h.scratch + OutAt, 8), 0xAB, 8);
             return h.GetHobList(h.G(h.scratch + OutAt));
         },
         EFI_SUCCESS, sim::ServiceCall{"GetHobList", {}, {{"list", 0}}, "injected fault", ""},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0u); }},

        // --- CreateHob ---
        {"CreateHob with a null pointer", "", [](Harness& h) { return h.CreateHob(4, 0x20, 0); },
         EFI_INVALID_PARAMETER, Refused("CreateHob", "the HOB pointer is null"),
         [](Harness& h) { EXPECT_EQ(h.core().createHobCalls(), 0u); }},
        {"CreateHob with a pointer that cannot be written", "",
         [](Harness& h) { return h.CreateHob(4, 0x20, Unmapped); }, EFI_INVALID_PARAMETER,
         Refused("CreateHob", "the HOB pointer cannot be written"),
         [](Harness& h) { EXPECT_EQ(h.core().createHobCalls(), 0u); }},
        {"CreateHob", "", [](Harness& h) { return h.CreateHob(4, 0x54, h.G(h.scratch + OutAt)); },
         EFI_SUCCESS,
         sim::ServiceCall{
             "CreateHob", {{"type", 4}, {"length", 0x54}}, {{"hob", 0xFEF20038}}, "", ""},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0xFEF20038u); }},
        {"CreateHob shorter than a header", "",
         [](Harness& h) { return h.CreateHob(4, 4, h.G(h.scratch + OutAt)); }, EFI_OUT_OF_RESOURCES,
         sim::ServiceCall{
             "CreateHob", {{"type", 4}, {"length", 4}}, {}, "no room in the HOB list", ""}},
        {"CreateHob failing with a status",
         "[pei_core]\ncreate_hob_fail_calls = [1]\ncreate_hob_fail_status = 0x80000007\n",
         [](Harness& h) { return h.CreateHob(3, 0x30, h.G(h.scratch + OutAt)); }, EFI_DEVICE_ERROR,
         sim::ServiceCall{"CreateHob", {{"type", 3}, {"length", 0x30}}, {}, "injected fault", ""},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0u); }},
        {"CreateHob giving a HOB outside RAM", "[pei_core]\ncreate_hob_outside_ram_calls = [1]\n",
         [](Harness& h) { return h.CreateHob(3, 0x30, h.G(h.scratch + OutAt)); }, EFI_SUCCESS,
         sim::ServiceCall{"CreateHob",
                          {{"type", 3}, {"length", 0x30}},
                          {{"hob", 0x90000000}},
                          "injected fault: a HOB outside RAM",
                          ""},
         [](Harness& h) {
             EXPECT_NE(h.ReadPointer(h.scratch + OutAt), 0u);
             EXPECT_EQ(h.core().hobListEnd(), 0xFEF20038u) << "the list is unchanged";
             ASSERT_EQ(h.board.platform->unmappedReads().size(), 1u);
             EXPECT_EQ(h.board.platform->unmappedReads()[0].address, 0x90000000u);
         }},

        // --- AllocatePages ---
        {"AllocatePages with a null pointer", "",
         [](Harness& h) { return h.AllocatePages(10, 1, 0); }, EFI_INVALID_PARAMETER,
         Refused("AllocatePages", "the address pointer is null")},
        {"AllocatePages with a pointer that cannot be written", "",
         [](Harness& h) { return h.AllocatePages(10, 1, h.ReadOnly()); }, EFI_INVALID_PARAMETER,
         Refused("AllocatePages", "the address pointer cannot be written")},
        {"AllocatePages before memory is installed", "",
         [](Harness& h) { return h.AllocatePages(10, 1, h.G(h.scratch + OutAt)); },
         EFI_OUT_OF_RESOURCES,
         sim::ServiceCall{"AllocatePages",
                          {{"memory_type", 10}, {"pages", 1}},
                          {},
                          "permanent memory is not installed",
                          ""}},
        {"AllocatePages", "",
         [](Harness& h) {
             h.core().InstallPermanentMemory();
             return h.AllocatePages(10, 1, h.G(h.scratch + OutAt));
         },
         EFI_SUCCESS,
         sim::ServiceCall{"AllocatePages",
                          {{"memory_type", 10}, {"pages", 1}},
                          {{"memory", 0x7E000000}},
                          "",
                          ""},
         [](Harness& h) {
             uint64_t page = 0;
             std::memcpy(&page, h.board.platform->RamPointer(h.scratch + OutAt, 8), 8);
             EXPECT_EQ(page, 0x7E000000u); // 64 bits on every engine
         }},
        {"AllocatePages of more than permanent memory", "",
         [](Harness& h) {
             h.core().InstallPermanentMemory();
             return h.AllocatePages(10, 0x1000, h.G(h.scratch + OutAt));
         },
         EFI_OUT_OF_RESOURCES,
         sim::ServiceCall{"AllocatePages",
                          {{"memory_type", 10}, {"pages", 0x1000}},
                          {},
                          "permanent memory used up",
                          ""}},
        {"AllocatePages failing with a status",
         "[pei_core]\nallocate_pages_fail_calls = [1]\nallocate_pages_fail_status = 0x80000003\n",
         [](Harness& h) {
             h.core().InstallPermanentMemory();
             return h.AllocatePages(10, 1, h.G(h.scratch + OutAt));
         },
         EFI_UNSUPPORTED,
         sim::ServiceCall{
             "AllocatePages", {{"memory_type", 10}, {"pages", 1}}, {}, "injected fault", ""},
         [](Harness& h) { EXPECT_EQ(h.ReadPointer(h.scratch + OutAt), 0u); }},
        {"AllocatePages giving pages outside RAM",
         "[pei_core]\nallocate_pages_outside_ram_calls = [1]\n",
         [](Harness& h) {
             h.core().InstallPermanentMemory();
             return h.AllocatePages(10, 1, h.G(h.scratch + OutAt));
         },
         EFI_SUCCESS,
         sim::ServiceCall{"AllocatePages",
                          {{"memory_type", 10}, {"pages", 1}},
                          {{"memory", 0x90001000}},
                          "injected fault: pages outside RAM",
                          ""},
         [](Harness& h) {
             uint64_t page = 0;
             std::memcpy(&page, h.board.platform->RamPointer(h.scratch + OutAt, 8), 8);
             EXPECT_EQ(page, 0x90001000u);
             EXPECT_TRUE(h.core().allocations().empty());
         }},

        // --- RegisterForShadow ---
        {"RegisterForShadow from flash", "", [](Harness& h) { return h.RegisterForShadow(); },
         EFI_SUCCESS, sim::ServiceCall{"RegisterForShadow", {}, {}, "", ""},
         [](Harness& h) { EXPECT_TRUE(h.core().shadowRequested); }},
        {"RegisterForShadow refused before memory",
         "[pei_core]\nregister_for_shadow_pre_memory = 0x8000000E\n",
         [](Harness& h) { return h.RegisterForShadow(); }, EFI_NOT_FOUND,
         sim::ServiceCall{"RegisterForShadow", {}, {}, "", ""},
         [](Harness& h) { EXPECT_FALSE(h.core().shadowRequested); }},
        {"RegisterForShadow from memory", "",
         [](Harness& h) {
             EXPECT_EQ(h.RegisterForShadow(), EFI_SUCCESS);
             h.core().InstallPermanentMemory();
             return h.RegisterForShadow();
         },
         EFI_ALREADY_STARTED, sim::ServiceCall{"RegisterForShadow", {}, {}, "", ""}},
    };
}

class PeiServices : public ::testing::TestWithParam<std::string> {};

TEST_P(PeiServices, EveryPathOfEveryServiceIsTheSameOnThisEngine) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        Harness h(GetParam(), c.platform);
        EXPECT_EQ(c.call(h), c.status);
        const auto calls = h.Calls();
        ASSERT_FALSE(calls.empty());
        sim::ServiceCall expected = c.recorded;
        // A found PPI's address is the core's to choose: checked through what was written back.
        if (expected.name == "LocatePpi" && !expected.results.empty() && expected.outcome.empty()) {
            expected.results = calls.back().service->results;
        }
        EXPECT_EQ(*calls.back().service, expected) << "recorded: " << calls.back().service->name
                                                   << " '" << calls.back().service->outcome << "'";
        EXPECT_EQ(calls.back().value, c.status);
        if (c.check) {
            c.check(h);
        }
    }
}

// The core keeps the services pointer in the slot below the IDT, or what the platform file says
// instead: 0, or an address in RAM as the module sees it.
TEST_P(PeiServices, TheSlotBelowTheIdtHoldsTheServicesPointerOrItsReplacement) {
    Harness h(GetParam(), "");
    EXPECT_EQ(h.Slot(), h.ServicesPointer());
    EXPECT_EQ(Harness(GetParam(), "[pei_core]\nservices_pointer = 0\n").Slot(), 0u);
    Harness moved(GetParam(), "[pei_core]\nidt_base = 0xFEF18000\nservices_pointer = 0xFEF0F000\n");
    EXPECT_EQ(moved.Slot(), moved.G(0xFEF0F000));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, PeiServices, ::testing::Values("host", "emulated"),
                         [](const auto& info) { return info.param; });

} // namespace
