// The debug unit at 0:0:2: its configuration space, its register space at 0xD3600000 (entry
// table, mode registers, two free-running counters latched by a snapshot), the window
// controller at 0xD36A0000 and the buffer at 0xD3680000, all decoded through the first BAR.
//
//   [debug_unit]
//   present = true                 # default: true when the section is there
//   vendor_id = 0x7E57             # default: the build's SocVendorId
//   device_id = 0x0DD2             # default: the build's DebugUnitDeviceId
//   port_control = 0               # 0x1C00 at reset; bit 24 (unit held) is the hardware's
//   reg_e0 = 0                     # 0xE0 at reset; bit 24 (unit already running) likewise
//   counters = true                # bit 0 of 0x2004: the counters are there
//   counter_a_hz = 19200000        # rates of the counters in virtual time (0: stopped)
//   counter_b_hz = 1600000000
//   counter_a_start = 0
//   counter_b_start = 0
//   counters_latched = true        # false: 0x2008 to 0x2014 read the running counters
//   window0_status = 0             # 0xD36A0104 (bit 1: the buffer wrapped)
//   copy_length = 0x1001           # 0xD36A0118
//   reg_110 = 0                    # 0xD36A0110
//   buffer_size = 0x2000           # at least one page
//   buffer_pattern = "index"       # "index": byte i holds i mod 251; "fill": buffer_fill
//   buffer_fill = 0
//   buffer_bytes = [0x12, 0x34]    # the first bytes, over the pattern
//   [debug_unit.pci]               # further configuration registers (registers/bytes)
//   [debug_unit.registers]         # other registers of the unit at reset: "0x88" = 0x5
//   [debug_unit.window_registers]  # other window-controller registers: "0x100" = 0x321
//
// The named keys above win over the two register tables. 0x104, 0x110, 0x118, 0x2004 and
// bit 24 of 0xE0 and 0x1C00 are the hardware's and ignore writes; writing bit 2 of 0x2000
// latches both counters into 0x2008 to 0x2014 and the bit reads back as 0.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "BuildSettings.h"
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

namespace {
constexpr uint32_t Bar0Base = 0xD3600000;
constexpr uint32_t Bar0Size = 0x100000;
constexpr uint32_t RegisterSpaceSize = 0x4000;
constexpr uint32_t BufferOffset = 0x80000;
constexpr uint32_t WindowControllerOffset = 0xA0000;
constexpr uint32_t WindowControllerSize = 0x2000;
constexpr uint32_t HeldBit = 1u << 24;

// 32-bit registers with per-register read-only bits; narrower accesses reach their bytes.
class RegisterFile {
  public:
    uint32_t Get(uint32_t reg) const {
        auto it = values_.find(reg);
        return it == values_.end() ? 0 : it->second;
    }
    void Set(uint32_t reg, uint32_t v) { values_[reg] = v; }
    void SetReadOnly(uint32_t reg, uint32_t mask) { readOnly_[reg] = mask; }
    uint64_t Read(uint32_t offset, unsigned width) const {
        const unsigned shift = 8 * (offset & 3);
        const uint64_t mask = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
        return (Get(offset & ~3u) >> shift) & mask;
    }
    // Returns the register's new value.
    uint32_t Write(uint32_t offset, unsigned width, uint64_t value) {
        const uint32_t reg = offset & ~3u;
        const unsigned shift = 8 * (offset & 3);
        const uint32_t lanes =
            uint32_t((width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1) << shift);
        auto ro = readOnly_.find(reg);
        const uint32_t writable = lanes & ~(ro == readOnly_.end() ? 0u : ro->second);
        const uint32_t v = (Get(reg) & ~writable) | ((uint32_t(value) << shift) & writable);
        Set(reg, v);
        return v;
    }

  private:
    std::map<uint32_t, uint32_t> values_;
    std::map<uint32_t, uint32_t> readOnly_;
};

class DebugUnitFunction : public PciFunction {
  public:
    void ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        PciFunction::ConfigWrite(offset, width, value, note);
        if (offset <= 0x04 && offset + width > 0x04) {
            const uint16_t cmd = Get16(0x04);
            note = std::string("command: memory space ") + (cmd & 2 ? "on" : "off") +
                   ", bus master " + (cmd & 4 ? "on" : "off");
        }
    }
    // The register space, buffer and window controller answer only at the programmed BAR
    // with memory space enabled.
    bool Decodes() const { return (Get32(0x10) & ~0xFu) == Bar0Base && (Get16(0x04) & 2) != 0; }
};

