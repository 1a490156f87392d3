// The simulated PEI core: HOB list, PPI database and notifications, shadowing, pages.
#include <cstring>
#include <vector>

#include "module/PeiServiceCalls.h"
#include "pi/Hob.h"
#include "sim/Guids.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// Drives the simulated PEI core through its service calls and checks what they leave behind in the
// HOB list, the PPI database, the page allocations and the trace. Each test builds its own
// TestBoard, so core state starts fresh, and failures are injected through the platform text or
// the core's faults. Most calls go through the Pei wrappers, the null-argument checks through the
// raw service table. The notification test counts calls in two globals, because the callback is a
// plain function pointer that cannot capture a test's locals.
TEST(PeiCoreTest, HobListStartsWithTheHandoffHobAndKeepsLengthsAligned) {
    TestBoard tb;
    void* hob = nullptr;
    ASSERT_EQ(PeiCreateHob(tb.services(), EFI_HOB_TYPE_GUID_EXTENSION, 0x54, &hob), EFI_SUCCESS);
    auto hobs = sim::ReadHobList(tb.board);
    // The handoff HOB, the new HOB and the end marker make three. ASSERT ends the test here
    // because front() and back() are undefined on an empty list.
    ASSERT_GE(hobs.size(), 3u);
    EXPECT_EQ(hobs.front().type, EFI_HOB_TYPE_HANDOFF);
    EXPECT_EQ(hobs.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
    for (auto& h : hobs) {
        EXPECT_EQ(h.length % 8, 0) << "HOB at " << std::hex << h.address;
    }
    // The length is rounded up to a multiple of 8, as PI cores do.
    const sim::RecordLayout& header = sim::records::HobHeader;
    // Worked through: 0x54 + 7 = 0x5B, and clearing the low three bits gives 0x58.
    EXPECT_EQ(sim::RecordView(header, static_cast<uint8_t*>(hob), header.size).Get("HobLength"),
              0x58u);
    // The handoff HOB's end-of-list pointer follows the new HOB.
    const sim::RecordLayout& handoff = sim::records::HandoffHob;
    const sim::RecordView phit(handoff, tb.platform().RamPointer(tb.core().hobListBase()),
                               handoff.size);
    EXPECT_EQ(phit.Get("EfiEndOfHobList"), tb.core().hobListEnd());
}

TEST(PeiCoreTest, CreateHobFailsWhenTheSpaceIsUsedUpOrOnDemand) {
    // Two separate causes of failure are set up: the first CreateHob call fails whatever its size,
    // and the later ones compete for 0x100 bytes.
    TestBoard tb(R"(
[pei_core]
hob_space_bytes = 0x100
create_hob_fail_calls = [1]
)");
    void* hob = nullptr;
    EXPECT_EQ(PeiCreateHob(tb.services(), 4, 0x20, &hob), EFI_OUT_OF_RESOURCES); // injected
    EXPECT_EQ(hob, nullptr);
    EXPECT_EQ(PeiCreateHob(tb.services(), 4, 0x70, &hob), EFI_SUCCESS);
    // Two HOBs of 0x70 would take 0xE0 of the 0x100 bytes, and the remaining 0x20 cannot hold the
    // handoff HOB and the end marker. The check below shows that the refused call left the list
    // properly terminated.
    EXPECT_EQ(PeiCreateHob(tb.services(), 4, 0x70, &hob), EFI_OUT_OF_RESOURCES); // full
    EXPECT_EQ(sim::ReadHobList(tb.board).back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

int notifyCalls = 0;
void* notifyPpi = nullptr;
EFI_STATUS EFIAPI CountingNotify(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
    ++notifyCalls;
    notifyPpi = ppi;
    return EFI_SUCCESS;
}

TEST(PeiCoreTest, NotificationRunsOnInstallationAndAtOnceForAnInstalledPpi) {
    TestBoard tb;
    const EFI_GUID later = sim::ParseGuid("11111111-2222-3333-4444-555555555555");
    // One entry carries both flags, so it is a complete list. It refers to the GUID by address, so
    // the GUID must outlive the registration.
    const EFI_PEI_NOTIFY_DESCRIPTOR onLater = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                   EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                               &later, CountingNotify};
    // The counter is global and keeps its value between tests and repeated runs, so it is reset
    // before use.
    notifyCalls = 0;
    EXPECT_EQ(PeiNotifyPpi(tb.services(), &onLater), EFI_SUCCESS);
    EXPECT_EQ(notifyCalls, 0);
    const uint32_t ppi = tb.core().AllocateCoreData(16);
    tb.core().InstallPpi(later, ppi, 0, "test");
    EXPECT_EQ(notifyCalls, 1);
    // AllocateCoreData yields an address in simulated memory, while the callback receives the host
    // pointer for it, hence the translation.
    EXPECT_EQ(notifyPpi, tb.platform().RamPointer(ppi));

    // The silicon policy PPI is installed before the module runs: registering calls back at once.
    const EFI_PEI_NOTIFY_DESCRIPTOR onPolicy = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                    EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                &sim::guids::SiliconPolicyPpi, CountingNotify};
    EXPECT_EQ(PeiNotifyPpi(tb.services(), &onPolicy), EFI_SUCCESS);
    // The count goes from 1 to 2: the new registration fired once, and the earlier one for the
    // other GUID did not fire again.
    EXPECT_EQ(notifyCalls, 2);
}

TEST(PeiCoreTest, LocatePpiFindsInstancesAndReportsMissingOnes) {
    TestBoard tb;
    void* ppi = nullptr;
    EXPECT_EQ(PeiLocatePpi(tb.services(), &sim::guids::SiliconPolicyPpi, &ppi), EFI_SUCCESS);
    EXPECT_NE(ppi, nullptr);
    // Cleared again so that the last check can tell a failed lookup from the pointer found above.
    ppi = nullptr;
    EXPECT_EQ(PeiLocatePpi(tb.services(), &sim::guids::DebugUnitHob, &ppi), EFI_NOT_FOUND);
    EXPECT_EQ(ppi, nullptr);
}

TEST(PeiCoreTest, AllocatePagesNeedsPermanentMemoryAndRecordsTheType) {
    // Calls are numbered from 1 and refused ones count too: call 1 fails for lack of permanent
    // memory, call 2 succeeds, call 3 is the injected failure.
    TestBoard tb(R"(
[pei_core]
allocate_pages_fail_calls = [3]
)");
    EFI_PHYSICAL_ADDRESS page = 0;
    EXPECT_EQ(PeiAllocatePages(tb.services(), EfiACPIMemoryNVS, 1, &page), EFI_OUT_OF_RESOURCES);
    tb.core().InstallPermanentMemory();
    ASSERT_EQ(PeiAllocatePages(tb.services(), EfiACPIMemoryNVS, 1, &page), EFI_SUCCESS);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_NE(tb.platform().RamPointer(page, 4096), nullptr);
    EFI_PHYSICAL_ADDRESS other = 0;
    EXPECT_EQ(PeiAllocatePages(tb.services(), EfiACPIMemoryNVS, 1, &other), EFI_OUT_OF_RESOURCES);
    // Three calls leave one record, so failed allocations are not recorded. Type 10 is the numeric
    // value of EfiACPIMemoryNVS.
    ASSERT_EQ(tb.core().allocations().size(), 1u);
    EXPECT_EQ(tb.core().allocations()[0].memoryType, 10u);
}

TEST(PeiCoreTest, RegisterForShadowSucceedsFromFlashAndIsAlreadyStartedFromMemory) {
    TestBoard tb;
    EXPECT_EQ(PeiRegisterForShadow(tb.services(), nullptr), EFI_SUCCESS);
    tb.core().InstallPermanentMemory();
    EXPECT_TRUE(tb.core().shadowed);
    EXPECT_EQ(PeiRegisterForShadow(tb.services(), nullptr), EFI_ALREADY_STARTED);
}

// A refused registration is no registration: the module is not run again from memory.
TEST(PeiCoreTest, AFailingRegisterForShadowMeansNoRunFromMemory) {
    TestBoard tb;
    tb.core().faults.registerForShadowPreMemory = EFI_NOT_FOUND;
    const sim::BootOutcome out = tb.Boot();
    EXPECT_EQ(out.preMemoryStatus, EFI_SUCCESS);
    EXPECT_FALSE(tb.core().shadowed);
    // One stats entry means one run of the module; a run from memory would have added a second.
    ASSERT_EQ(tb.engine.stats.size(), 1u);
    EXPECT_EQ(tb.engine.stats[0].name, "pre-memory run");
}

// A notify list is checked whole by the core before anything is registered.
TEST(PeiCoreTest, NotifyListsWithoutTheirFlagOrEndAreRefusedWhole) {
    TestBoard tb;
    const EFI_GUID g = sim::ParseGuid("11111111-2222-3333-4444-555555555555");
    const uintptr_t callback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
    // The first entry is valid and the second ends the list but lacks the notify flag. A core that
    // registered entries as it walked would leave the first one behind, which the empty() check
    // would catch.
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> noFlag = {
        {callback, &g, CountingNotify},
        {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &g, CountingNotify}};
    // No entry has the terminate flag, so the walk has to give up at MaxDescriptors instead of
    // reading past the vector.
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> endless(sim::PeiCore::MaxDescriptors,
                                                   {callback, &g, CountingNotify});
    for (auto* list : {&noFlag, &endless}) {
        EXPECT_EQ(PeiNotifyPpi(tb.services(), list->data()), EFI_INVALID_PARAMETER);
        EXPECT_TRUE(tb.core().notifications().empty());
        const sim::TraceEntry& last = tb.platform().trace.entries.back();
        ASSERT_NE(last.service, nullptr);
        EXPECT_EQ(last.service->name, "NotifyPpi");
        EXPECT_EQ(last.value, EFI_INVALID_PARAMETER);
    }
}

// A null GUID or output pointer is refused before the service does anything.
TEST(PeiCoreTest, NullArgumentsAreRefused) {
    TestBoard tb;
    const EFI_PEI_SERVICES* s = *tb.services();
    void* out = nullptr;
    EXPECT_EQ(s->GetHobList(tb.services(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(s->CreateHob(tb.services(), 4, 0x20, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(s->LocatePpi(tb.services(), nullptr, 0, nullptr, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(s->LocatePpi(tb.services(), &sim::guids::SiliconPolicyPpi, 0, nullptr, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(s->AllocatePages(tb.services(), EfiACPIMemoryNVS, 1, nullptr), EFI_INVALID_PARAMETER);
    // A refused call does not advance the CreateHob counter.
    EXPECT_EQ(tb.core().createHobCalls(), 0u);
    size_t refused = 0;
    for (auto& e : tb.platform().trace.entries) {
        // The service pointer is tested first because entries that are not service calls may have
        // none. Each match adds 1, and the five calls above must give 5.
        refused += e.service && e.value == EFI_INVALID_PARAMETER &&
                   e.service->outcome.find("is null") != std::string::npos;
    }
    EXPECT_EQ(refused, 5u);
}

TEST(PeiCoreTest, ServicesPointerSitsInTheSlotBelowTheIdt) {
    TestBoard tb;
    const uint32_t idt = tb.platform().cpu.idtBase;
    const EFI_PEI_SERVICES** stored = nullptr;
    // The slot is one host pointer wide and ends where the IDT begins. memcpy reads it without
    // assuming that the address is aligned for a pointer.
    std::memcpy(&stored, tb.platform().RamPointer(idt - sizeof(void*)), sizeof stored);
    EXPECT_EQ(stored, tb.services());
}

} // namespace
