#include "sim/EmulatedEngine.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>

#include "BuildSettings.h"
#include "pe/LinkerMap.h"
#include "pe/PeFile.h"
#include "pi/PeiServices.h"
#include "sim/PeiCore.h"
#include "sim/Platform.h"
#include "sim/X86Decode.h"

#ifndef SOCSIM_IMAGE_FILE
#define SOCSIM_IMAGE_FILE "SocInitPeim.efi"
#endif
#ifndef SOCSIM_UNICORN_LIBRARY
#define SOCSIM_UNICORN_LIBRARY "libunicorn.so.2"
#endif

namespace sim {

namespace {

// The emulator library is loaded when the first emulated engine is made, not when the program
// starts: loading and relocating it takes longer than a whole host boot.
struct EmulatorLibrary {
    decltype(&::uc_open) open;
    decltype(&::uc_close) close;
    decltype(&::uc_strerror) strerror;
    decltype(&::uc_ctl) ctl;
    decltype(&::uc_emu_start) emu_start;
    decltype(&::uc_emu_stop) emu_stop;
    decltype(&::uc_hook_add) hook_add;
    decltype(&::uc_mem_map) mem_map;
    decltype(&::uc_mem_map_ptr) mem_map_ptr;
    decltype(&::uc_mmio_map) mmio_map;
    decltype(&::uc_mem_read) mem_read;
    decltype(&::uc_mem_write) mem_write;
    decltype(&::uc_reg_read) reg_read;
    decltype(&::uc_reg_write) reg_write;
};

EmulatorLibrary LoadEmulatorLibrary() {
    // The emulator asks for transparent huge pages for its 1 GiB translation buffer: the first
    // touch of each then clears 2 MiB, which takes longer than translating the whole image.
    // The process's later allocations go without them too, which costs a boot nothing.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    void* lib = dlopen(SOCSIM_UNICORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        throw EmulationError(std::string("cannot load the x86 emulator ") + SOCSIM_UNICORN_LIBRARY +
                             ": " + dlerror());
    }
    EmulatorLibrary api{};
    const auto find = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(lib, name));
        if (function == nullptr) {
            throw EmulationError(std::string("the x86 emulator ") + SOCSIM_UNICORN_LIBRARY +
                                 " has no " + name);
        }
    };
    find(api.open, "uc_open");
    find(api.close, "uc_close");
    find(api.strerror, "uc_strerror");
    find(api.ctl, "uc_ctl");
    find(api.emu_start, "uc_emu_start");
    find(api.emu_stop, "uc_emu_stop");
    find(api.hook_add, "uc_hook_add");
    find(api.mem_map, "uc_mem_map");
    find(api.mem_map_ptr, "uc_mem_map_ptr");
    find(api.mmio_map, "uc_mmio_map");
    find(api.mem_read, "uc_mem_read");
    find(api.mem_write, "uc_mem_write");
    find(api.reg_read, "uc_reg_read");
    find(api.reg_write, "uc_reg_write");
    return api; // the library stays loaded for the process
}

const EmulatorLibrary& Emulator() {
    static const EmulatorLibrary api = LoadEmulatorLibrary();
    return api;
}

constexpr uint32_t PageSize = 0x1000;
// One past the last 32-bit address, so it needs 64 bits. Range checks compare an exclusive end
// with it, and a range that ends exactly at 4 GiB still passes.
constexpr uint64_t AddressSpaceEnd = 0x100000000ull;
constexpr uint32_t PostMemoryStackSize = 0x10000;
// Attach refuses a layout that leaves less than this between the HOB space and the top of the
// pre-memory stack.
constexpr uint32_t MinimumStackSize = 0x2000;
// A run that executes this many instructions without a single access is taken to hang: a whole
// real run takes about a million instructions. Loops that poll are bounded by the platform,
// by the longest wait the module has, as on the host.
constexpr uint64_t DefaultQuietInstructionLimit = 50'000'000;

// Offsets in the trap page: returning to it ends a call of guest code, calling into it is a
// PEI service, identified by its offset in EFI_PEI_SERVICES.
constexpr uint32_t ExitTrapOffset = 0;
// Starting above zero keeps every service address apart from the exit trap at offset 0, and Call
// subtracts it again to get the table offset.
constexpr uint32_t ServiceTrapOffset = 0x100;
// The start of the services page holds the pointer cell that the guest receives as PeiServices;
// the table itself follows at this offset.
constexpr uint32_t TableOffsetInServicesPage = 0x10;

// Rounds up to a multiple of `to`, which must not be zero: 0x1234 with 0x1000 gives 0x2000, and
// 0x2000 stays 0x2000. The sum is formed in 64 bits, but the result is cut to 32.
uint32_t RoundUp(uint64_t v, uint32_t to) {
    return uint32_t((v + to - 1) / to * to);
}

// Offsets of the services in the 32-bit EFI_PEI_SERVICES (4-byte entries after the 24-byte
// header); the host's own layout of the struct has 8-byte pointers.
enum ServiceOffset : uint32_t {
    InstallPpiOffset = 0x18,
    LocatePpiOffset = 0x20,
    NotifyPpiOffset = 0x24,
    GetHobListOffset = 0x30,
    CreateHobOffset = 0x34,
    AllocatePagesOffset = 0x48,
    RegisterForShadowOffset = 0x74,
    // End of the last entry. It bounds the loop that fills the table and is also stored as the
    // header size; (0x88 - 0x18) / 4 = 28 entries, as many as ServiceName has names.
    ServicesTableSize = 0x88,
};

// Turns a table offset into a name for error messages. The list must stay in table order without
// gaps, because the index is computed: 0x48 gives (0x48 - 0x18) / 4 = 12, AllocatePages.
const char* ServiceName(uint32_t offset) {
    static const char* const names[] = {"InstallPpi",
                                        "ReInstallPpi",
                                        "LocatePpi",
                                        "NotifyPpi",
                                        "GetBootMode",
                                        "SetBootMode",
                                        "GetHobList",
                                        "CreateHob",
                                        "FfsFindNextVolume",
                                        "FfsFindNextFile",
                                        "FfsFindSectionData",
                                        "InstallPeiMemory",
                                        "AllocatePages",
                                        "AllocatePool",
                                        "CopyMem",
                                        "SetMem",
                                        "ReportStatusCode",
                                        "ResetSystem",
                                        "CpuIo",
                                        "PciCfg",
                                        "FfsFindFileByName",
                                        "FfsGetFileInfo",
                                        "FfsGetVolumeInfo",
                                        "RegisterForShadow",
                                        "FindSectionData3",
                                        "FfsGetFileInfo2",
                                        "ResetSystem2",
                                        "FreePages"};
    // For an offset below 0x18 this subtraction wraps to a large number; the test in the return
    // statement rejects such offsets before the index is used.
    const uint32_t index = (offset - 0x18) / 4;
    return offset >= 0x18 && offset % 4 == 0 && index < sizeof names / sizeof names[0]
               ? names[index]
               : "an entry outside the services table";
}

// One stretch of the address space that no RAM claims: every access there goes to the
// platform's device models (or is unclaimed, as on the host).
struct DeviceWindow {
    EmulatedEngine::State* state;
    // Unicorn passes callbacks an offset within the mapping, so the window's start is needed to
    // get back to the guest address.
    uint32_t base;
};

// A translated block as the engine follows it: how many instructions, where each starts and
// what it does to ESP, so that ESP at the start of every instruction is known from ESP at the
// block's start or end without stopping at each one.
struct Block {
    uint32_t address = 0;
    uint32_t size = 0;
    std::vector<uint16_t> starts; // offset of each instruction
    std::vector<int32_t> deltas;  // ESP after less ESP before, each instruction
    int unknownAt = -1;           // the one instruction whose effect on ESP is not known
    // ESP at the start of the instructions up to unknownAt (all, without one), from ESP at
    // the start; and at the start of those after it, from ESP after the last.
    int32_t forwardMin = 0;
    int32_t backwardMin = 0;
    bool hasBackward = false;
    int32_t total = 0; // ESP after the block less ESP before, without an unknown
    bool endsWithPause = false;
    bool pauseRunsAsNop = false; // a PAUSE the emulator runs as a NOP, then a direct jump
    bool mayChange = false;      // outside flash: its bytes are compared each time it runs
    std::vector<uint8_t> bytes;  // then
};

// The order is the x86 register encoding, which the decoding of MOV to and from control registers
// relies on when it indexes with the low three bits of ModRM. Call also saves and restores by this
// order, for which any order would do.
const uc_x86_reg GeneralRegisters[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                        UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                        UC_X86_REG_ESI, UC_X86_REG_EDI};

} // namespace