struct DebugUnitState {
    Platform* platform = nullptr;
    DebugUnitFunction* pci = nullptr;
    RegisterFile regs;    // register space
    RegisterFile windows; // window controller
    std::vector<uint8_t> buffer;
    uint64_t counterHz[2] = {0, 0};
    uint64_t counterStart[2] = {0, 0};
    uint64_t snapshot[2] = {0, 0};
    bool countersLatched = true; // 0x2008 to 0x2014 hold the snapshot, not the running counts
    uint32_t snapshots = 0;

    uint64_t CounterNow(int which) const {
        const unsigned __int128 ticks =
            (unsigned __int128)platform->timeNs * counterHz[which] / 1000000000u;
        return counterStart[which] + uint64_t(ticks);
    }
};

std::string RegName(const char* space, uint32_t offset) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s 0x%X", space, offset);
    return buf;
}

class RegisterSpace : public MmioDevice {
  public:
    explicit RegisterSpace(DebugUnitState& s) : s_(s) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) override {
        if (!s_.pci->Decodes()) {
            note = "not decoded: BAR or memory space not set";
            MarkUnclaimed();
            return ~0ull;
        }
        AccessInProgress().registerName = RegName("unit", offset);
        const uint32_t reg = offset & ~3u;
        if (reg >= 0x2008 && reg <= 0x2014) {
            // Unlatched, each half is read from the running counter, so high and low may
            // come from either side of a carry.
            const int which = reg >= 0x2010 ? 1 : 0;
            const uint64_t c = s_.countersLatched ? s_.snapshot[which] : s_.CounterNow(which);
            const uint32_t half = uint32_t((reg & 4) ? c >> 32 : c);
            note = reg >= 0x2010 ? "counter B" : "counter A";
            note += (reg & 4) ? " high" : " low";
            return half >> (8 * (offset & 3));
        }
        return s_.regs.Read(offset, width);
    }
    void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        if (!s_.pci->Decodes()) {
            note = "not decoded: BAR or memory space not set";
            MarkUnclaimed();
            return;
        }
        AccessInProgress().registerName = RegName("unit", offset);
        const uint32_t v = s_.regs.Write(offset, width, value);
        if ((offset & ~3u) == 0x2000 && (v & 0x4) != 0) {
            // The snapshot bit latches both counters and clears itself.
            s_.snapshot[0] = s_.CounterNow(0);
            s_.snapshot[1] = s_.CounterNow(1);
            ++s_.snapshots;
            s_.regs.Set(0x2000, v & ~0x4u);
            note = "snapshot: A " + Hex(s_.snapshot[0]) + ", B " + Hex(s_.snapshot[1]);
        }
    }

  private:
    DebugUnitState& s_;
};

class WindowController : public MmioDevice {
  public:
    explicit WindowController(DebugUnitState& s) : s_(s) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) override {
        if (!s_.pci->Decodes()) {
            note = "not decoded: BAR or memory space not set";
            MarkUnclaimed();
            return ~0ull;
        }
        AccessInProgress().registerName = RegName("window controller", offset);
        return s_.windows.Read(offset, width);
    }
    void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        if (!s_.pci->Decodes()) {
            note = "not decoded: BAR or memory space not set";
            MarkUnclaimed();
            return;
        }
        AccessInProgress().registerName = RegName("window controller", offset);
        s_.windows.Write(offset, width, value);
    }

  private:
    DebugUnitState& s_;
};

class BufferWindow : public MmioDevice {
  public:
    explicit BufferWindow(DebugUnitState& s) : s_(s) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) override {
        if (!s_.pci->Decodes()) {
            note = "not decoded: BAR or memory space not set";
            MarkUnclaimed();
            return ~0ull;
        }
        if (offset >= s_.buffer.size()) {
            return 0;
        }
        return ReadLe(&s_.buffer[offset],
                      unsigned(std::min<size_t>(width, s_.buffer.size() - offset)));
    }
    void MmioWrite(uint32_t, unsigned, uint64_t, std::string& note) override {
        if (!s_.pci->Decodes()) {
            note = "not decoded: BAR or memory space not set";
            MarkUnclaimed();
            return;
        }
        note = "ignored: the buffer is filled by the unit";
    }

  private:
    DebugUnitState& s_;
};

