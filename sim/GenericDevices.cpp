// Plain register files described entirely by the platform file: PCI functions whose
// configuration registers have no side effects, and blocks of memory-mapped registers.
//
//   [[pci.function]]
//   bdf = "0:31:0"              # bus:device:function
//   name = "lpc-bridge"
//   registers = { "0x00" = 0x12348086, "0x84" = 0 }   # 32-bit values at dword offsets
//   bytes = { "0xDC" = 0x20 }                          # single bytes
//   read_only = ["0x00"]                               # dword offsets that ignore writes
//
//   [[mmio.block]]
//   name = "fixed-registers"
//   base = 0xFED17000
//   size = 0x100
//   registers = { "0x80" = 0 }
#include <algorithm>
#include <cstdio>
#include <set>

#include "BuildSettings.h"
#include "sim/Devices.h"
#include "sim/Records.h"

namespace sim {

namespace {
// Turns a quoted key such as "0x84" into a number. The limit is exclusive: with 0x1000, "0xFFF"
// passes and "0x1000" is refused. The dereference at the end relies on Fail not returning.
uint32_t ParseOffset(const ConfigSection& s, const std::string& key, uint32_t limit) {
    const std::optional<uint64_t> v = ParseKeyNumber(key);
    if (!v || *v >= limit) {
        s.Fail(key, "a register offset below " + Hex(limit) + " written as a quoted number");
    }
    return uint32_t(*v);
}

// Little-endian byte storage that starts as zeros. The unnamed string of the bus interface is left
// untouched, so a block adds no text to an access.
class RegisterBlock : public MmioDevice {
  public:
    explicit RegisterBlock(uint32_t size) : bytes_(size, 0) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string&) override {
        // An access that begins past the end reads 0; one that straddles the end is cut to the
        // bytes inside.
        return offset < bytes_.size() ? ReadLe(&bytes_[offset], Within(offset, width)) : 0;
    }
    void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string&) override {
        Set(offset, width, value);
    }
    // Bus writes and the values from the platform file both come through here, so both follow the
    // same cut at the end of the block.
    void Set(uint32_t offset, unsigned width, uint64_t value) {
        if (offset < bytes_.size()) {
            WriteLe(&bytes_[offset], Within(offset, width), value);
        }
    }

  private:
    // The bytes of an access at offset that lie inside the block.
    unsigned Within(uint32_t offset, unsigned width) const {
        // Callers must have checked offset < size, or the unsigned subtraction would wrap and let
        // the full width through. In a block of 0x100 bytes, a 4-byte access at 0xFE gets 2.
        return unsigned(std::min<size_t>(width, bytes_.size() - offset));
    }
    std::vector<uint8_t> bytes_;
};
} // namespace

bool ParseBdf(const std::string& text, unsigned& bus, unsigned& device, unsigned& function) {
    char tail = 0;
    // The trailing %c catches leftovers: "0:31:0" converts three items and passes, "0:31:0x"
    // converts four and fails. The outputs may have been written even when the result is false.
    return std::sscanf(text.c_str(), "%u:%u:%u%c", &bus, &device, &function, &tail) == 3 &&
           bus < 256 && device < 32 && function < 8;
}

// Dwords go in before single bytes, so a byte can adjust part of a dword given in the same
// section.
void ApplyPciRegisters(PciFunction& f, const ConfigSection& s) {
    // The same offset written twice ("0x50" and "80") is refused rather than one value lost.
    std::set<uint32_t> seen;
    const ConfigSection regs = s.Section("registers");
    for (auto& key : regs.Keys()) {
        const uint32_t offset = ParseOffset(regs, key, 0x1000);
        if (offset % 4 != 0) {
            regs.Fail(key, "a dword offset (a multiple of 4; single bytes go in 'bytes')");
        }
        if (!seen.insert(offset).second) {
            regs.Fail(key, "each offset once");
        }
        f.Set32(offset, uint32_t(regs.Uint(key, 0, 0xFFFFFFFF)));
    }
    // Duplicates are looked for within each table only. A byte at 0x50 may follow a dword at 0x50
    // and replaces that part of it.
    seen.clear();
    const ConfigSection bytes = s.Section("bytes");
    for (auto& key : bytes.Keys()) {
        const uint32_t offset = ParseOffset(bytes, key, 0x1000);
        if (!seen.insert(offset).second) {
            bytes.Fail(key, "each offset once");
        }
        f.Set8(offset, uint8_t(bytes.Uint(key, 0, 0xFF)));
    }
}