struct EmulatedEngine::State : GuestMemory {
    EmulatedEngine* engine = nullptr;
    std::string imagePath;
    pe::Image image;
    std::vector<uint8_t> flash; // the image as laid out at its link base

    // Borrowed, like the core below: both must stay alive for as long as guest code can run.
    Platform* platform = nullptr;
    PeiCore* core = nullptr;
    uc_engine* uc = nullptr;

    // Memory of the engine's own, outside everything the platform claims: the trap page, the
    // services table, the shadow copy and the post-memory stack. Keeping the shadow copy here
    // leaves the core's page allocations, and with them the trace and the HOBs, as on the host.
    uint32_t engineBase = 0;
    // Mapped readable but not executable, so a jump or return into it raises a fetch fault that
    // Call can interpret.
    uint32_t trapPage = 0;
    uint32_t servicesPage = 0;
    uint32_t shadowArea = 0;
    uint32_t postStackBase = 0;
    // Unicorn maps this buffer, the shadow and the post-memory stack by pointer. After MapAll
    // their contents may change, but they must not be resized or reassigned, or the guest would
    // use freed memory.
    std::vector<uint8_t> servicesBytes;
    std::vector<uint8_t> shadow;
    std::vector<uint8_t> postStack;
    uint32_t shadowBase = 0; // non-zero once the image runs from the copy
    // Held by pointer because Unicorn keeps each window's address as callback data, and that
    // address must not move when the vector grows.
    std::vector<std::unique_ptr<DeviceWindow>> windows;
    // The regions present when Attach ran; RunEntryPoint compares the count to notice RAM that was
    // added later and so is not mapped.
    std::vector<const RamRegion*> mappedRam;

    // Pre-memory stack: the top of the RAM that holds the HOB list, above the HOB space.
    uint32_t carStackTop = 0;
    // Lowest address the pre-memory stack may reach, which is the end of the space reserved for
    // HOBs.
    uint32_t carStackLimit = 0;

    // The current call of guest code.
    int depth = 0;
    // Counts for the run in progress; Measured saves and resets it so that a nested run is not
    // added to the outer one.
    uint64_t instructions = 0;
    uint64_t quietLimit = DefaultQuietInstructionLimit;
    uint64_t quietInstructions = 0; // since the last access
    // The platform's access counter as Code last saw it. A different value means progress and
    // restarts the quiet count.
    uint64_t accessesSeen = 0;
    // Lowest ESP seen in the current run, from which Measured derives the peak stack use.
    uint32_t minEsp = 0;
    // Lowest ESP allowed for the current call; Call sets it, and its guard puts the outer value
    // back.
    uint32_t stackLimit = 0;
    // The first exception raised in a callback. Call rethrows it and clears it, so that a later
    // call does not fail on an old error.
    std::exception_ptr pending;

    // Following code by translated blocks (the default): a block hook counts each block's
    // instructions and derives ESP at each instruction's start from its decoded effects; only
    // the instructions the processor model carries out have a code hook. An image whose code
    // cannot be decoded throughout is followed instruction by instruction.
    bool followEveryInstruction = false;
    bool blocksUsable = false;        // the image's code decodes throughout
    bool byBlocks = false;            // this attachment follows blocks
    uint32_t siteEsp = 0;             // ESP at the processor-model instruction being carried out
    std::vector<uint32_t> modelSites; // RVAs of the instructions the processor model carries out
    std::string notByBlocks;          // why the image is followed instruction by instruction
    std::unordered_map<uint32_t, Block> blocks;
    struct CacheSlot {
        uint32_t address = 0;
        Block* block = nullptr;
    };
    CacheSlot recent[64];
    Block* current = nullptr; // the block running now
    // PAUSE makes the emulator leave its translated code every time it runs, which costs a
    // poll more than its read: a PAUSE followed by a direct jump (the shape of a poll loop) is
    // run as a two-byte NOP instead (F3 90 becomes 66 90 in the engine's own copy of the code)
    // and handed to the platform when its block ends, as before: nothing can happen between
    // the two. A PAUSE is changed once a block that ends with it runs (so it is code, not
    // data), and the emulator's translations of it are dropped; the guest memory the
    // services and messages read still shows the PAUSE.
    std::vector<uint32_t> pausesAsNop;    // addresses changed, in flash or the shadow copy
    std::vector<uint32_t> pausesToChange; // found by Learn, changed when its block starts
    bool espKnown = false;
    uint32_t esp = 0; // ESP after the current block, while espKnown

    ~State() override {
        if (uc) {
            Emulator().close(uc);
        }
    }

    // Where the current copy of the image runs: the link address until Shadow has set shadowBase,
    // the copy after that. codeBytes must switch on the same condition, since Code indexes it with
    // an offset from this base.
    uint32_t codeBase() const { return shadowBase ? shadowBase : image.imageBase; }
    const uint8_t* codeBytes() const { return shadowBase ? shadow.data() : flash.data(); }

    // --- failures inside callbacks: unicorn is C, so exceptions wait until it returns ---
    void Stop(std::exception_ptr e) {
        if (!pending) {
            pending = e;
        }
        Emulator().emu_stop(uc);
    }
    void Fail(const std::string& message) {
        Stop(std::make_exception_ptr(EmulationError(message)));
    }

    uint32_t Reg(uc_x86_reg r) const {
        uint32_t v = 0;
        Emulator().reg_read(uc, r, &v);
        return v;
    }
    void SetReg(uc_x86_reg r, uint32_t v) { Emulator().reg_write(uc, r, &v); }

    std::string Instruction(uint32_t address) {
        uint8_t b[8] = {};
        std::string s = "the instruction at " + Hex(address);
        if (ReadCode(address, b, sizeof b)) {
            s += " (bytes";
            for (uint8_t x : b) {
                char h[4];
                std::snprintf(h, sizeof h, " %02X", x);
                s += h;
            }
            s += ")";
        }
        if (address >= codeBase() && address < codeBase() + image.sizeOfImage) {
            s += ", image RVA " + Hex(address - codeBase());
        }
        return s;
    }

    static std::string StopReason(uc_err err) {
        switch (err) {
        case UC_ERR_INSN_INVALID:
            return "the processor raised #UD invalid opcode";
        case UC_ERR_FETCH_PROT:
        case UC_ERR_FETCH_UNMAPPED:
            return "execution left the code: fetch from memory that holds none";
        default:
            return std::string("emulation stopped: ") + Emulator().strerror(err);
        }
    }

    // --- guest memory, as the services see it: RAM, the image and the engine's own memory ---
    unsigned PointerBytes() const override { return 4; }
    bool Readable(uint64_t a, uint64_t n) {
        const auto inside = [&](uint64_t base, uint64_t size) {
            return a >= base && a + n <= base + size;
        };
        return n != 0 && a + n <= AddressSpaceEnd &&
               (platform->FindRam(a, n) != nullptr || InEngineRam(a, n) ||
                inside(image.imageBase, flash.size()) || inside(engineBase, 2 * PageSize));
    }
    bool Read(uint64_t a, void* out, size_t n) override {
        return Readable(a, n) && ReadCode(a, out, n);
    }
    // Memory as the image holds it: a PAUSE run as a NOP reads as the PAUSE it is.
    bool ReadCode(uint64_t a, void* out, size_t n) {
        if (Emulator().mem_read(uc, a, out, n) != UC_ERR_OK) {
            return false;
        }
        for (uint32_t at : pausesAsNop) {
            if (at >= a && at < a + n) {
                static_cast<uint8_t*>(out)[at - a] = 0xF3;
            }
        }
        return true;
    }
    bool Writable(uint64_t a, size_t n) override {
        return n != 0 && a + n <= AddressSpaceEnd &&
               (platform->FindRam(a, n) != nullptr || InEngineRam(a, n));
    }
    bool Write(uint64_t a, const void* data, size_t n) override {
        return Writable(a, n) && Emulator().mem_write(uc, a, data, n) == UC_ERR_OK;
    }
    uint64_t FromPhysical(uint64_t physical) override { return physical; }
    uint64_t ToPhysical(uint64_t address) override { return address; }

