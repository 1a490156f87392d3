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

#include "sim/Devices.h"
#include "sim/Records.h"

namespace sim {

namespace {
uint32_t ParseOffset(const ConfigSection& s, const std::string& key, uint32_t limit) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(key.c_str(), &end, 0);
    if (key.empty() || *end != '\0' || v >= limit) {
        s.Fail(key, "a register offset below " + Hex(limit) + " written as a quoted number");
    }
    return uint32_t(v);
}

class RegisterBlock : public MmioDevice {
  public:
    explicit RegisterBlock(uint32_t size) : bytes_(size, 0) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string&) override {
        return offset < bytes_.size() ? ReadLe(&bytes_[offset], Within(offset, width)) : 0;
    }
    void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string&) override {
        Set(offset, width, value);
    }
    void Set(uint32_t offset, unsigned width, uint64_t value) {
        if (offset < bytes_.size()) {
            WriteLe(&bytes_[offset], Within(offset, width), value);
        }
    }

  private:
    // The bytes of an access at offset that lie inside the block.
    unsigned Within(uint32_t offset, unsigned width) const {
        return unsigned(std::min<size_t>(width, bytes_.size() - offset));
    }
    std::vector<uint8_t> bytes_;
};
} // namespace

bool ParseBdf(const std::string& text, unsigned& bus, unsigned& device, unsigned& function) {
    char tail = 0;
    return std::sscanf(text.c_str(), "%u:%u:%u%c", &bus, &device, &function, &tail) == 3 &&
           bus < 256 && device < 32 && function < 8;
}

void ApplyPciRegisters(PciFunction& f, const ConfigSection& s) {
    const ConfigSection regs = s.Section("registers");
    for (auto& key : regs.Keys()) {
        f.Set32(ParseOffset(regs, key, 0x1000) & ~3u, uint32_t(regs.Uint(key, 0, 0xFFFFFFFF)));
    }
    const ConfigSection bytes = s.Section("bytes");
    for (auto& key : bytes.Keys()) {
        f.Set8(ParseOffset(bytes, key, 0x1000), uint8_t(bytes.Uint(key, 0, 0xFF)));
    }
}

void AddGenericDevices(Board& board, const ConfigSection& root) {
    Platform& p = *board.platform;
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
        for (uint64_t off : s.UintArray("read_only_dwords", 0xFFC)) {
            for (unsigned i = 0; i < 4; ++i) {
                f->writeMask[(off & ~3u) + i] = 0;
            }
        }
        p.MapPci(s.String("name", "pci " + bdf), b, d, fn, f);
    }
    for (auto& s : root.Section("mmio").Sections("block")) {
        const uint32_t base = uint32_t(s.Uint("base", 0, 0xFFFFFFFF));
        const uint32_t size = uint32_t(s.Uint("size", 0x1000, 0x1000000));
        auto* blk = p.AddDevice(std::make_unique<RegisterBlock>(size));
        const ConfigSection regs = s.Section("registers");
        for (auto& key : regs.Keys()) {
            blk->Set(ParseOffset(regs, key, size), 4, regs.Uint(key, 0, 0xFFFFFFFF));
        }
        p.MapMmio(s.String("name", "registers at " + Hex(base, 8)), base, size, blk);
    }
}

} // namespace sim