namespace {
// Checks each [[changing_register]] section and adds it to the platform's list. A register is
// placed by exactly one of three address forms, and all of them end up as one address plus the io
// flag.
void AddChangingRegisters(Board& board, const ConfigSection& root) {
    Platform& p = *board.platform;
    for (auto& s : root.Sections("changing_register")) {
        ChangingRegister r;
        r.width = unsigned(s.Uint("width", 4, 4));
        // Uint already caps the value at 4, which leaves 0 and 3 to be refused here.
        if (r.width != 1 && r.width != 2 && r.width != 4) {
            s.Fail("width", "1, 2 or 4 (bytes)");
        }
        const int forms = int(s.Has("address")) + int(s.Has("io_port")) + int(s.Has("bdf"));
        if (forms != 1) {
            s.Fail("address", "exactly one of address (memory-mapped), io_port, or bdf with offset "
                              "(configuration space)");
        }
        // The key that later placement errors are reported against; it follows the address form in
        // use.
        const char* where = "address";
        if (s.Has("bdf")) {
            unsigned b, d, fn;
            if (!ParseBdf(s.String("bdf", ""), b, d, fn)) {
                s.Fail("bdf", "\"bus:device:function\" such as \"0:31:0\"");
            }
            where = "offset";
            const uint32_t offset = uint32_t(s.Uint("offset", 0, 0xFFF));
            // Configuration space is addressed through its memory-mapped window: 1 MiB per bus, 32
            // KiB per device, 4 KiB per function. For "0:31:0" with offset 0x84 this gives
            // PcieEcamBase + 0xF8000 + 0x84.
            r.address = uint32_t(PcieEcamBase + (b << 20) + (d << 15) + (fn << 12) + offset);
        } else if (s.Has("io_port")) {
            where = "io_port";
            r.io = true;
            // The limit keeps the last byte in range: a 4-byte register can start at port 0xFFFC
            // at most.
            r.address = uint32_t(s.Uint("io_port", 0, 0x10000 - r.width));
        } else {
            r.address = uint32_t(s.Uint("address", 0, 0x100000000ull - r.width));
        }
        // I/O ports are exempt because they are a separate space, where a number equal to a RAM
        // address means nothing.
        if (!r.io && p.FindRam(r.address, r.width) != nullptr) {
            s.Fail(where, "a device register, not RAM (an emulator reads RAM directly)");
        }
        if (r.address % r.width != 0) {
            s.Fail(where, "a register aligned to its width (" + std::to_string(r.width) + ")");
        }
        // The largest value the width holds: 0xFF for 1 byte, 0xFFFFFFFF for 4. The 64-bit
        // constant is needed because the shift reaches 32.
        const uint64_t max = (1ull << (8 * r.width)) - 1;
        r.reads = s.UintArray("reads", max);
        r.thenDevice = s.Choice("then", "hold", {"hold", "device"}) == "device";
        // from_ns and from_ns_value are only accepted as a pair; either one alone is an error.
        if (auto t = s.OptionalUint("from_ns")) {
            r.fromNs = *t;
            if (!s.Has("from_ns_value")) {
                s.Fail("from_ns_value", "the value reads give from from_ns on");
            }
            r.fromNsValue = s.Uint("from_ns_value", 0, max);
        } else if (s.Has("from_ns_value")) {
            s.Fail("from_ns", "from_ns with from_ns_value");
        }
        if (auto v = s.OptionalUint("after_memory", max)) {
            r.afterMemory = *v;
        }
        if (r.reads.empty() && !r.fromNs && !r.afterMemory) {
            s.Fail("reads", "reads, from_ns or after_memory (what changes)");
        }
        // Half-open ranges within the same space: 4 bytes at 0x100 collide with 2 bytes at 0x102
        // but not at 0x104. The sums are 64-bit so that a register ending at 4 GiB does not wrap
        // to 0.
        for (auto& other : p.changingRegisters) {
            if (other.io == r.io && r.address < uint64_t(other.address) + other.width &&
                other.address < uint64_t(r.address) + r.width) {
                s.Fail(where, "a register no other changing_register covers");
            }
        }
        p.changingRegisters.push_back(r);
    }
    // One hook serves all the registers, so it is added after the loop, and only when there are
    // any.
    if (!p.changingRegisters.empty()) {
        board.beforeMemoryInstalled.push_back([](Board& b) { b.platform->memoryInstalled = true; });
    }
}
} // namespace