    bool InEngineRam(uint64_t a, uint64_t n) const {
        auto inside = [&](uint32_t base, size_t size) {
            return size != 0 && a >= base && a + n <= uint64_t(base) + size;
        };
        return inside(shadowArea, shadow.size()) || inside(postStackBase, postStack.size());
    }
    void CheckWritable(uint64_t a, uint64_t n, const char* what) {
        if (platform->FindRam(a, n) == nullptr && !InEngineRam(a, n)) {
            throw EmulationError(std::string(what) + " at " + Hex(a) +
                                 " does not lie in writable memory");
        }
    }
    void ReadGuest(uint64_t a, void* out, size_t n, const char* what) {
        if (a + n > AddressSpaceEnd || Emulator().mem_read(uc, a, out, n) != UC_ERR_OK) {
            throw EmulationError(std::string(what) + " at " + Hex(a) + " cannot be read");
        }
    }
    uint32_t ReadGuest32(uint64_t a, const char* what) {
        uint32_t v;
        ReadGuest(a, &v, 4, what);
        return v;
    }
    void WriteGuest(uint64_t a, const void* data, size_t n, const char* what) {
        CheckWritable(a, n, what);
        if (Emulator().mem_write(uc, a, data, n) != UC_ERR_OK) {
            throw EmulationError(std::string(what) + " at " + Hex(a) + " cannot be written");
        }
    }
    void WriteGuest32(uint64_t a, uint32_t v, const char* what) { WriteGuest(a, &v, 4, what); }

    // --- set-up ---
    bool Claimed(uint64_t base, uint64_t size) const {
        if (base + size > AddressSpaceEnd) {
            return true;
        }
        if (base < PcieEcamBase + (256ull << 20) && base + size > PcieEcamBase) {
            return true;
        }
        if (base < uint64_t(image.imageBase) + flash.size() && base + size > image.imageBase) {
            return true;
        }
        for (auto& r : platform->ramRegions()) {
            if (base < r->end() && base + size > r->base) {
                return true;
            }
        }
        // Where a faulty core hands out memory outside RAM, stores must be lost, not land here.
        const PeiCoreFaults& f = core->faults;
        const std::pair<bool, uint64_t> outside[] = {
            {!f.createHobOutsideRamCalls.empty(), f.createHobOutsideRamAddress},
            {!f.allocatePagesOutsideRamCalls.empty(), f.allocatePagesOutsideRamAddress}};
        for (const auto& [used, at] : outside) {
            if (used && base < at + ModulePointerReach && base + size > at) {
                return true;
            }
        }
        for (uint64_t a = base; a < base + size; a += PageSize) {
            if (!platform->DeviceAt(uint32_t(a)).empty() ||
                platform->DeviceBufferPointer(a) != nullptr) {
                return true;
            }
        }
        return false;
    }

    void MapAll() {
        struct Span {
            uint64_t base, size;
        };
        std::vector<Span> spans;
        auto map = [&](uint32_t base, size_t size, uint32_t prot, void* bytes, const char* what) {
            const uc_err e = bytes ? Emulator().mem_map_ptr(uc, base, size, prot, bytes)
                                   : Emulator().mem_map(uc, base, size, prot);
            if (e != UC_ERR_OK) {
                throw EmulationError(std::string("cannot map ") + what + " at " + Hex(base) + " (" +
                                     Hex(size) + " bytes): " + Emulator().strerror(e));
            }
            spans.push_back({base, size});
        };
        for (auto& r : platform->ramRegions()) {
            if (r->base % PageSize || r->bytes.size() % PageSize || r->bytes.empty()) {
                throw EmulationError("RAM region " + r->name +
                                     " is not a whole number of 4 KiB pages");
            }
            map(r->base, r->bytes.size(), UC_PROT_ALL, r->bytes.data(), r->name.c_str());
            mappedRam.push_back(r.get());
        }
        // Flash: readable and executable, never writable.
        map(image.imageBase, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data(), "the image");
        map(trapPage, PageSize, UC_PROT_READ, nullptr, "the trap page");
        map(servicesPage, PageSize, UC_PROT_READ, servicesBytes.data(), "the services table");
        map(shadowArea, shadow.size(), UC_PROT_ALL, shadow.data(), "the shadow area");
        map(postStackBase, postStack.size(), UC_PROT_READ | UC_PROT_WRITE, postStack.data(),
            "the post-memory stack");

        // Everything else is the platform's device space.
        std::sort(spans.begin(), spans.end(),
                  [](const Span& a, const Span& b) { return a.base < b.base; });
        uint64_t at = 0;
        auto window = [&](uint64_t from, uint64_t to) {
            if (to <= from) {
                return;
            }
            auto w = std::make_unique<DeviceWindow>(DeviceWindow{this, uint32_t(from)});
            const uc_err e =
                Emulator().mmio_map(uc, from, to - from, MmioRead, w.get(), MmioWrite, w.get());
            if (e != UC_ERR_OK) {
                throw EmulationError("cannot map the device space at " + Hex(from) + ": " +
                                     Emulator().strerror(e));
            }
            windows.push_back(std::move(w));
        };
        for (auto& s : spans) {
            window(at, s.base);
            at = std::max(at, s.base + s.size);
        }
        window(at, AddressSpaceEnd);
    }

    // Finds one free block for the trap page, services page, shadow area and post-memory stack, in
    // that order. For an image of 0x8000 bytes it needs 0x2000 + 0x8000 + 0x10000 = 0x1A000; at
    // 0x00100000 the shadow starts at 0x00102000 and the stack at 0x0010A000.
    void ChooseEngineMemory() {
        const uint32_t imageSpan = RoundUp(image.sizeOfImage, PageSize);
        const uint32_t size = 2 * PageSize + imageSpan + PostMemoryStackSize;
        std::vector<uint64_t> candidates;
        for (auto& r : platform->ramRegions()) {
            // Places just above each RAM region are tried first, rounded up to 64 KiB, then the
            // fixed addresses; the first free one wins.
            candidates.push_back(RoundUp(r->end(), 0x10000));
        }
        for (uint64_t c : {0x00100000ull, 0x10000000ull, 0x40000000ull, 0xC0000000ull}) {
            candidates.push_back(c);
        }
        for (uint64_t c : candidates) {
            if (!Claimed(c, size)) {
                engineBase = uint32_t(c);
                trapPage = engineBase;
                servicesPage = engineBase + PageSize;
                shadowArea = engineBase + 2 * PageSize;
                // The stack grows down towards the shadow copy directly below it. The stack limit
                // that Code checks ends a run that gets past the boundary.
                postStackBase = shadowArea + imageSpan;
                shadow.assign(imageSpan, 0);
                postStack.assign(PostMemoryStackSize, 0);
                return;
            }
        }
        throw EmulationError("no free address range for the emulator's own memory");
    }

    // Fills the page that the guest sees as PeiServices: a pointer cell, then the table header,
    // then entries that hold trap addresses. It needs trapPage and servicesPage, so
    // ChooseEngineMemory comes first.
    void BuildServicesTable() {
        servicesBytes.assign(PageSize, 0);
        const uint32_t table = servicesPage + TableOffsetInServicesPage;
        std::memcpy(&servicesBytes[0], &table, 4); // PeiServices points at this cell
        uint8_t* t = &servicesBytes[TableOffsetInServicesPage];
        const uint64_t signature = 0x5652455320494550ull; // "PEI SERV"
        const uint32_t headerSize = ServicesTableSize;
        std::memcpy(t, &signature, 8);
        std::memcpy(t + 12, &headerSize, 4);
        // Every entry traps, so a call of a service the core lacks is reported by name.
        for (uint32_t off = sizeof(EFI_TABLE_HEADER); off < headerSize; off += 4) {
            // The table offset is part of the trap address. The entry at 0x48 holds trapPage +
            // 0x148; calling it faults there, and Call subtracts 0x100 to pass 0x48 to Service.
            const uint32_t trap = trapPage + ServiceTrapOffset + off;
            std::memcpy(t + off, &trap, 4);
        }
    }

    // --- plain memory outside RAM ---
    // A record the module was given a pointer to (the platform knows which): where no model
    // answers, a load reads what the bus answers and is no register access.
    bool PlainMemory(uint32_t address) const {
        return platform->InPlainMemory(address) && !platform->DeviceClaims(address);
    }
    uint64_t BusRead(uint32_t address, unsigned size) {
        uint64_t v = 0;
        // Builds the value byte by byte, lowest address first, and an address without RAM behind
        // it reads as 0xFF. A 4-byte load whose first two bytes are 34 12 and whose others have no
        // memory gives 0xFFFF1234.
        for (unsigned i = 0; i < size; ++i) {
            const uint8_t* p = platform->RamPointer(uint64_t(address) + i);
            v |= uint64_t(p ? *p : 0xFF) << (8 * i);
        }
        return v;
    }