// Reset values of a register file from a table of "offset" = value.
void ApplyResetValues(RegisterFile& file, const ConfigSection& table, uint32_t size) {
    std::set<uint64_t> seen; // "0x88" and "136" are one register
    for (const std::string& key : table.Keys()) {
        const uint64_t offset = ParseKeyNumber(key).value_or(UINT64_MAX);
        if (offset >= size || offset % 4 != 0) {
            table.Fail(key, "a register offset (a multiple of 4 below " + Hex(size) +
                                ") written as a quoted number");
        }
        if (!seen.insert(offset).second) {
            table.Fail(key, "each offset once");
        }
        file.Set(uint32_t(offset), uint32_t(table.Uint(key, 0, 0xFFFFFFFF)));
    }
}

void FillBuffer(DebugUnitState& s, const ConfigSection& c) {
    const uint32_t size =
        uint32_t(c.Uint("buffer_size", 0x2000, Bar0Size - BufferOffset - WindowControllerSize));
    if (size < 0x1000) {
        c.Fail("buffer_size", "at least 0x1000 (one page)");
    }
    const std::string pattern = c.Choice("buffer_pattern", "index", {"index", "fill"});
    const uint8_t fill = uint8_t(c.Uint("buffer_fill", 0, 0xFF));
    s.buffer.assign(size, fill);
    if (pattern == "index") {
        for (uint32_t i = 0; i < size; ++i) {
            s.buffer[i] = uint8_t(i % 251);
        }
    }
    const std::vector<uint64_t> bytes = c.UintArray("buffer_bytes", 0xFF);
    if (bytes.size() > size) {
        c.Fail("buffer_bytes", "no more bytes than buffer_size");
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        s.buffer[i] = uint8_t(bytes[i]);
    }
}

void Report(Board& board, DebugUnitState& s, std::vector<ReportSection>& out) {
    ReportSection r{"debug_unit", "Debug unit", ReportValue::Record()};
    auto reg = [&](const char* key, uint64_t v) { r.data.Add(key, ReportValue::Hex(v)); };
    reg("command", s.pci->Get16(0x04));
    reg("bar0", s.pci->Get32(0x10));
    reg("clock_ratio_0xCC", s.regs.Get(0xCC));
    r.data.Add("counter_snapshots", ReportValue::Dec(s.snapshots));
    reg("reg_0xE0", s.regs.Get(0xE0));
    reg("reg_0x1C00", s.regs.Get(0x1C00));
    reg("entry_0x08", s.regs.Get(0x08));
    reg("extra_entry_0x88", s.regs.Get(0x88));
    reg("saved_page_0xE4", uint64_t(s.regs.Get(0xE4)) << 12);
    reg("window0_control", s.windows.Get(0x100));
    reg("window0_base", uint64_t(s.windows.Get(0x108)) << 12);
    reg("window0_bytes", uint64_t(s.windows.Get(0x10C)) << 12);
    reg("window1_control", s.windows.Get(0x200));
    reg("window1_base", uint64_t(s.windows.Get(0x208)) << 12);
    reg("window1_bytes", uint64_t(s.windows.Get(0x20C)) << 12);
    // The memory type the processor now gives each window, from the bases in DebugUnitHob.
    const RecordLayout& unitHob = records::DebugUnitHob;
    const uint16_t sizesEnd = uint16_t(unitHob.Field("Window1SizeMiB").End());
    if (const uint32_t hob = FindGuidHob(board, guids::DebugUnitHob, sizesEnd)) {
        const RecordView h(unitHob, s.platform->RamPointer(hob, sizesEnd), sizesEnd);
        for (unsigned w = 0; w < 2; ++w) {
            const std::string window = "Window" + std::to_string(w);
            const uint32_t base = uint32_t(h.Get(window + "Base"));
            const uint32_t mib = uint32_t(h.Get(window + "SizeMiB"));
            if (base == 0 || mib == 0) {
                continue;
            }
            const uint64_t end = base + (uint64_t(mib) << 20);
            std::string types;
            for (const MemoryRangeType& m : s.platform->cpu.mtrr.MemoryMap()) {
                if (m.base < end && m.end > base) {
                    types += (types.empty() ? "" : "+") + MemoryTypeName(m.type);
                }
            }
            r.data.Add("window" + std::to_string(w) + "_memory_type", ReportValue::Text(types));
        }
    }
    // How much of each saved copy matches the buffer, from the start.
    const RecordLayout& memoryHob = records::DebugUnitMemoryHob;
    const uint16_t copiesEnd = uint16_t(memoryHob.Field("Copy1Address").End());
    if (const uint32_t hob = FindGuidHob(board, guids::DebugUnitMemoryHob, copiesEnd)) {
        const RecordView rec(memoryHob, s.platform->RamPointer(hob, copiesEnd), copiesEnd);
        for (unsigned copy = 0; copy < 2; ++copy) {
            const uint64_t page = rec.Get("Copy" + std::to_string(copy) + "Address");
            const uint8_t* bytes = page ? s.platform->RamPointer(page, 0x1000) : nullptr;
            if (bytes == nullptr) {
                continue;
            }
            uint64_t same = 0;
            while (same < 0x1000 && bytes[same] == s.buffer[same]) {
                ++same;
            }
            r.data.Add("copy" + std::to_string(copy) + "_matching_bytes", ReportValue::Dec(same));
        }
    }
    out.push_back(std::move(r));
}
} // namespace