// Whatever is already mapped keeps its place, since a function or range that overlaps it is
// refused. Each entry is mapped before the next is checked, so two entries of the same list cannot
// overlap either.
void AddGenericDevices(Board& board, const ConfigSection& root) {
    Platform& p = *board.platform;
    AddChangingRegisters(board, root);
    for (auto& s : root.Section("pci").Sections("function")) {
        unsigned b, d, fn;
        const std::string bdf = s.String("bdf", "");
        if (!ParseBdf(bdf, b, d, fn)) {
            s.Fail("bdf", "\"bus:device:function\" such as \"0:31:0\"");
        }
        if (p.FindPci(b, d, fn) != nullptr) {
            s.Fail("bdf", "a function that no other model of the platform claims");
        }
        auto* f = p.AddDevice(std::make_unique<PciFunction>());
        ApplyPciRegisters(*f, s);
        // The mask is kept per byte, so 0x84 clears 0x84 to 0x87. The maximum of 0xFFC keeps the
        // fourth byte inside the 4 KiB space.
        for (uint64_t off : s.UintArray("read_only_dwords", 0xFFC)) {
            if (off % 4 != 0) {
                s.Fail("read_only_dwords", "dword offsets (multiples of 4) below 0x1000");
            }
            for (unsigned i = 0; i < 4; ++i) {
                f->writeMask[off + i] = 0;
            }
        }
        p.MapPci(s.String("name", "pci " + bdf), b, d, fn, f);
    }
    for (auto& s : root.Section("mmio").Sections("block")) {
        if (!s.Has("base")) {
            s.Fail("base", "the block's base address");
        }
        const uint32_t base = uint32_t(s.Uint("base", 0, 0xFFFFFFFF));
        const uint32_t size = uint32_t(s.Uint("size", 0x1000, 0x1000000));
        // Added in 64 bits, so a block may end exactly at 4 GiB: base 0xFFFFF000 with size 0x1000
        // passes, while a 32-bit sum would wrap to 0.
        if (size == 0 || uint64_t(base) + size > 0x100000000ull) {
            s.Fail("size", "a size from 1 to 0x1000000 that keeps the block below 4 GiB");
        }
        // A block over another claim would never answer (the first claim wins).
        const std::string other = p.ClaimIn(base, size);
        if (!other.empty()) {
            s.Fail("base", "a range no other part of the platform claims (" + other + " is there)");
        }
        auto* blk = p.AddDevice(std::make_unique<RegisterBlock>(size));
        const ConfigSection regs = s.Section("registers");
        std::set<uint32_t> seen;
        for (auto& key : regs.Keys()) {
            // ParseOffset only checks where the register starts; the next test checks its end.
            // With size 0x100, 0xFC passes both, while 0xFE passes the first and fails the second.
            // Offsets need not be multiples of 4 here.
            const uint32_t offset = ParseOffset(regs, key, size);
            if (uint64_t(offset) + 4 > size) {
                regs.Fail(key,
                          "a 32-bit register that ends inside the block (size " + Hex(size) + ")");
            }
            if (!seen.insert(offset).second) {
                regs.Fail(key, "each offset once");
            }
            blk->Set(offset, 4, regs.Uint(key, 0, 0xFFFFFFFF));
        }
        p.MapMmio(s.String("name", "registers at " + Hex(base, 8)), base, size, blk);
    }
}

} // namespace sim