    // --- hooks ---
    static uint64_t MmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* w = static_cast<DeviceWindow*>(user);
        State& s = *w->state;
        const uint32_t a = uint32_t(w->base + offset);
        try {
            // A poll reading the register it read last: the platform answers it at once.
            if (s.platform->RepeatsRead(AccessKind::MmioRead, a, size)) {
                return s.platform->RepeatRead();
            }
            // A device buffer is memory that the module copies through pointers.
            if (uint8_t* b = s.platform->DeviceBufferPointer(a)) {
                if (s.platform->DeviceBufferPointer(uint64_t(a) + size - 1)) {
                    uint64_t v = 0;
                    std::memcpy(&v, b, size);
                    return v;
                }
            }
            if (s.PlainMemory(a)) {
                return s.BusRead(a, size);
            }
            return s.platform->MmioRead(a, size);
        } catch (...) {
            s.Stop(std::current_exception());
            return 0;
        }
    }
    static void MmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* w = static_cast<DeviceWindow*>(user);
        State& s = *w->state;
        const uint32_t a = uint32_t(w->base + offset);
        try {
            if (uint8_t* b = s.platform->DeviceBufferPointer(a)) {
                if (s.platform->DeviceBufferPointer(uint64_t(a) + size - 1)) {
                    std::memcpy(b, &value, size);
                    return;
                }
            }
            if (s.PlainMemory(a)) {
                return; // nothing answers a plain store there
            }
            s.platform->MmioWrite(a, size, value);
        } catch (...) {
            s.Stop(std::current_exception());
        }
    }
    static uint32_t PortIn(uc_engine*, uint32_t port, int size, void* user) {
        State& s = *static_cast<State*>(user);
        try {
            return uint32_t(s.platform->IoRead(uint16_t(port), unsigned(size)));
        } catch (...) {
            s.Stop(std::current_exception());
            return 0;
        }
    }
    static void PortOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
        State& s = *static_cast<State*>(user);
        try {
            s.platform->IoWrite(uint16_t(port), unsigned(size), value);
        } catch (...) {
            s.Stop(std::current_exception());
        }
    }
    static bool WriteProtected(uc_engine* uc, uc_mem_type, uint64_t address, int size,
                               int64_t value, void* user) {
        State& s = *static_cast<State*>(user);
        uint32_t eip = 0;
        Emulator().reg_read(uc, UC_X86_REG_EIP, &eip);
        const bool image =
            address >= s.image.imageBase && address < uint64_t(s.image.imageBase) + s.flash.size();
        s.Fail(std::string(image ? "write into the read-only image in flash"
                                 : "write into read-only memory") +
               " at " + Hex(address) + " (" + std::to_string(size) + " bytes, value " +
               Hex(uint64_t(value) & (size >= 8 ? ~0ull : (1ull << (8 * size)) - 1)) + ") by " +
               s.Instruction(eip));
        return false;
    }

    // The module's loads and stores of RAM, when the platform file asks for them. A read hook
    // runs before the load, so RAM still holds what the load will see.
    static void RamAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value,
                          void* user) {
        State& s = *static_cast<State*>(user);
        const bool write = type == UC_MEM_WRITE;
        try {
            // Wider than eight bytes (SSE, x87): in eight-byte pieces, so no byte is lost.
            for (int at = 0; at < size; at += 8) {
                const unsigned width = unsigned(std::min(size - at, 8));
                uint64_t v = 0;
                if (write && size <= 8) {
                    v = uint64_t(value);
                } else if (const uint8_t* p = s.platform->RamPointer(address + at, width)) {
                    std::memcpy(&v, p, width);
                }
                s.platform->RecordRam(write, address + at, width, v);
            }
        } catch (...) {
            s.Stop(std::current_exception());
        }
    }
    void HookRam() {
        // The pre-memory stack (above the HOB space) is the module's own locals: left out.
        for (const RamRegion* r : mappedRam) {
            uint64_t end = r->end();
            if (carStackLimit >= r->base && carStackLimit < r->end()) {
                end = carStackLimit;
            }
            if (end > r->base) {
                uc_hook h;
                Emulator().hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                                    reinterpret_cast<void*>(&State::RamAccess), this, r->base,
                                    end - 1);
            }
        }
        platform->ramTraced = true;
    }

    // A processor exception (a fault or a trap instruction) would stop the machine.
    static void Interrupt(uc_engine* uc, uint32_t vector, void* user) {
        State& s = *static_cast<State*>(user);
        static const char* const names[] = {"#DE divide error",
                                            "#DB debug",
                                            "NMI",
                                            "#BP breakpoint",
                                            "#OF overflow",
                                            "#BR bound",
                                            "#UD invalid opcode",
                                            "#NM no FPU",
                                            "#DF double fault",
                                            "coprocessor overrun",
                                            "#TS invalid TSS",
                                            "#NP segment not present",
                                            "#SS stack fault",
                                            "#GP general protection",
                                            "#PF page fault"};
        const std::string what = vector < sizeof names / sizeof names[0]
                                     ? names[vector]
                                     : "interrupt " + std::to_string(vector);
        s.Fail("the processor raised " + what + " at " + s.Instruction(s.Reg(UC_X86_REG_EIP)));
        (void)uc;
    }

    // The instruction is done: the emulator goes on after it, in a block of its own, so the
    // current block ends here.
    void Skip(uint64_t address, uint32_t size) {
        if (byBlocks && current != nullptr) {
            EndBlockAt(uint32_t(address));
        }
        SetReg(UC_X86_REG_EIP, uint32_t(address + size));
    }

    // Every instruction: counted, its stack depth measured, and the privileged ones that the
    // platform's processor model answers are carried out here instead of by the emulator.
    static void Code(uc_engine*, uint64_t address, uint32_t size, void* user) {
        State& s = *static_cast<State*>(user);
        ++s.instructions;
        const uint32_t esp = s.Reg(UC_X86_REG_ESP);
        if (esp < s.minEsp) {
            s.minEsp = esp;
            if (esp < s.stackLimit) {
                s.Fail("stack overflow: ESP " + Hex(esp) + " is below the stack's end at " +
                       Hex(s.stackLimit) + ", at " + s.Instruction(uint32_t(address)));
                return;
            }
        }
        if (s.platform->trace.accesses != s.accessesSeen) {
            s.accessesSeen = s.platform->trace.accesses;
            s.quietInstructions = 0;
        } else if (++s.quietInstructions > s.quietLimit) {
            s.Fail("the module hangs: no return and no access in " + std::to_string(s.quietLimit) +
                   " instructions; now at " + s.Instruction(uint32_t(address)) + "; " +
                   s.platform->LastAccesses(3));
            return;
        }
        uint8_t op[4] = {};
        const uint64_t rel = address - s.codeBase();
        if (address >= s.codeBase() && rel + 4 <= s.image.sizeOfImage) {
            std::memcpy(op, s.codeBytes() + rel, 4);
        } else {
            Emulator().mem_read(s.uc, address, op, std::min<uint32_t>(size, 4));
        }
        try {
            s.Privileged(address, size, op);
        } catch (...) {
            s.Stop(std::current_exception());
        }
    }

    // --- following code by blocks ---
    // Where the linker's map beside the image says read-only data lies in a code section; an
    // image without a map has none there. A map that does not fit the image leaves the code
    // and the data apart unknown, so the image is followed instruction by instruction.
    std::vector<pe::DataRange> mergedData;
    bool mergedDataKnown = true;
    std::string mergedDataProblem;
    void ReadMergedData(const std::string& mapPath) {
        std::error_code ec;
        if (!std::filesystem::exists(mapPath, ec)) {
            return;
        }
        try {
            mergedData = pe::ReadMergedDataRanges(mapPath, image);
        } catch (const std::exception& e) {
            mergedDataKnown = false;
            mergedDataProblem = e.what();
        }
    }

    // Decodes the image's code once, start to end: where the instructions are that the
    // processor model carries out, and whether every stretch between two jumps changes ESP in
    // an unknown way at most once (then ESP at each instruction follows from ESP at the ends).
    void ScanImage() {
        modelSites.clear();
        if (!mergedDataKnown) {
            notByBlocks = mergedDataProblem;
            return;
        }
        blocksUsable = false;
        for (const pe::Section& section : image.sections) {
            if ((section.characteristics & pe::SectionExecute) == 0) {
                continue;
            }
            uint32_t end = std::min<uint32_t>(section.virtualAddress + section.virtualSize,
                                              uint32_t(flash.size()));
            // The read-only data the linker merged into the end of the section is no code.
            for (const pe::DataRange& d : mergedData) {
                const uint64_t from = d.start - image.imageBase;
                if (from >= section.virtualAddress && from < end) {
                    end = uint32_t(from);
                }
            }
            bool unknownSinceJump = false;
            for (uint32_t at = section.virtualAddress; at < end;) {
                const x86::Instruction in = x86::Decode(flash.data() + at, end - at);
                if (in.length == 0) {
                    const bool padding = std::all_of(flash.begin() + at, flash.begin() + end,
                                                     [](uint8_t b) { return b == 0 || b == 0xCC; });
                    if (padding) {
                        break;
                    }
                    notByBlocks = "the instruction at image RVA " + Hex(at) + " is not decoded";
                    return;
                }
                if (in.processorModel) {
                    modelSites.push_back(at);
                }
                if (in.espUnknown) {
                    if (unknownSinceJump) {
                        notByBlocks = "two changes of ESP without a jump between them before "
                                      "image RVA " +
                                      Hex(at);
                        return;
                    }
                    unknownSinceJump = true;
                }
                if (in.endsBlock) {
                    unknownSinceJump = false;
                }
                at += in.length;
            }
        }
        std::sort(modelSites.begin(), modelSites.end());
        blocksUsable = true;
    }

    void HookModelSites(uint32_t base) {
        for (uint32_t rva : modelSites) {
            uc_hook h;
            Emulator().hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&State::ModelSite),
                                this, uint64_t(base) + rva, uint64_t(base) + rva);
        }
    }

    bool ModelSiteAt(uint32_t address) const {
        for (uint32_t base : {image.imageBase, shadowBase}) {
            if (base != 0 && address >= base && address - base < image.sizeOfImage &&
                std::binary_search(modelSites.begin(), modelSites.end(), address - base)) {
                return true;
            }
        }
        return false;
    }

    bool InFlash(uint32_t address, uint32_t size) const {
        return address >= image.imageBase &&
               uint64_t(address) + size <= image.imageBase + flash.size();
    }

    // The length of the direct jump (JMP or Jcc with a relative target) at `code`, else 0.
    static size_t DirectJumpLength(const uint8_t* code, size_t available) {
        if (available >= 2 && (code[0] == 0xEB || (code[0] >= 0x70 && code[0] <= 0x7F))) {
            return 2;
        }
        if (available >= 5 && code[0] == 0xE9) {
            return 5;
        }
        if (available >= 6 && code[0] == 0x0F && code[1] >= 0x80 && code[1] <= 0x8F) {
            return 6;
        }
        return 0;
    }

    // The engine's own copy of the code at `address` (flash or the shadow copy), else null.
    uint8_t* OwnCode(uint32_t address, uint32_t size) {
        if (InFlash(address, size)) {
            return flash.data() + (address - image.imageBase);
        }
        if (shadowBase != 0 && address >= shadowArea &&
            uint64_t(address) + size <= uint64_t(shadowArea) + shadow.size()) {
            return shadow.data() + (address - shadowArea);
        }
        return nullptr;
    }

    bool PauseRunsAsNop(uint32_t address) const {
        return std::find(pausesAsNop.begin(), pausesAsNop.end(), address) != pausesAsNop.end();
    }

    // A PAUSE that ends its block in the engine's own copy of the code, a direct jump after it.
    bool PauseMayRunAsNop(uint32_t address) {
        const uint8_t* code = OwnCode(address, 8);
        return byBlocks && code != nullptr && code[0] == 0xF3 && code[1] == 0x90 &&
               DirectJumpLength(code + 2, 6) != 0 && !PauseRunsAsNop(address) &&
               std::find(pausesToChange.begin(), pausesToChange.end(), address) ==
                   pausesToChange.end();
    }

    // The pauses found become NOPs and the translations holding them are dropped; a block
    // already running goes on as translated (the emulator only looks its blocks up anew).
    void ChangePauses() {
        for (uint32_t at : pausesToChange) {
            if (uint8_t* code = OwnCode(at, 2); code != nullptr && code[0] == 0xF3) {
                code[0] = 0x66;
                pausesAsNop.push_back(at);
                Emulator().ctl(uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), uint64_t(at),
                               uint64_t(at) + 2);
            }
        }
        pausesToChange.clear();
    }

    // A new attachment starts from the image's own bytes.
    void RestorePauses() {
        for (uint32_t at : pausesAsNop) {
            if (uint8_t* code = OwnCode(at, 2)) {
                code[0] = 0xF3;
            }
        }
        pausesAsNop.clear();
        pausesToChange.clear();
    }

    // A block seen for the first time: decoded, and checked against what the emulator made of
    // it (its size and, where the emulator says, its instruction count).
    Block Learn(uint32_t address, uint32_t size) {
        Block b;
        b.address = address;
        b.size = size;
        b.bytes.resize(size);
        if (size == 0) {
            return b; // nothing the emulator could translate: the fault follows
        }
        if (Emulator().mem_read(uc, address, b.bytes.data(), size) != UC_ERR_OK) {
            throw EmulationError("cannot read the code at " + Hex(address));
        }
        const auto out = [&](const std::string& why) {
            return EmulationError("cannot follow the code at " + Instruction(address) + ": " + why);
        };
        int32_t offset = 0; // ESP at an instruction's start less ESP at the block's start
        int32_t backward = 0;
        b.forwardMin = 0;
        b.backwardMin = INT32_MAX;
        for (uint32_t at = 0; at < size;) {
            const x86::Instruction in = x86::Decode(b.bytes.data() + at, size - at);
            if (in.length == 0) {
                throw out("the instruction at " + Hex(address + at) + " is not decoded");
            }
            if (in.processorModel && !ModelSiteAt(address + at)) {
                throw out("the processor-model instruction at " + Hex(address + at) +
                          " lies outside the image's decoded code");
            }
            if (in.pause && at + in.length != size) {
                throw out("PAUSE at " + Hex(address + at) + " does not end its block");
            }
            b.endsWithPause = in.pause;
            if (in.pause && PauseMayRunAsNop(address + at)) {
                pausesToChange.push_back(address + at);
            }
            if (PauseRunsAsNop(address + at)) {
                // What follows it is the direct jump it was changed for, and nothing more.
                const size_t rest = size - at - in.length;
                if (rest != 0 && rest != DirectJumpLength(b.bytes.data() + at + in.length, rest)) {
                    throw out("the PAUSE at " + Hex(address + at) +
                              " is not followed by a direct jump that ends its block");
                }
                b.pauseRunsAsNop = true;
            }
            b.starts.push_back(uint16_t(at));
            b.deltas.push_back(in.espDelta);
            if (in.espUnknown) {
                if (b.unknownAt >= 0) {
                    throw out("ESP changes twice in an unknown way");
                }
                b.unknownAt = int(b.starts.size() - 1);
            }
            if (b.unknownAt < 0) {
                b.forwardMin = std::min(b.forwardMin, offset);
                offset += in.espDelta;
            } else if (b.unknownAt == int(b.starts.size() - 1)) {
                b.forwardMin = std::min(b.forwardMin, offset);
            }
            at += in.length;
        }
        b.total = offset;
        // ESP at the start of each instruction after the unknown one, from ESP after the last.
        if (b.unknownAt >= 0) {
            for (size_t j = b.starts.size(); j-- > size_t(b.unknownAt + 1);) {
                backward -= b.deltas[j];
                b.backwardMin = std::min(b.backwardMin, backward);
                b.hasBackward = true;
            }
        }
        uc_tb tb{};
        if (Emulator().ctl(uc, UC_CTL_READ_WRITE(UC_CTL_TB_REQUEST_CACHE, 2), uint64_t(address),
                           &tb) == UC_ERR_OK &&
            tb.pc == address && tb.size == size && tb.icount != b.starts.size()) {
            throw out("the emulator counts " + std::to_string(tb.icount) + " instructions, " +
                      std::to_string(b.starts.size()) + " decoded");
        }
        b.mayChange = !InFlash(address, size);
        if (!b.mayChange) {
            b.bytes.clear();
        }
        return b;
    }

    // Whether the code of a block outside flash is still what was decoded: the shadow copy is
    // compared in place, other memory through the emulator.
    bool SameBytes(const Block& b) {
        const uint8_t* now = nullptr;
        if (shadowBase != 0 && b.address >= shadowArea &&
            uint64_t(b.address) + b.size <= uint64_t(shadowArea) + shadow.size()) {
            now = shadow.data() + (b.address - shadowArea);
        } else if (const uint8_t* ram = platform->RamPointer(b.address, b.size)) {
            now = ram;
        }
        if (now != nullptr) {
            return std::memcmp(now, b.bytes.data(), b.size) == 0;
        }
        std::vector<uint8_t> read(b.size);
        return Emulator().mem_read(uc, b.address, read.data(), b.size) == UC_ERR_OK &&
               read == b.bytes;
    }

    Block* FindBlock(uint32_t address, uint32_t size) {
        const CacheSlot& slot = recent[(address ^ (address >> 6)) & 63];
        Block* b = slot.block;
        if (b == nullptr || slot.address != address || b->size != size || b->mayChange) {
            b = FindBlockSlow(address, size);
        }
        return b;
    }

    [[gnu::noinline]] Block* FindBlockSlow(uint32_t address, uint32_t size) {
        CacheSlot& slot = recent[(address ^ (address >> 6)) & 63];
        Block* b = slot.block;
        if (b == nullptr || slot.address != address || b->size != size) {
            auto it = blocks.find(address);
            if (it == blocks.end() || it->second.size != size) {
                it = blocks.insert_or_assign(address, Learn(address, size)).first;
            }
            b = &it->second;
            slot = {address, b};
        }
        if (b->mayChange && !SameBytes(*b)) {
            *b = Learn(address, size);
        }
        return b;
    }

    void StackAt(uint32_t value, uint32_t address) {
        if (value < minEsp) {
            minEsp = value;
            if (value < stackLimit) {
                throw EmulationError("stack overflow: ESP " + Hex(value) +
                                     " is below the stack's end at " + Hex(stackLimit) + ", at " +
                                     Instruction(address));
            }
        }
    }

    // The current block ran to its end, and ESP is now `espAfter`: ESP at the start of the
    // instructions after its unknown change is known now, and a PAUSE that ended it is done.
    void FinishBlock(uint32_t espAfter) {
        Block* b = current;
        current = nullptr;
        if (b->hasBackward && uint32_t(espAfter + b->backwardMin) < minEsp) {
            DeeperAfterUnknown(*b, espAfter);
        }
        if (b->endsWithPause || b->pauseRunsAsNop) {
            platform->Pause();
        }
    }

    [[gnu::noinline]] void DeeperAfterUnknown(const Block& b, uint32_t espAfter) {
        int64_t e = espAfter;
        for (size_t j = b.starts.size(); j-- > size_t(b.unknownAt + 1);) {
            e -= b.deltas[j];
            StackAt(uint32_t(e), b.address + b.starts[j]);
        }
    }

    // The current block ends at the instruction at `address`, which the processor model
    // carried out; the emulator goes on after it in a new block.
    void EndBlockAt(uint32_t address) {
        Block* b = current;
        current = nullptr;
        espKnown = false;
        const size_t t =
            size_t(std::find(b->starts.begin(), b->starts.end(), uint16_t(address - b->address)) -
                   b->starts.begin());
        if (t >= b->starts.size()) {
            throw EmulationError("the instruction at " + Hex(address) +
                                 " is not one of its block's");
        }
        instructions -= b->starts.size() - t - 1;
        if (b->unknownAt >= 0 && t > size_t(b->unknownAt)) {
            int64_t e = siteEsp;
            StackAt(uint32_t(e), address);
            for (size_t j = t; j-- > size_t(b->unknownAt + 1);) {
                e -= b->deltas[j];
                StackAt(uint32_t(e), b->address + b->starts[j]);
            }
        }
    }

    // The end of a stretch of guest code (a service call or the return): ESP is the register's.
    void FinishRun() {
        if (current != nullptr) {
            FinishBlock(Reg(UC_X86_REG_ESP));
        }
        espKnown = false;
    }

    static void BlockStart(uc_engine*, uint64_t address, uint32_t size, void* user) {
        State& s = *static_cast<State*>(user);
        try {
            s.EnterBlock(uint32_t(address), size);
        } catch (...) {
            s.Stop(std::current_exception());
        }
    }

    void EnterBlock(uint32_t address, uint32_t size) {
        uint32_t start;
        if (current != nullptr) {
            const bool known = espKnown;
            start = known ? esp : Reg(UC_X86_REG_ESP);
            FinishBlock(start);
        } else {
            start = espKnown ? esp : Reg(UC_X86_REG_ESP);
        }
        Block* b = FindBlock(address, size);
        if (uint32_t(start + b->forwardMin) < minEsp) {
            DeeperInBlock(*b, start);
        }
        const uint64_t count = b->starts.size();
        instructions += count;
        if (platform->trace.accesses != accessesSeen) {
            accessesSeen = platform->trace.accesses;
            quietInstructions = count;
        } else if ((quietInstructions += count) > quietLimit) {
            Hangs(address);
        }
        current = b;
        espKnown = b->unknownAt < 0;
        esp = start + uint32_t(b->total);
        if (!pausesToChange.empty()) {
            ChangePauses(); // this block still runs its PAUSE; the next translation a NOP
        }
    }

    // The stack goes deeper in this block than before: at which instruction, and whether too
    // deep. (Out of line, as the messages are: the hook runs for every block.)
    [[gnu::noinline]] void DeeperInBlock(const Block& b, uint32_t start) {
        if (b.starts.empty()) {
            return;
        }
        int64_t e = start;
        const size_t last = b.unknownAt >= 0 ? size_t(b.unknownAt) : b.starts.size() - 1;
        for (size_t i = 0; i <= last; ++i) {
            StackAt(uint32_t(e), b.address + b.starts[i]);
            e += b.deltas[i];
        }
    }

    [[noreturn, gnu::noinline]] void Hangs(uint32_t address) {
        throw EmulationError("the module hangs: no return and no access in " +
                             std::to_string(quietLimit) + " instructions; now at " +
                             Instruction(address) + "; " + platform->LastAccesses(3));
    }

    // An instruction the processor model carries out, found when the image was decoded.
    static void ModelSite(uc_engine*, uint64_t address, uint32_t size, void* user) {
        State& s = *static_cast<State*>(user);
        uint8_t op[4] = {};
        Emulator().mem_read(s.uc, address, op, std::min<uint32_t>(size, 4));
        try {
            s.siteEsp = s.Reg(UC_X86_REG_ESP);
            s.Privileged(address, size, op);
        } catch (...) {
            s.Stop(std::current_exception());
        }
    }

    void Privileged(uint64_t address, uint32_t size, const uint8_t* op) {
        Platform& p = *platform;
        switch (op[0]) {
        case 0xFA: // CLI
            if (size == 1) {
                p.SetInterrupts(false);
                Skip(address, size);
            }
            return;
        case 0xFB: // STI
            if (size == 1) {
                p.SetInterrupts(true);
                Skip(address, size);
            }
            return;
        case 0x9C: { // PUSHFD: the interrupt flag is the processor model's
            if (size != 1) {
                return;
            }
            uint32_t flags = Reg(UC_X86_REG_EFLAGS) & ~0x200u;
            if (p.InterruptsEnabled()) {
                flags |= 0x200;
            }
            const uint32_t esp = Reg(UC_X86_REG_ESP) - 4;
            WriteGuest32(esp, flags, "the stack");
            SetReg(UC_X86_REG_ESP, esp);
            Skip(address, size);
            return;
        }
        case 0xF3: // PAUSE
            if (size == 2 && op[1] == 0x90) {
                p.Pause();
                Skip(address, size);
            }
            return;
        case 0x0F:
            break;
        default:
            return;
        }
        switch (op[1]) {
        case 0x32: { // RDMSR
            if (size != 2) {
                return;
            }
            const uint64_t v = p.ReadMsr(Reg(UC_X86_REG_ECX));
            SetReg(UC_X86_REG_EAX, uint32_t(v));
            SetReg(UC_X86_REG_EDX, uint32_t(v >> 32));
            Skip(address, size);
            return;
        }
        case 0x30: // WRMSR
            if (size != 2) {
                return;
            }
            p.WriteMsr(Reg(UC_X86_REG_ECX),
                       (uint64_t(Reg(UC_X86_REG_EDX)) << 32) | Reg(UC_X86_REG_EAX));
            Skip(address, size);
            return;
        case 0xA2: { // CPUID
            if (size != 2) {
                return;
            }
            const CpuidLeaf l = p.Cpuid(Reg(UC_X86_REG_EAX));
            SetReg(UC_X86_REG_EAX, l.eax);
            SetReg(UC_X86_REG_EBX, l.ebx);
            SetReg(UC_X86_REG_ECX, l.ecx);
            SetReg(UC_X86_REG_EDX, l.edx);
            Skip(address, size);
            return;
        }
        case 0x20:   // MOV r32, CRn
        case 0x22: { // MOV CRn, r32
            if (size != 3 || (op[2] & 0xC0) != 0xC0) {
                return;
            }
            const unsigned cr = (op[2] >> 3) & 7;
            const uc_x86_reg gpr = GeneralRegisters[op[2] & 7];
            if (cr != 0 && cr != 3 && cr != 4) {
                throw EmulationError("control register CR" + std::to_string(cr) +
                                     " is not modelled; " + Instruction(uint32_t(address)));
            }
            if (op[1] == 0x20) {
                SetReg(gpr, p.ReadCr(cr));
            } else {
                p.WriteCr(cr, Reg(gpr));
            }
            Skip(address, size);
            return;
        }
        case 0x09: // WBINVD
            if (size == 2) {
                p.WriteBackInvalidateCaches();
                Skip(address, size);
            }
            return;
        case 0x01: // SIDT m: the emulator stores IDTR, which is set to the model's base first
            if (((op[2] >> 3) & 7) == 1 && (op[2] & 0xC0) != 0xC0) {
                uc_x86_mmr idtr{};
                idtr.base = p.ReadIdtBase();
                idtr.limit = 0x7FF;
                Emulator().reg_write(uc, UC_X86_REG_IDTR, &idtr);
            }
            return;
        default:
            return;
        }
    }

    // --- running guest code ---
    // Calls guest code at `function` with cdecl arguments, on the stack at `esp` (below the
    // current frame when nested), and returns EDX:EAX once it returns to the exit trap.
    uint64_t Call(uint32_t function, const std::vector<uint32_t>& args, uint32_t esp,
                  uint32_t limit, bool calleePops) {
        // A nested call (a notification during a service) leaves the caller's registers as
        // they were.
        const bool nested = depth > 0;
        uint32_t saved[8] = {}, savedEip = 0, savedFlags = 0;
        if (nested) {
            for (int i = 0; i < 8; ++i) {
                saved[i] = Reg(GeneralRegisters[i]);
            }
            savedEip = Reg(UC_X86_REG_EIP);
            savedFlags = Reg(UC_X86_REG_EFLAGS);
        }
        struct Depth {
            State& s;
            uint32_t limit;
            ~Depth() {
                --s.depth;
                s.stackLimit = limit;
            }
        } depthGuard{*this, stackLimit};
        ++depth;

        esp &= ~3u;
        for (size_t i = args.size(); i > 0; --i) {
            esp -= 4;
            WriteGuest32(esp, args[i - 1], "the stack");
        }
        esp -= 4;
        WriteGuest32(esp, trapPage + ExitTrapOffset, "the stack");
        const uint32_t frame = esp;
        for (uc_x86_reg r : GeneralRegisters) {
            SetReg(r, 0);
        }
        SetReg(UC_X86_REG_ESP, esp);
        SetReg(UC_X86_REG_EFLAGS, 0x2);
        stackLimit = limit;
        minEsp = std::min(minEsp, esp);

        uint32_t eip = function;
        for (;;) {
            current = nullptr;
            espKnown = false;
            const uc_err err = Emulator().emu_start(uc, eip, 0, 0, 0);
            if (pending) {
                std::exception_ptr e = pending;
                pending = nullptr;
                std::rethrow_exception(e);
            }
            FinishRun();
            eip = Reg(UC_X86_REG_EIP);
            if (err != UC_ERR_FETCH_PROT || eip < trapPage || eip >= trapPage + PageSize) {
                throw EmulationError(StopReason(err) + " at " + Instruction(eip));
            }
            const uint32_t off = eip - trapPage;
            const uint32_t sp = Reg(UC_X86_REG_ESP);
            if (off == ExitTrapOffset) {
                // cdecl leaves the arguments to the caller; the compiler's helpers pop
                // their own.
                const uint32_t expected = frame + 4 + (calleePops ? 4 * uint32_t(args.size()) : 0);
                if (sp != expected) {
                    throw EmulationError("the function at " + Hex(function) +
                                         " returned with ESP " + Hex(sp) + ", expected " +
                                         Hex(expected));
                }
                break;
            }
            const EFI_STATUS status = Service(off - ServiceTrapOffset, sp);
            // Back to the caller as the service's `ret` would return.
            eip = ReadGuest32(sp, "the return address");
            SetReg(UC_X86_REG_ESP, sp + 4);
            SetReg(UC_X86_REG_EAX, status);
        }
        const uint64_t result = (uint64_t(Reg(UC_X86_REG_EDX)) << 32) | Reg(UC_X86_REG_EAX);
        if (nested) {
            for (int i = 0; i < 8; ++i) {
                SetReg(GeneralRegisters[i], saved[i]);
            }
            SetReg(UC_X86_REG_EIP, savedEip);
            SetReg(UC_X86_REG_EFLAGS, savedFlags);
        }
        return result;
    }

    // The stack a call starts on when no guest code is running: the PEI core's pre-memory
    // stack in cache-as-RAM, or its stack in memory once memory is installed.
    void PhaseStack(uint32_t& top, uint32_t& limit) const {
        if (core->memoryInstalled) {
            top = postStackBase + uint32_t(postStack.size());
            limit = postStackBase;
        } else {
            top = carStackTop;
            limit = carStackLimit;
        }
    }

    // Runs guest code as one measured run.
    uint64_t Measured(uint32_t function, const std::vector<uint32_t>& args, RunStats& stats,
                      bool calleePops = false) {
        const uint64_t outerInstructions = instructions;
        const uint32_t outerMin = minEsp;
        uint32_t top, limit;
        if (depth > 0) {
            // A nested run starts at the current ESP, which points at the service's return
            // address. Pushing below it keeps that address and the service's arguments intact. The
            // limit stays that of the stack already in use, even if memory was installed
            // meanwhile.
            top = Reg(UC_X86_REG_ESP);
            limit = stackLimit;
        } else {
            PhaseStack(top, limit);
        }
        instructions = 0;
        quietInstructions = 0;
        minEsp = top;
        const uint64_t r = Call(function, args, top, limit, calleePops);
        stats.instructions = instructions;
        // If the run starts at 0x8000 and ESP falls as low as 0x7A00, this gives 0x600 bytes. The
        // statistics are filled in only when the call returns normally.
        stats.peakStackBytes = top - minEsp;
        // The outer run counts its own instructions; a nested call's frames lie on its stack.
        instructions = outerInstructions;
        minEsp = std::min(outerMin, minEsp);
        return r;
    }

    // A PEI service call: the arguments are the cdecl ones above the return address at `sp`.
    EFI_STATUS Service(uint32_t offset, uint32_t sp) {
        auto arg = [&](unsigned n) { return ReadGuest32(sp + 4 + 4 * n, "a service argument"); };
        PeiServiceCalls& c = engine->serviceCalls();
        switch (offset) {
        case InstallPpiOffset:
            return c.InstallPpi(arg(1));
        case LocatePpiOffset:
            return c.LocatePpi(arg(1), arg(2), arg(3), arg(4));
        case NotifyPpiOffset:
            return c.NotifyPpi(arg(1));
        case GetHobListOffset:
            return c.GetHobList(arg(1));
        case CreateHobOffset:
            // The two 16-bit arguments are passed in 32-bit stack slots.
            return c.CreateHob(uint16_t(arg(1)), uint16_t(arg(2)), arg(3));
        case AllocatePagesOffset:
            return c.AllocatePages(arg(1), arg(2), arg(3));
        case RegisterForShadowOffset:
            return c.RegisterForShadow(arg(0));
        default:
            throw EmulationError(std::string("the image called ") + ServiceName(offset) +
                                 " (services table offset " + Hex(offset) +
                                 "), which the PEI core does not provide; it returns to " +
                                 Instruction(ReadGuest32(sp, "the return address")));
        }
    }

    // The PEI core's shadowing: copy the image into memory, apply its base relocations and
    // run it from there.
    void Shadow() {
        std::vector<uint8_t> m = image.Layout();
        pe::Rebase(image, m, shadowArea);
        std::memcpy(shadow.data(), m.data(), m.size());
        shadowBase = shadowArea;
        if (byBlocks) {
            HookModelSites(shadowBase);
        }
    }
};

