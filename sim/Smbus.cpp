// The SMBus host controller at 0:31:1: its I/O base register, command register and host
// configuration byte, and its block of 32 I/O ports, which answers only where the base
// register puts it and while I/O space is enabled.
//
//   [smbus]
//   present = true             # default: true when the section is there
//   vendor_id = 0x7E57         # default: the build's SocVendorId
//   device_id = 0x0D31
//   base_register = 0x00000001 # 0x20 at reset; bits 15:5 are the writable base
//   command = 0x0000           # 0x04 at reset; bit 0 enables the I/O block
//   host_config = 0x00         # 0x40 at reset
//   host_status = 0x42         # first port of the I/O block; bits written 1 are cleared
//   [smbus.pci]                # further configuration registers (registers/bytes)
//
// The model claims the ports 0xEFA0 to 0xEFBF, the base the module gives the controller; an
// access there while the base register says otherwise is not decoded.
#include <cstdio>

#include "BuildSettings.h"
#include "sim/Devices.h"

namespace sim {

namespace {
constexpr uint16_t ExpectedBase = 0xEFA0;
constexpr uint16_t BlockPorts = 32;
constexpr uint32_t BaseRegister = 0x20, CommandRegister = 0x04, HostConfigRegister = 0x40;

class SmbusFunction : public PciFunction {
  public:
    void ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        PciFunction::ConfigWrite(offset, width, value, note);
        if (offset <= BaseRegister && offset + width > BaseRegister) {
            note = "I/O base " + Hex(IoBase(), 4);
        } else if (offset <= HostConfigRegister && offset + width > HostConfigRegister) {
            note = "host configuration " + Hex(Get8(HostConfigRegister), 2);
        } else if (offset <= CommandRegister && offset + width > CommandRegister) {
            note = std::string("command: I/O space ") + (IoEnabled() ? "on" : "off");
        }
    }
    uint16_t IoBase() const { return uint16_t(Get32(BaseRegister) & 0xFFE0); }
    bool IoEnabled() const { return (Get16(CommandRegister) & 1) != 0; }
};

class SmbusIo : public IoDevice {
  public:
    explicit SmbusIo(SmbusFunction& f) : f_(f) {}
    bool Decodes(std::string& note) const {
        if (f_.IoBase() != ExpectedBase || !f_.IoEnabled()) {
            note = "not decoded: the controller's I/O base is " + Hex(f_.IoBase(), 4) +
                   (f_.IoEnabled() ? "" : ", I/O space off");
            return false;
        }
        return true;
    }
    uint64_t IoRead(uint16_t port, unsigned, std::string& note) override {
        if (!Decodes(note)) {
            MarkUnclaimed();
            return ~0ull;
        }
        note = "SMBus port " + Hex(port, 4);
        return port == ExpectedBase ? hostStatus : 0;
    }
    void IoWrite(uint16_t port, unsigned, uint64_t value, std::string& note) override {
        if (!Decodes(note)) {
            MarkUnclaimed();
            return;
        }
        if (port != ExpectedBase) {
            note = "SMBus port " + Hex(port, 4);
            return;
        }
        const uint8_t before = hostStatus;
        hostStatus = uint8_t(hostStatus & ~value);
        AccessInProgress().registerName = "host status";
        note = Hex(before, 2) + " -> " + Hex(hostStatus, 2) + " (bits written 1 are cleared)";
        ++statusWrites;
    }
    uint8_t hostStatus = 0;
    uint64_t statusWrites = 0;

  private:
    SmbusFunction& f_;
};

void Report(const SmbusFunction& f, const SmbusIo& io, std::vector<ReportSection>& out) {
    ReportSection r{"smbus", "SMBus host controller (0:31:1)", ReportValue::Record()};
    r.data.Add("base_register", ReportValue::Hex(f.Get32(BaseRegister), 8));
    r.data.Add("io_base", ReportValue::Hex(f.IoBase(), 4));
    r.data.Add("io_enabled", ReportValue::Flag(f.IoEnabled()));
    r.data.Add("host_config", ReportValue::Hex(f.Get8(HostConfigRegister), 2));
    // The host status register at the expected I/O base, and the writes that reached it.
    r.data.Add("host_status", ReportValue::Hex(io.hostStatus, 2));
    r.data.Add("status_writes", ReportValue::Dec(io.statusWrites));
    out.push_back(std::move(r));
}
} // namespace

void AddSmbus(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("smbus");
    if (!s.Bool("present", root.Has("smbus"))) {
        return;
    }
    Platform& p = *board.platform;
    auto* f = p.AddDevice(std::make_unique<SmbusFunction>());
    ApplyPciRegisters(*f, s.Section("pci"));
    f->Set16(0x00, uint16_t(s.Uint("vendor_id", SocVendorId, 0xFFFF)));
    f->Set16(0x02, uint16_t(s.Uint("device_id", 0x0D31, 0xFFFF)));
    f->Set32(BaseRegister, uint32_t(s.Uint("base_register", 0x00000001, 0xFFFFFFFF)));
    f->Set16(CommandRegister, uint16_t(s.Uint("command", 0, 0xFFFF)));
    f->Set8(HostConfigRegister, uint8_t(s.Uint("host_config", 0, 0xFF)));
    for (uint32_t o = 0; o < 4; ++o) {
        f->writeMask[o] = 0; // ids
    }
    // Only the base field (bits 15:5) of the base register takes writes.
    f->writeMask[BaseRegister] = 0xE0;
    f->writeMask[BaseRegister + 1] = 0xFF;
    f->writeMask[BaseRegister + 2] = 0;
    f->writeMask[BaseRegister + 3] = 0;
    p.MapPci("smbus", 0, 31, 1, f);

    auto* io = p.AddDevice(std::make_unique<SmbusIo>(*f));
    io->hostStatus = uint8_t(s.Uint("host_status", 0x42, 0xFF));
    p.MapIo("smbus-io", ExpectedBase, BlockPorts, io);
    board.reporters.push_back(
        [f, io](Board&, std::vector<ReportSection>& out) { Report(*f, *io, out); });
}

} // namespace sim
