// The PCI Express root ports: cluster 0 at device 0x14 (ports 0 and 1, sideband port 0xB3)
// and cluster 1 at device 0x13 (ports 2 to 5, sideband port 0xB4). Each port that is there is
// a PCI function at the function number the platform gives it; the clusters' status
// registers at 0xFE043034 and 0xFE043038 have one bit per port that is there, and the
// function maps at offset 0 of the sideband ports say at which function each port sits.
//
//   [root_ports]
//   present = true                  # default: true when the section is there
//   ports = [0, 1, 2, 3, 4, 5]      # the ports that are there
//   functions = [0, 1, 0, 1, 2, 3]  # each port's function (default: its nominal function)
//   status_0x34 = 0x00C00000        # default: bits 22 and 23 for ports 0 and 1 when there
//   status_0x38 = 0x00000078        # default: bits 3 to 6 for ports 2 to 5 when there
//   function_map_0xb3 = 0x10        # default: from `functions` (4 bits per port)
//   function_map_0xb4 = 0x3210
//   config_code_0xb3 = 1            # bits 15:14 of configuration register 0xFC of the
//   config_code_0xb4 = 2            # cluster's function 0, read by sideband message; when
//                                   # absent the fabric keeps what it holds
//   reg_338 = 0x04000000            # 0x338 and 0xF4 of every port at reset
//   reg_f4 = 0x00000004
//   device_id = 0x0D40              # port i has device id device_id + i
//
//   [[root_ports.port]]             # any configuration register of one port at reset
//   index = 2
//   registers = { "0x338" = 0x04000001 }
//   bytes = { "0xF4" = 0x05 }
#include <set>

#include "BuildSettings.h"

#include "sim/Devices.h"
#include "sim/SidebandFabric.h"

namespace sim {

namespace {
constexpr unsigned PortCount = 6;
constexpr uint32_t StatusBase = 0xFE043034;

struct Cluster {
    unsigned device;
    uint8_t sidebandPort;
    unsigned firstPort, ports;
    unsigned firstStatusBit;
};
const Cluster Clusters[2] = {{0x14, 0xB3, 0, 2, 22}, {0x13, 0xB4, 2, 4, 3}};

const Cluster& ClusterOf(unsigned port) {
    return Clusters[port < 2 ? 0 : 1];
}

class StatusRegisters : public MmioDevice {
  public:
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) override {
        const unsigned which = offset < 4 ? 0 : 1;
        note = "root-port cluster " + std::to_string(which) + " status";
        (void)width;
        return uint64_t(value[which]) >> (8 * (offset & 3));
    }
    void MmioWrite(uint32_t, unsigned, uint64_t, std::string& note) override {
        note = "ignored: the status registers are read-only";
    }
    uint32_t value[2] = {0, 0};
};

struct RootPortsState {
    bool present[PortCount] = {};
    unsigned function[PortCount] = {};
    PciFunction* pci[PortCount] = {};
    uint32_t reset338 = 0, resetF4 = 0;
    StatusRegisters* status = nullptr;
};

void Report(const RootPortsState& s, std::vector<ReportSection>& out) {
    ReportSection r{"root_ports", "PCI Express root ports", ReportValue::Record()};
    ReportValue& ports = r.data.Add("ports", ReportValue::List());
    for (unsigned i = 0; i < PortCount; ++i) {
        const Cluster& c = ClusterOf(i);
        ReportValue& port = ports.Push(ReportValue::Record());
        port.Add("port", ReportValue::Dec(i));
        port.Add("present", ReportValue::Flag(s.present[i]));
        if (s.present[i]) {
            port.Add("device", ReportValue::Dec(c.device));
            port.Add("function", ReportValue::Dec(s.function[i]));
            port.Add("reg_338", ReportValue::Hex(s.pci[i]->Get32(0x338), 8));
            port.Add("reg_f4", ReportValue::Hex(s.pci[i]->Get32(0xF4), 8));
        }
    }
    ReportValue& status = r.data.Add("status", ReportValue::List());
    status.Push(ReportValue::Hex(s.status->value[0], 8));
    status.Push(ReportValue::Hex(s.status->value[1], 8));
    out.push_back(std::move(r));
}
} // namespace