// An environment variable that is set but empty still counts and gives an empty path.
std::string EmulatedEngine::DefaultImagePath() {
    if (const char* e = std::getenv("SOCSIM_IMAGE")) {
        return e;
    }
    return SOCSIM_IMAGE_FILE;
}

namespace {

// An image file as the engine runs it: parsed, laid out at its link base and its code
// decoded. A process that boots the same file many times (a sweep of platforms) does this once;
// a file that changes (size or time) is read again.
struct LoadedImage {
    pe::Image image;
    std::vector<uint8_t> flash;
    std::vector<uint32_t> modelSites;
    bool blocksUsable = false;
    std::string notByBlocks;
};

std::shared_ptr<const LoadedImage> LoadImage(const std::string& path,
                                             const std::function<void(LoadedImage&)>& scan) {
    struct Key {
        std::string path;
        uintmax_t size;
        std::filesystem::file_time_type time;
    };
    static std::mutex mutex;
    static std::vector<std::pair<Key, std::shared_ptr<const LoadedImage>>> cache;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    const auto time = std::filesystem::last_write_time(path, ec);
    const bool keyed = !ec;
    if (keyed) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [key, loaded] : cache) {
            if (key.path == path && key.size == size && key.time == time) {
                return loaded;
            }
        }
    }
    auto loaded = std::make_shared<LoadedImage>();
    try {
        loaded->image = pe::Load(path);
    } catch (const pe::FormatError& e) {
        throw EmulationError(std::string("cannot load the image: ") + e.what());
    }
    if (loaded->image.machine != 0x14C) {
        throw EmulationError(path + " is not a 32-bit x86 image");
    }
    loaded->flash = loaded->image.Layout();
    loaded->flash.resize(RoundUp(loaded->flash.size(), PageSize), 0);
    if (loaded->image.imageBase % PageSize) {
        throw EmulationError(path + " is not linked at a 4 KiB aligned base");
    }
    scan(*loaded);
    if (keyed) {
        std::lock_guard<std::mutex> lock(mutex);
        if (cache.size() >= 16) {
            cache.erase(cache.begin());
        }
        cache.push_back({{path, size, time}, loaded});
    }
    return loaded;
}

} // namespace