void AddDebugUnit(Board& board, const ConfigSection& root) {
    const ConfigSection c = root.Section("debug_unit");
    if (!c.Bool("present", root.Has("debug_unit"))) {
        return;
    }
    Platform& p = *board.platform;
    auto* s = p.AddDevice(std::make_unique<DebugUnitState>());
    s->platform = &p;
    s->pci = p.AddDevice(std::make_unique<DebugUnitFunction>());
    s->pci->Set16(0x00, uint16_t(c.Uint("vendor_id", SocVendorId, 0xFFFF)));
    s->pci->Set16(0x02, uint16_t(c.Uint("device_id", DebugUnitDeviceId, 0xFFFF)));
    for (unsigned i = 0; i < 4; ++i) {
        s->pci->writeMask[i] = 0;
    }
    ApplyPciRegisters(*s->pci, c.Section("pci"));
    p.MapPci("debug-unit", 0, 0, 2, s->pci);

    // Reset values: the defaults, then the tables, then the named keys.
    s->windows.Set(0x118, 0x1001);
    ApplyResetValues(s->regs, c.Section("registers"), RegisterSpaceSize);
    ApplyResetValues(s->windows, c.Section("window_registers"), WindowControllerSize);
    auto named = [&c](RegisterFile& file, uint32_t reg, const char* key, uint32_t readOnly) {
        file.Set(reg, uint32_t(c.Uint(key, file.Get(reg), 0xFFFFFFFF)));
        file.SetReadOnly(reg, readOnly);
    };
    named(s->regs, 0x1C00, "port_control", HeldBit);
    named(s->regs, 0xE0, "reg_e0", HeldBit);
    named(s->windows, 0x104, "window0_status", 0xFFFFFFFF);
    named(s->windows, 0x110, "reg_110", 0xFFFFFFFF);
    named(s->windows, 0x118, "copy_length", 0xFFFFFFFF);
    s->regs.Set(0x2004, c.Bool("counters", true) ? 1 : 0);
    s->regs.SetReadOnly(0x2004, 0xFFFFFFFF);
    s->counterHz[0] = c.Uint("counter_a_hz", 19200000, 100000000000ull);
    s->counterHz[1] = c.Uint("counter_b_hz", 1600000000, 100000000000ull);
    s->counterStart[0] = c.Uint("counter_a_start", 0);
    s->counterStart[1] = c.Uint("counter_b_start", 0);
    s->countersLatched = c.Bool("counters_latched", true);
    FillBuffer(*s, c);

    p.MapMmio("debug-unit registers", Bar0Base, RegisterSpaceSize,
              p.AddDevice(std::make_unique<RegisterSpace>(*s)));
    p.MapMmio("debug-unit buffer", Bar0Base + BufferOffset, uint32_t(s->buffer.size()),
              p.AddDevice(std::make_unique<BufferWindow>(*s)));
    p.MapDeviceBuffer(Bar0Base + BufferOffset, s->buffer.data(), uint32_t(s->buffer.size()));
    p.MapMmio("debug-unit window controller", Bar0Base + WindowControllerOffset,
              WindowControllerSize, p.AddDevice(std::make_unique<WindowController>(*s)));

    board.reporters.push_back(
        [s](Board& b, std::vector<ReportSection>& out) { Report(b, *s, out); });
}

} // namespace sim
