// Builds a board (platform, PEI core, device models, policy) from a platform file.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "BuildSettings.h"

#include "pi/Hob.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/MtrrPlanReport.h"
#include "sim/Report.h"

namespace sim {

namespace {
constexpr uint32_t CarBase = 0xFEF00000; // cache-as-RAM before memory exists
constexpr uint32_t CarSize = 0x40000;
constexpr uint32_t IdtOffset = 0x10000;
constexpr uint32_t HobOffset = 0x20000;
constexpr uint32_t FlashBase = 0xFF000000; // the top 16 MiB, where the image executes in place

// One moment's MTRR state: the memory map (end exclusive), the valid variable slots and the
// faults so far; no slots when the processor has no MTRRs.
ReportValue MtrrStateReport(const MtrrUnit& unit) {
    ReportValue r = ReportValue::Record();
    const int digits = int((unit.config().physAddrWidth + 3) / 4);
    ReportValue& map = r.Add("memory_map", ReportValue::List());
    for (auto& m : unit.MemoryMap()) {
        ReportValue& range = map.Push(ReportValue::Record());
        range.Add("base", ReportValue::Hex(m.base, digits));
        range.Add("end", ReportValue::Hex(m.end, digits));
        range.Add("type", ReportValue::Text(MemoryTypeName(m.type)));
    }
    // The default-type MSR: enable bits 11 and 10, the default type in bits 7:0; 0 (all memory
    // UC) when the processor has no MTRRs.
    r.Add("default_type_msr", ReportValue::Hex(unit.config().mtrrSupported ? unit.Read(0x2FF) : 0));
    ReportValue& slots = r.Add("slots", ReportValue::List());
    const uint64_t validBit = 1ull << 11;
    const uint64_t frame = (unit.AddressLimit() - 1) & ~0xFFFull;
    for (uint32_t n = 0; unit.config().mtrrSupported && n < unit.SlotCount(); ++n) {
        const uint64_t mask = unit.SlotMask(n);
        if ((mask & validBit) == 0) {
            continue;
        }
        const uint64_t base = unit.SlotBase(n) & frame;
        ReportValue& slot = slots.Push(ReportValue::Record());
        slot.Add("slot", ReportValue::Dec(n));
        slot.Add("base", ReportValue::Hex(base, digits));
        slot.Add("mask", ReportValue::Hex(mask & frame, digits));
        slot.Add("type", ReportValue::Text(MemoryTypeName(int(unit.SlotBase(n) & 0xFF))));
    }
    r.Add("faults", ReportValue::Dec(unit.faults.size()));
    return r;
}

// The MTRR state at the start of the boot, before the notification (when memory is about to
// be installed) and at the end.
void AddMtrrReport(Board& board) {
    struct State {
        std::vector<std::pair<std::string, MtrrUnit>> states;
    };
    auto state = std::make_shared<State>();
    state->states.push_back({"at the start of the boot", board.platform->cpu.mtrr});
    board.snapshots.push_back([state](Board& b, const std::string& when) {
        state->states.push_back({when, b.platform->cpu.mtrr});
    });
    board.reporters.push_back([state](Board& b, std::vector<ReportSection>& out) {
        ReportSection s{"mtrr", "MTRR state", ReportValue::Record()};
        for (auto& [when, unit] : state->states) {
            s.data.Add(when, MtrrStateReport(unit));
        }
        if (state->states.size() >= 3) {
            ReportMtrrPlanners(b, state->states[1].second, state->states.back().second, s);
        }
        out.push_back(std::move(s));
    });
}

void ConfigureCpu(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("cpu");
    Cpu& cpu = board.platform->cpu;
    const bool mtrr = s.Bool("has_mtrr", true);
    const uint32_t width = uint32_t(s.Uint("phys_addr_width", 39, 52));
    if (width != 0 && width < 32) {
        s.Fail("phys_addr_width", "0 (no CPUID leaf 0x80000008) or a width from 32 to 52");
    }
    cpu.SetFeatures(s.Bool("sse2", true), mtrr, width);
    cpu.cr0 = uint32_t(s.Uint("cr0", 0x00000033, 0xFFFFFFFF));
    cpu.cr3 = uint32_t(s.Uint("cr3", 0, 0xFFFFFFFF));
    cpu.cr4 = uint32_t(s.Uint("cr4", 0x00000080, 0xFFFFFFFF));
    cpu.interruptsEnabled = s.Bool("interrupts_enabled", false);
    // Further leaves, or leaves in place of the built ones: "0x7" = [eax, ebx, ecx, edx].
    const ConfigSection leaves = s.Section("cpuid");
    std::set<uint64_t> seen; // "0x7" and "7" are one leaf
    for (auto& key : leaves.Keys()) {
        const std::optional<uint64_t> leaf = ParseKeyNumber(key, 0xFFFFFFFF);
        if (!leaf) {
            leaves.Fail(key, "a leaf number written as a quoted number, such as \"0x7\"");
        }
        if (!seen.insert(*leaf).second) {
            leaves.Fail(key, "each leaf once");
        }
        const std::vector<uint64_t> regs = leaves.UintArray(key, 0xFFFFFFFF);
        if (regs.size() != 4) {
            leaves.Fail(key, "four values: [eax, ebx, ecx, edx]");
        }
        cpu.cpuid[uint32_t(*leaf)] = {uint32_t(regs[0]), uint32_t(regs[1]), uint32_t(regs[2]),
                                      uint32_t(regs[3])};
    }
    MtrrUnitConfig m;
    m.mtrrSupported = mtrr;
    m.physAddrWidth = width == 0 ? 36 : width;
    cpu.mtrr = MtrrUnit(m);
    ConfigureMtrrUnit(cpu.mtrr, s.Section("mtrr"));
    AddMtrrReport(board);
}

} // namespace

Board BuildBoard(ConfigDocument& doc, std::string platformName) {
    Board board;
    board.platformName = std::move(platformName);
    ConfigSection root = doc.Root();
    root.String("description", "");
    board.platform = std::make_unique<Platform>();
    Platform& p = *board.platform;

    const ConfigSection clock = root.Section("clock");
    p.costs.mmioNs = clock.Uint("mmio_access_ns", p.costs.mmioNs, 1000000);
    p.costs.ioNs = clock.Uint("io_access_ns", p.costs.ioNs, 1000000);
    p.costs.msrNs = clock.Uint("msr_access_ns", p.costs.msrNs, 1000000);
    p.costs.otherNs = clock.Uint("other_access_ns", p.costs.otherNs, 1000000);
    p.costs.pauseNs = clock.Uint("pause_ns", p.costs.pauseNs, 1000000);
    p.timeNs = clock.Uint("start_ns", 0);

    const ConfigSection memory = root.Section("memory");
    const uint32_t permBase = uint32_t(memory.Uint("permanent_base", 0x7E000000, 0xFFFFF000));
    const uint32_t permSize = uint32_t(memory.Uint("permanent_size", 0x200000, 0x4000000));
    if (permBase % 4096 != 0) {
        memory.Fail("permanent_base", "a 4 KiB aligned base");
    }
    if (permSize == 0 || permSize % 4096 != 0) {
        memory.Fail("permanent_size", "a non-zero multiple of 4 KiB");
    }
    // Refused alike for both engines: the host engine would run such a layout, the
    // emulator cannot map it, and on a real board it cannot be.
    const uint64_t permEnd = uint64_t(permBase) + permSize;
    if (permEnd > 0x100000000ull) {
        memory.Fail("permanent_size", "permanent memory that ends at or below 4 GiB (base " +
                                          Hex(permBase, 8) + " + size " + Hex(permSize) + ")");
    }
    struct Reserved {
        uint64_t base, end;
        const char* what;
    };
    const Reserved reserved[] = {
        {CarBase, CarBase + CarSize, "cache-as-RAM (the stack, the HOB list and the IDT)"},
        {FlashBase, 0x100000000ull, "the flash"},
        {PcieEcamBase, PcieEcamBase + (256ull << 20), "PCI configuration space"},
    };
    for (auto& r : reserved) {
        if (permBase < r.end && permEnd > r.base) {
            memory.Fail("permanent_base", "permanent memory clear of " + std::string(r.what) +
                                              " at " + Hex(r.base, 8) + " to " + Hex(r.end - 1) +
                                              " (it is " + Hex(permBase, 8) + " to " +
                                              Hex(permEnd - 1) + ")");
        }
    }
    board.carRegion = &p.AddRam("cache-as-ram", CarBase, CarSize);
    board.permanentMemory = &p.AddRam("permanent-memory", permBase, permSize);
    p.cpu.idtBase = CarBase + IdtOffset;

    const ConfigSection pei = root.Section("pei_core");
    board.core = std::make_unique<PeiCore>(p, *board.carRegion, CarBase + HobOffset,
                                           *board.permanentMemory, ReadPeiCoreFaults(pei));
    ConfigurePeiCore(board, pei, CarBase, CarBase + HobOffset);

    p.trace.enabled = false; // set-up is not the module's doing
    ConfigureCpu(board, root);
    AddProgressPort(board, root);
    AddSharedData(board, root);
    // Device models register here, one line each, above the generic register files.
    AddHostBridge(board, root);
    AddSidebandBridge(board, root);
    AddIpcMailbox(board, root);
    AddDebugUnit(board, root);
    AddDebugUnitWindows(board, root);
    AddPmTimer(board, root);
    AddSmbus(board, root);
    AddLpcBridge(board, root);
    AddRootPorts(board, root);
    AddGraphics(board, root);
    AddGenericDevices(board, root);
    AddPolicy(board, root);
    AddRamTrace(board, root);
    p.trace.enabled = true;
    CheckPeiCoreAddresses(board, pei);

    // A device over permanent memory would answer on the host engine and be shadowed by the
    // RAM on the emulated one.
    const std::string device =
        p.DeviceIn(board.permanentMemory->base, uint32_t(board.permanentMemory->bytes.size()));
    if (!device.empty()) {
        memory.Fail("permanent_base",
                    "permanent memory clear of device registers (" + device + " is there)");
    }

    doc.CheckAllKeysUsed();
    return board;
}

} // namespace sim