EmulatedEngine::EmulatedEngine(std::string imagePath) : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.imagePath = std::move(imagePath);
    const auto loaded = LoadImage(s.imagePath, [&s](LoadedImage& l) {
        State scanner;
        scanner.image = l.image;
        scanner.flash = l.flash;
        scanner.ReadMergedData(pe::MapBeside(s.imagePath));
        scanner.ScanImage();
        l.modelSites = std::move(scanner.modelSites);
        l.blocksUsable = scanner.blocksUsable;
        l.notByBlocks = std::move(scanner.notByBlocks);
    });
    s.image = loaded->image;
    s.flash = loaded->flash; // the engine's own copy: the emulator maps it
    s.modelSites = loaded->modelSites;
    s.blocksUsable = loaded->blocksUsable;
    s.notByBlocks = loaded->notByBlocks;
}

std::vector<std::pair<uint32_t, std::string>> EmulatedEngine::Symbols() const {
    std::ifstream in(pe::MapBeside(s_->imagePath));
    std::string line;
    std::vector<std::pair<uint32_t, std::string>> out;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string where, symbol, address;
        if (ls >> where >> symbol >> address && where.find(':') != std::string::npos &&
            address.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
            address.size() <= 16) {
            const uint64_t a = std::stoull(address, nullptr, 16);
            if (a >= s_->image.imageBase && a - s_->image.imageBase < s_->image.sizeOfImage) {
                out.push_back({uint32_t(a - s_->image.imageBase), symbol});
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

EmulatedEngine::~EmulatedEngine() = default;

uint32_t EmulatedEngine::flashBase() const {
    return s_->image.imageBase;
}
uint32_t EmulatedEngine::shadowBase() const {
    return s_->shadowBase;
}
uint32_t EmulatedEngine::imageSize() const {
    return s_->image.sizeOfImage;
}
uint32_t EmulatedEngine::servicesPointer() const {
    return s_->servicesPage;
}

void EmulatedEngine::AttachEngine(Platform& platform, PeiCore& core) {
    State& s = *s_;
    s.engine = this;
    if (s.uc) {
        Emulator().close(s.uc);
        s.uc = nullptr;
        s.windows.clear();
        s.mappedRam.clear();
        s.RestorePauses();
        s.shadowBase = 0;
    }
    s.platform = &platform;
    s.core = &core;
    if (Emulator().open(UC_ARCH_X86, UC_MODE_32, &s.uc) != UC_ERR_OK) {
        throw EmulationError("cannot start the x86 emulator");
    }
    s.ChooseEngineMemory();
    s.BuildServicesTable();

    const RamRegion* hobs = platform.FindRam(core.hobListBase());
    if (hobs == nullptr) {
        throw EmulationError("the HOB list does not lie in RAM");
    }
    s.carStackTop = hobs->end() & ~15u;
    s.carStackLimit = core.hobListBase() + core.faults.hobSpaceBytes;
    if (s.carStackTop < s.carStackLimit + MinimumStackSize) {
        throw EmulationError("no room for the pre-memory stack above the HOB list");
    }
    s.MapAll();

    uc_hook h;
    s.blocks.clear();
    for (auto& slot : s.recent) {
        slot = {};
    }
    s.current = nullptr;
    s.byBlocks = s.blocksUsable && !s.followEveryInstruction;
    if (s.byBlocks) {
        Emulator().hook_add(s.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&State::BlockStart),
                            &s, 1, 0);
        s.HookModelSites(s.image.imageBase);
    } else {
        Emulator().hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&State::Code), &s, 1,
                            0);
    }
    Emulator().hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&State::PortIn), &s, 1, 0,
                        UC_X86_INS_IN);
    Emulator().hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&State::PortOut), &s, 1, 0,
                        UC_X86_INS_OUT);
    Emulator().hook_add(s.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&State::Interrupt), &s, 1,
                        0);
    Emulator().hook_add(s.uc, &h, UC_HOOK_MEM_WRITE_PROT,
                        reinterpret_cast<void*>(&State::WriteProtected), &s, 1, 0);
    if (platform.ramTraceRequested) {
        s.HookRam();
    }
}

