// Builds a board (platform, PEI core, device models, policy) from a platform file.
#include <cstdlib>
#include <cstring>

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

// Lays out a configuration-block table: a 0x24-byte header (size at 0x02, count at 0x1E),
// then each block with its size at 0x02 and its GUID at 0x08.
uint32_t
BuildConfigBlockTable(Board& board,
                      const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>>& blocks) {
    uint32_t size = 0x24;
    for (auto& b : blocks) {
        size += uint32_t(b.second.size());
    }
    const uint32_t at = board.core->AllocateCoreData(size);
    uint8_t* t = board.platform->RamPointer(at, size);
    std::memset(t, 0, size);
    t[0x02] = uint8_t(size);
    t[0x03] = uint8_t(size >> 8);
    t[0x1E] = uint8_t(blocks.size());
    t[0x1F] = uint8_t(blocks.size() >> 8);
    uint32_t offset = 0x24;
    for (auto& [guid, bytes] : blocks) {
        std::memcpy(t + offset, bytes.data(), bytes.size());
        t[offset + 0x02] = uint8_t(bytes.size());
        t[offset + 0x03] = uint8_t(bytes.size() >> 8);
        std::memcpy(t + offset + 0x08, &guid, sizeof guid);
        offset += uint32_t(bytes.size());
    }
    return at;
}

void AddPolicy(Board& board, const ConfigSection& root) {
    const ConfigSection policy = root.Section("policy");
    struct BlockSource {
        const char* section;
        const EFI_GUID* guid;
        std::vector<uint8_t> (*build)(const ConfigSection&);
        bool silicon;
    };
    const BlockSource sources[] = {
        {"debug_unit", &guids::DebugUnitConfig, BuildDebugUnitConfigBlock, true},
        {"graphics", &guids::GraphicsConfig, BuildGraphicsConfigBlock, true},
        {"root_port", &guids::RootPortResetConfig, BuildRootPortResetConfigBlock, false},
    };
    std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> silicon, rootPort;
    for (auto& src : sources) {
        const ConfigSection s = policy.Section(src.section);
        if (!s.Bool("present", true)) {
            continue;
        }
        (src.silicon ? silicon : rootPort).push_back({*src.guid, src.build(s)});
    }
    if (policy.Bool("silicon_ppi", true)) {
        board.core->InstallPpi(guids::SiliconPolicyPpi, BuildConfigBlockTable(board, silicon), 0,
                               "silicon policy module");
    }
    if (policy.Bool("root_port_ppi", true)) {
        board.core->InstallPpi(guids::RootPortPolicyPpi, BuildConfigBlockTable(board, rootPort), 0,
                               "root-port policy module");
    }
}

// The MTRR state at the start of the boot, before the notification (when memory is about to
// be installed) and at the end, as memory maps and slot lists.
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
        ReportSection s{"mtrr", "MTRR state", {}, nlohmann::json::object()};
        for (auto& [when, unit] : state->states) {
            s.lines.push_back(when + ":");
            std::string text = unit.FormatMtrrState();
            size_t start = 0;
            while (start < text.size()) {
                const size_t end = text.find('\n', start);
                s.lines.push_back("  " + text.substr(start, end - start));
                start = end == std::string::npos ? text.size() : end + 1;
            }
            nlohmann::json map = nlohmann::json::array();
            for (auto& r : unit.MemoryMap()) {
                map.push_back({{"base", r.base}, {"end", r.end}, {"type", MemoryTypeName(r.type)}});
            }
            // The variable slots that are valid, as their MSRs hold them (base without type).
            nlohmann::json slots = nlohmann::json::array();
            const uint64_t frame = (unit.AddressLimit() - 1) & ~uint64_t(0xFFF);
            for (uint32_t n = 0; unit.config().mtrrSupported && n < unit.SlotCount(); ++n) {
                if ((unit.SlotMask(n) & 0x800) != 0) {
                    slots.push_back({{"slot", n},
                                     {"base", unit.SlotBase(n) & frame},
                                     {"mask", unit.SlotMask(n) & frame},
                                     {"type", MemoryTypeName(int(unit.SlotBase(n) & 0xFF))}});
                }
            }
            s.data[when] = {
                {"memory_map", map},
                {"default_type_msr", unit.config().mtrrSupported ? unit.Read(0x2FF) : 0},
                {"slots", slots},
                {"faults", unit.faults.size()}};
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
    for (auto& key : leaves.Keys()) {
        char* end = nullptr;
        const unsigned long long leaf = std::strtoull(key.c_str(), &end, 0);
        if (key.empty() || *end != '\0' || leaf > 0xFFFFFFFFull) {
            leaves.Fail(key, "a leaf number written as a quoted number, such as \"0x7\"");
        }
        const std::vector<uint64_t> regs = leaves.UintArray(key, 0xFFFFFFFF);
        if (regs.size() != 4) {
            leaves.Fail(key, "four values: [eax, ebx, ecx, edx]");
        }
        cpu.cpuid[uint32_t(leaf)] = {uint32_t(regs[0]), uint32_t(regs[1]), uint32_t(regs[2]),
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
    p.trace.enabled = true;

    doc.CheckAllKeysUsed();
    return board;
}

} // namespace sim