void AddRootPorts(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("root_ports");
    if (!s.Bool("present", root.Has("root_ports"))) {
        return;
    }
    Platform& p = *board.platform;
    auto* state = p.AddDevice(std::make_unique<RootPortsState>());
    const bool listed = s.Has("ports");
    for (uint64_t port : s.UintArray("ports", PortCount - 1)) {
        state->present[port] = true;
    }
    if (!listed) {
        for (bool& present : state->present) {
            present = true;
        }
    }
    const std::vector<uint64_t> functions = s.UintArray("functions", 7);
    if (functions.size() > PortCount) {
        s.Fail("functions", "at most six function numbers, one per port");
    }
    for (unsigned i = 0; i < PortCount; ++i) {
        state->function[i] =
            i < functions.size() ? unsigned(functions[i]) : i - ClusterOf(i).firstPort;
    }
    state->reset338 = uint32_t(s.Uint("reg_338", 0x04000000, 0xFFFFFFFF));
    state->resetF4 = uint32_t(s.Uint("reg_f4", 0x00000004, 0xFFFFFFFF));
    const uint16_t deviceId = uint16_t(s.Uint("device_id", 0x0D40, 0xFFF0));

    uint32_t status[2] = {0, 0};
    uint32_t map[2] = {0, 0};
    for (unsigned i = 0; i < PortCount; ++i) {
        const Cluster& c = ClusterOf(i);
        const unsigned k = i - c.firstPort;
        const unsigned ci = i < 2 ? 0 : 1;
        map[ci] |= uint32_t(state->function[i]) << (4 * k);
        if (!state->present[i]) {
            continue;
        }
        status[ci] |= 1u << (c.firstStatusBit + k);
        if (p.FindPci(0, c.device, state->function[i]) != nullptr) {
            s.Fail("functions", "a different function for every port of a cluster that is there");
        }
        auto* f = p.AddDevice(std::make_unique<PciFunction>());
        f->Set16(0x00, SocVendorId);
        f->Set16(0x02, uint16_t(deviceId + i));
        for (uint32_t o = 0; o < 4; ++o) {
            f->writeMask[o] = 0;
        }
        f->Set32(0x338, state->reset338);
        f->Set32(0xF4, state->resetF4);
        state->pci[i] = f;
        p.MapPci("root-port " + std::to_string(i), 0, c.device, state->function[i], f);
    }

    // Any register of one port at reset, over the values above.
    std::set<uint64_t> configured;
    for (auto& port : s.Sections("port")) {
        if (!port.Has("index")) {
            port.Fail("index", "the port's number (0 to 5)");
        }
        const uint64_t i = port.Uint("index", 0, PortCount - 1);
        if (!configured.insert(i).second) {
            port.Fail("index", "each port once");
        }
        if (state->pci[i] == nullptr) {
            port.Fail("index", "a port that is there (listed in ports)");
        }
        ApplyPciRegisters(*state->pci[i], port);
    }

    state->status = p.AddDevice(std::make_unique<StatusRegisters>());
    state->status->value[0] = uint32_t(s.Uint("status_0x34", status[0], 0xFFFFFFFF));
    state->status->value[1] = uint32_t(s.Uint("status_0x38", status[1], 0xFFFFFFFF));
    p.MapMmio("root-port status", StatusBase, 8, state->status);

    if (board.sideband == nullptr) {
        throw ConfigError("the root ports need the sideband fabric, which this board lacks");
    }
    const char* mapKeys[2] = {"function_map_0xb3", "function_map_0xb4"};
    const char* codeKeys[2] = {"config_code_0xb3", "config_code_0xb4"};
    for (unsigned ci = 0; ci < 2; ++ci) {
        const uint8_t port = Clusters[ci].sidebandPort;
        board.sideband->Poke(port, 0, uint32_t(s.Uint(mapKeys[ci], map[ci], 0xFFFFFFFF)));
        if (auto code = s.OptionalUint(codeKeys[ci], 3)) {
            board.sideband->Poke(port, 0xFC, uint32_t(*code) << 14);
        }
    }
    board.reporters.push_back(
        [state](Board&, std::vector<ReportSection>& out) { Report(*state, out); });
}

} // namespace sim