GuestMemory& EmulatedEngine::Memory() {
    return *s_;
}

uint64_t EmulatedEngine::ServicesPointer() const {
    return s_->servicesPage;
}

EFI_STATUS EmulatedEngine::CallNotification(uint64_t function, uint64_t descriptor, uint64_t ppi,
                                            RunStats& run) {
    return EFI_STATUS(s_->Measured(uint32_t(function),
                                   {s_->servicesPage, uint32_t(descriptor), uint32_t(ppi)}, run));
}

EFI_STATUS EmulatedEngine::EnterModule(RunStats& run) {
    State& s = *s_;
    if (s.uc == nullptr) {
        throw EmulationError("the emulated engine is not attached");
    }
    if (s.platform->ramRegions().size() != s.mappedRam.size()) {
        throw EmulationError("RAM was added to the platform after the engine was attached");
    }
    if (s.core->shadowed && s.shadowBase == 0) {
        s.Shadow();
    }
    // The file handle a PI core passes points at the module's file in flash.
    return EFI_STATUS(
        s.Measured(s.codeBase() + s.image.entryPointRva, {s.image.imageBase, s.servicesPage}, run));
}

void EmulatedEngine::SetFollowEveryInstruction(bool every) {
    s_->followEveryInstruction = every;
}

bool EmulatedEngine::FollowsBlocks() const {
    return s_->blocksUsable && !s_->followEveryInstruction;
}

std::string EmulatedEngine::WhyEveryInstruction() const {
    return s_->notByBlocks;
}

void EmulatedEngine::SetQuietInstructionLimit(uint64_t instructions) {
    s_->quietLimit = instructions;
}

// Calls one function of the image directly, in the copy that is current, and returns EDX:EAX. Set
// calleePops for functions that remove their own arguments; with the wrong setting, Call rejects
// the final ESP whenever there are arguments.
uint64_t EmulatedEngine::CallImageFunction(uint32_t rva, const std::vector<uint32_t>& arguments,
                                           bool calleePops) {
    State& s = *s_;
    if (s.uc == nullptr) {
        throw EmulationError("the emulated engine is not attached");
    }
    // Refuses an address outside the executable sections here, before any guest code has run.
    const pe::Section* section = s.image.SectionAt(rva);
    if (section == nullptr || (section->characteristics & pe::SectionExecute) == 0) {
        throw EmulationError("RVA " + Hex(rva) + " does not lie in the image's code");
    }
    // Kept local, so direct calls do not appear in the list of runs.
    RunStats st{"call"};
    return s.Measured(s.codeBase() + rva, arguments, st, calleePops);
}

uint32_t EmulatedEngine::SymbolRva(const std::string& name) const {
    // The list is sorted, so a name that occurs more than once yields its lowest RVA. Zero means
    // that the name, or the whole map file, was not found.
    for (auto& [rva, symbol] : Symbols()) {
        if (symbol == name) {
            return rva;
        }
    }
    return 0;
}

} // namespace sim
