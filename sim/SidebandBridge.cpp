// The sideband bridge at 0:13:0 and the fabric behind it.
//
//   [sideband_bridge]
//   present = true          # false: nothing answers at 0:13:0 (the fabric still exists)
//   hidden = false          # configuration space reads all ones until 0x00 is written to 0xE1
//   vendor_id = 0x7E57      # default: the SocVendorId setting
//   device_id = 0x0D20
//   bar = 0x00000000        # BAR0 at reset; bits 31:24 are the window base
//   command = 0x0000        # command register at reset; bit 1 enables the window
//   registers = { "0xB3:0x00FC" = 0x4000 }   # fabric registers at reset, "port:offset"
//   config_registers = { "0xB3:0xA0:0xFC" = 0x4000 }  # reached by opcodes 4 and 5, kept
//                           # per function id; one not given reads the plain register
//
//   [sideband_bridge.message]   # message transactions; defaults as on the real bridge
//   busy_reads = 0                  # status reads that show busy after a start
//   response = 0                    # response code of a completed transaction (0 to 3)
//   never_completes = false         # a started transaction stays busy for good
//   busy_before_start_reads = 0     # status reads that show busy before the first start
//   always_busy_before_start = false
//   opcodes = [4]                   # transactions the settings above apply to (default: all)
//
// The window decodes only while BAR bits 31:24 are neither 0x00 nor 0xFF and memory decode is
// on; hiding the bridge does not stop it. Register offsets on the window path are the address
// bits 15:0 and the port bits 23:16, so an offset at or above 0x10000 reaches another port
// there; the message path takes the offset from 0xD0 bits 23:0 ORed with 0xDC shifted left by
// 16. Every access names the register it reached ("sb 0xA9:0x213C") in its trace note; a
// message also its opcode, function id and byte enables.
#include "sim/SidebandBridge.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "BuildSettings.h"
#include "sim/Devices.h"

namespace sim {

namespace {
constexpr uint32_t WindowSize = 0x1000000;
constexpr uint32_t MessageAddress = 0xD0, MessageData = 0xD4, MessageStatus = 0xD8;
constexpr uint32_t MessageRouting = 0xDA, MessageExtended = 0xDC, HideControl = 0xE1;

// True when the access takes in the byte at reg, the lowest byte of a wider register. A 4-byte
// access at 0xD8 covers 0xDA, but a 1-byte access at 0xD9 does not cover 0xD8.
bool Covers(uint32_t offset, unsigned width, uint32_t reg) {
    return reg >= offset && reg < offset + width;
}

// All ones for a read that nothing answers, also used as a width mask: width 2 gives 0xFFFF. Width
// 8 is handled apart because shifting a 64-bit value by 64 is undefined in C++.
uint64_t Ones(unsigned width) {
    return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

std::string Hex32(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", (unsigned long long)v);
    return buf;
}

// Forwards to the bridge together with the base it was mapped at. The bridge needs that base to
// tell an aperture the BAR still points at from one left over from an earlier BAR value.
class WindowAperture : public MmioDevice {
  public:
    WindowAperture(SidebandBridge& bridge, uint32_t base) : bridge_(bridge), base_(base) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) override {
        return bridge_.WindowRead(base_, offset, width, note);
    }
    void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        bridge_.WindowWrite(base_, offset, width, value, note);
    }

  private:
    SidebandBridge& bridge_;
    uint32_t base_;
};

} // namespace

SidebandBridge::SidebandBridge(Platform& platform, SidebandFabric& fabric)
    : platform_(platform), fabric_(fabric) {
    // BAR byte 0x13 is missing from the list on purpose: it holds bits 31:24, the part of the
    // window base that software may change. ConfigWrite watches that byte to map new windows.
    for (uint32_t o : {0x00u, 0x01u, 0x02u, 0x03u, 0x06u, 0x07u, 0x08u, 0x10u, 0x11u, 0x12u}) {
        writeMask[o] = 0; // ids, status, revision; a 16 MiB BAR
    }
    // Bits 2:0 stay out of the stored byte, so a start bit written there never reaches config.
    // ConfigWrite therefore has to take it from the written value.
    writeMask[MessageStatus] = 0xF8; // busy and response are the bridge's
}

bool SidebandBridge::Affected(uint8_t opcode) const {
    return message.opcodes.empty() || std::find(message.opcodes.begin(), message.opcodes.end(),
                                                opcode) != message.opcodes.end();
}

// Decided afresh on each access, from the BAR and command register as they are now. An aperture at
// 0xE0000000 answers while BAR bits 31:24 are 0xE0 and command bit 1 is set; otherwise why
// receives the reason for the trace note.
bool SidebandBridge::WindowDecodes(uint32_t base, std::string& why) const {
    const uint32_t bar = Get32(0x10) & 0xFF000000u;
    if (bar == 0 || bar == 0xFF000000u) {
        why = "BAR not programmed";
        return false;
    }
    if (bar != base) {
        why = "BAR points at " + Hex32(bar);
        return false;
    }
    if ((Get16(0x04) & 2) == 0) {
        why = "memory decode off";
        return false;
    }
    return true;
}

// Adds an aperture for a base the first time it is seen. Apertures are not taken away when the BAR
// moves; WindowDecodes turns their accesses down instead, and a BAR that moves back finds its old
// aperture in windowBases_. A base that collides with something else is skipped quietly.
void SidebandBridge::MapWindow(uint32_t base) {
    base &= 0xFF000000u;
    if (base == 0 || base == 0xFF000000u ||
        std::find(windowBases_.begin(), windowBases_.end(), base) != windowBases_.end()) {
        return;
    }
    const uint64_t end = uint64_t(base) + WindowSize;
    if (end > PcieEcamBase && base < PcieEcamBase + (256ull << 20)) {
        return; // configuration space wins there
    }
    // Both ranges are half-open, so RAM ending exactly at the base, or starting exactly at the
    // window's end, does not count as an overlap.
    for (auto& r : platform_.ramRegions()) {
        if (r->base < end && r->end() > base) {
            return;
        }
    }
    if (!platform_.DeviceAt(base).empty()) {
        return;
    }
    windowBases_.push_back(base);
    auto* aperture = platform_.AddDevice(std::make_unique<WindowAperture>(*this, base));
    platform_.MapMmio("sideband-window", base, WindowSize, aperture);
}

// Splits the window offset into port, aligned register and byte shift. Offset 0xB300FE gives port
// 0xB3, register 0xFC and shift 16, so a 2-byte read returns the register's upper half. Refused
// reads return all ones, are marked unclaimed and leave the use counts alone.
uint64_t SidebandBridge::WindowRead(uint32_t base, uint32_t offset, unsigned width,
                                    std::string& note) {
    std::string why;
    const uint8_t port = uint8_t(offset >> 16);
    const uint32_t reg = offset & 0xFFFC;
    const unsigned shift = (offset & 3) * 8;
    if (!WindowDecodes(base, why)) {
        note = "window not decoded (" + why + ")";
        MarkUnclaimed();
        return Ones(width);
    }
    // The access must end within its 32-bit register: 2 bytes at byte offset 2 make 16 + 16 = 32
    // and pass, while 4 bytes there make 48 and are refused.
    if (shift + 8 * width > 32) {
        note = "window access across two registers: not decoded";
        MarkUnclaimed();
        return Ones(width);
    }
    const uint32_t v = fabric_.Read(port, reg);
    uses[SidebandFabric::Key(port, reg)].windowReads++;
    AccessInProgress().sideband = SidebandTarget{port, reg, "window"};
    return (v >> shift) & Ones(width);
}

void SidebandBridge::WindowWrite(uint32_t base, uint32_t offset, unsigned width, uint64_t value,
                                 std::string& note) {
    std::string why;
    const uint8_t port = uint8_t(offset >> 16);
    const uint32_t reg = offset & 0xFFFC;
    const unsigned shift = (offset & 3) * 8;
    if (!WindowDecodes(base, why)) {
        note = "window not decoded (" + why + "): write dropped";
        MarkUnclaimed();
        return;
    }
    if (shift + 8 * width > 32) {
        note = "window access across two registers: write dropped";
        MarkUnclaimed();
        return;
    }
    uint32_t v = uint32_t(value);
    AccessInProgress().sideband = SidebandTarget{port, reg, "window"};
    // The fabric takes whole 32-bit values, so a narrow write is merged with what the register
    // holds. Writing byte 0x40 at offset 0xB300FD gives mask 0x0000FF00 and places 0x4000 in
    // register 0xFC, with the other bytes kept. The read made for this is not counted in
    // windowReads.
    if (width < 4) {
        const uint32_t mask = uint32_t(Ones(width) << shift);
        v = (fabric_.Read(port, reg) & ~mask) | ((v << shift) & mask);
        note = "partial: read-modify-write";
    }
    fabric_.Write(port, reg, v);
    uses[SidebandFabric::Key(port, reg)].windowWrites++;
}

// Copies the configured number of busy reads into the countdown, so it has to run after the
// message settings are filled in. A later change to busyBeforeStartReads has no effect until the
// next reset.
void SidebandBridge::ResetMessageState() {
    phase_ = Phase::BeforeFirstStart;
    busyLeft_ = message.busyBeforeStartReads;
    lastResponse_ = 0;
}

// Calling this has a side effect: each call uses up one read of a running busy countdown, so call
// it once per status read. Bit 0 is busy and bits 2:1 are the last completed response; busy with
// response 2 gives low bits 101. While a new transaction is in flight, the previous response still
// shows.
uint16_t SidebandBridge::StatusValue() {
    bool busy = false;
    switch (phase_) {
    case Phase::BeforeFirstStart:
        if (message.alwaysBusyBeforeStart) {
            busy = true;
        } else if (busyLeft_ > 0) {
            --busyLeft_;
            busy = true;
        }
        break;
    case Phase::InFlight:
        busy = busyLeft_ > 0;
        if (busy) {
            --busyLeft_;
        }
        break;
    case Phase::Stuck:
        busy = true;
        break;
    case Phase::Idle:
        break;
    }
    return uint16_t((Get16(MessageStatus) & 0xFFF8) | (lastResponse_ << 1) | (busy ? 1 : 0));
}

uint64_t SidebandBridge::ConfigRead(uint32_t offset, unsigned width, std::string& note) {
    if (!Visible()) {
        note = "hidden";
        MarkUnclaimed();
        return Ones(width);
    }
    if (!Covers(offset, width, MessageStatus)) {
        if (Covers(offset, width, MessageData)) {
            AccessInProgress().registerName = "message data";
        } else if (Covers(offset, width, HideControl)) {
            AccessInProgress().registerName = "hide control";
        }
        return PciFunction::ConfigRead(offset, width, note);
    }
    // The read that finds the countdown over is the one that sees the completion.
    AccessInProgress().registerName = "message status";
    // With a busy count of 2, the first two status reads show busy and the third completes the
    // transaction. Complete has to run before StatusValue, so that this same read returns the new
    // response with busy clear.
    const bool completes = phase_ == Phase::InFlight && busyLeft_ == 0;
    if (completes) {
        Complete(note);
    }
    const uint16_t status = StatusValue();
    ++statusReads;
    if (status & 1) {
        ++busyStatusReads;
        note = "busy";
    } else if (!completes) {
        note = "idle, response " + std::to_string(lastResponse_);
    }
    // The live bits are put into config only for the length of the base class read, so that a wide
    // or offset read picks them up along with its neighbouring bytes. They are cleared again
    // afterwards, which keeps the stored byte free of busy and response.
    config[MessageStatus] = uint8_t((config[MessageStatus] & 0xF8) | (status & 7));
    const uint64_t v = PciFunction::ConfigRead(offset, width, note);
    config[MessageStatus] &= 0xF8;
    return v;
}

// True just for reads that can be repeated without changing what the next one returns: reads while
// hidden, and status reads whose busy bit no read can clear. A running countdown is left out
// because each status read shortens it.
bool SidebandBridge::ReadRepeats(uint32_t offset, unsigned width) const {
    if (!Visible()) {
        return true;
    }
    return Covers(offset, width, MessageStatus) &&
           (phase_ == Phase::Stuck ||
            (phase_ == Phase::BeforeFirstStart && message.alwaysBusyBeforeStart));
}

// Adds reads that did not pass through ConfigRead to the counters. All of them count as busy,
// because a visible status read that ReadRepeats accepts is one that shows busy.
void SidebandBridge::RepeatedReads(uint32_t offset, unsigned width, uint64_t reads) {
    if (Visible() && Covers(offset, width, MessageStatus)) {
        statusReads += reads;
        busyStatusReads += reads;
    }
}

void SidebandBridge::ConfigWrite(uint32_t offset, unsigned width, uint64_t value,
                                 std::string& note) {
    // Call this only for a register that Covers has accepted. For one below offset the unsigned
    // subtraction wraps and the shift count is meaningless.
    const auto byteAt = [&](uint32_t reg) { return uint8_t(value >> (8 * (reg - offset))); };
    // While the bridge is hidden only the hide control byte gets through, and it is stored
    // directly. The rest of a wide write that includes it is dropped.
    if (!Visible()) {
        if (Covers(offset, width, HideControl)) {
            config[HideControl] = byteAt(HideControl);
            hidden = (config[HideControl] & 1) != 0;
            note = hidden ? "hide control: stays hidden" : "hide control: visible";
        } else {
            note = "hidden: write ignored";
            MarkUnclaimed();
        }
        return;
    }
    // The base class stores the bytes first because everything below reads config. A 4-byte write
    // at 0xD8 carries status, opcode and routing together, and Start must see the new opcode and
    // routing.
    PciFunction::ConfigWrite(offset, width, value, note);
    if (Covers(offset, width, HideControl)) {
        hidden = (config[HideControl] & 1) != 0;
        note = hidden ? "hide control: hidden" : "hide control: stays visible";
    }
    if (Covers(offset, width, 0x13)) {
        MapWindow(Get32(0x10));
        note = "BAR " + Hex32(Get32(0x10));
    }
    if (Covers(offset, width, MessageAddress)) {
        AccessInProgress().registerName = "message address";
    } else if (Covers(offset, width, MessageData)) {
        AccessInProgress().registerName = "message data";
    } else if (Covers(offset, width, MessageRouting)) {
        AccessInProgress().registerName = "message routing";
    } else if (Covers(offset, width, MessageExtended)) {
        AccessInProgress().registerName = "message extended address";
    }
    if (Covers(offset, width, MessageStatus)) {
        if (byteAt(MessageStatus) & 1) {
            Start(note);
        } else {
            AccessInProgress().registerName = "message status and command";
        }
    }
}

// Takes a snapshot of the registers, so later writes to address, opcode or routing do not alter a
// transaction in flight. Address 0xB30000FC with extended address 0 gives port 0xB3, offset 0xFC;
// routing 0xF0A0 gives byte enables 0xF and function id 0xA0. The offset is put together in 64
// bits so that bits lost above 31 can be detected and noted.
SidebandBridge::Transaction SidebandBridge::Capture() const {
    const uint32_t address = Get32(MessageAddress);
    const uint64_t offset = (address & 0x00FFFFFFu) | (uint64_t(Get32(MessageExtended)) << 16);
    const uint16_t routing = Get16(MessageRouting);
    Transaction t;
    t.port = uint8_t(address >> 24);
    t.offset = uint32_t(offset);
    t.offsetCut = offset > 0xFFFFFFFFu;
    t.opcode = uint8_t(Get16(MessageStatus) >> 8);
    t.byteEnables = uint8_t(routing >> 12);
    t.functionId = uint8_t(routing);
    return t;
}

std::string SidebandBridge::Details(const Transaction& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " (opcode %u, function id 0x%02X, byte enables 0x%X%s)",
                  t.opcode, t.functionId, t.byteEnables,
                  t.offsetCut ? ", offset bits above 31 cut" : "");
    return buf;
}

void SidebandBridge::Start(std::string& note) {
    const Transaction t = Capture();
    const std::string what = SidebandFabric::Name(t.port, t.offset) + " via messages";
    // A busy countdown from before the first start also blocks starts. Only status reads shorten
    // it, so software that starts without polling is ignored until enough reads have been made.
    const bool busyBefore =
        phase_ == Phase::BeforeFirstStart && (message.alwaysBusyBeforeStart || busyLeft_ > 0);
    if (busyBefore || phase_ == Phase::InFlight || phase_ == Phase::Stuck) {
        note = what + ": start ignored, bridge busy" + Details(t);
        return;
    }
    ++transactionsStarted;
    pending_ = t;
    const bool affected = Affected(t.opcode);
    bool never = affected && message.neverCompletes;
    uint32_t busyReads = affected ? message.busyReads : 0;
    pendingResponse_ = affected ? uint8_t(message.response & 3) : 0;
    // The first rule that matches and has uses left decides, and it replaces all three general
    // settings, even for an opcode that the general settings leave out. An unset port, opcode or
    // offset matches any value. A used-up rule is passed over, so a later one can take its place.
    for (auto& r : rules) {
        if (r.remaining == 0 || (r.port && *r.port != t.port) ||
            (r.opcode && *r.opcode != t.opcode) || (r.offset && *r.offset != t.offset)) {
            continue;
        }
        --r.remaining;
        ++r.matched;
        never = r.neverCompletes;
        busyReads = r.busyReads;
        pendingResponse_ = r.response;
        break;
    }
    // Never completing outranks a busy count. From Stuck only ResetMessageState leads out, and
    // further starts are ignored.
    if (never) {
        phase_ = Phase::Stuck;
        note = what + ": started, never completes" + Details(t);
    } else if (busyReads > 0) {
        phase_ = Phase::InFlight;
        busyLeft_ = busyReads;
        note = what + ": started, busy for " + std::to_string(busyReads) + " reads" + Details(t);
    } else {
        // With no busy reads the transaction finishes inside the write that started it, so a
        // read's result is in the data register before the first status read.
        Complete(note);
    }
}

void SidebandBridge::Complete(std::string& note) {
    const Transaction& t = pending_;
    const uint8_t response = pendingResponse_;
    lastResponse_ = response;
    phase_ = Phase::Idle;
    ++transactionsCompleted;
    note = "message";
    // On a nonzero response the fabric is not touched, the data register keeps its old contents
    // and no register use is counted, though the transaction still counts as completed.
    if (response != 0) {
        note +=
            " completed with response " + std::to_string(response) + ", not reached" + Details(t);
        return;
    }
    AccessInProgress().sideband =
        SidebandTarget{t.port, t.offset, "messages", t.opcode, t.functionId, t.byteEnables};
    const uint64_t key = SidebandFabric::Key(t.port, t.offset);
    const bool config = t.opcode == 4 || t.opcode == 5; // per function id
    // Even opcodes read and odd ones write. Of the per-function pair, 4 is therefore the read and
    // 5 the write.
    if (t.opcode % 2 == 0) {
        const uint32_t v = config ? fabric_.ConfigRead(t.port, t.functionId, t.offset)
                                  : fabric_.Read(t.port, t.offset);
        Set32(MessageData, v);
        uses[key].messageReads++;
        note += " read " + Hex32(v) + Details(t);
    } else {
        // The data register is read at completion, while port, offset and byte enables come from
        // the snapshot made at the start.
        uint32_t v = Get32(MessageData);
        uint32_t mask = 0;
        // Each enable bit opens one byte of the mask: 0x3 gives 0x0000FFFF, so data 0xAABBCCDD
        // over an old 0x11223344 writes 0x1122CCDD. With no enables set, the old value is written
        // back and still counts as a write.
        for (unsigned i = 0; i < 4; ++i) {
            mask |= (t.byteEnables >> i & 1) ? 0xFFu << (8 * i) : 0;
        }
        if (mask != 0xFFFFFFFFu) {
            const uint32_t old = config ? fabric_.ConfigRead(t.port, t.functionId, t.offset)
                                        : fabric_.Read(t.port, t.offset);
            v = (old & ~mask) | (v & mask);
        }
        if (config) {
            fabric_.ConfigWrite(t.port, t.functionId, t.offset, v);
        } else {
            fabric_.Write(t.port, t.offset, v);
        }
        uses[key].messageWrites++;
        note += " wrote " + Hex32(v) + Details(t);
    }
}

namespace {
// Port and offset are assigned only once both halves have parsed, so a false return leaves the
// caller's variables as they were.
bool ParsePortOffset(const std::string& key, uint8_t& port, uint32_t& offset) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const auto p = ParseKeyNumber(std::string_view(key).substr(0, colon), 0xFF);
    const auto o = ParseKeyNumber(std::string_view(key).substr(colon + 1), 0xFFFFFFFF);
    if (!p || !o) {
        return false;
    }
    port = uint8_t(*p);
    offset = uint32_t(*o);
    return true;
}

// "port:function id:offset", the function id as the message's routing register holds it.
bool ParsePortFunctionOffset(const std::string& key, uint8_t& port, uint8_t& functionId,
                             uint32_t& offset) {
    const size_t first = key.find(':');
    const size_t second = first == std::string::npos ? first : key.find(':', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    const auto id =
        ParseKeyNumber(std::string_view(key).substr(first + 1, second - first - 1), 0xFF);
    if (!id) {
        return false;
    }
    functionId = uint8_t(*id);
    // Cutting out the middle part leaves a plain key for the other parser: "0xB3:0xA0:0xFC"
    // becomes "0xB3:0xFC". The second substring keeps its leading colon, which serves as the
    // separator.
    return ParsePortOffset(key.substr(0, first) + key.substr(second), port, offset);
}

void ReportSideband(const SidebandBridge* bridge, const SidebandFabric& fabric,
                    std::vector<ReportSection>& out) {
    ReportSection s{"sideband", "Sideband registers reached (window / messages)",
                    ReportValue::Record()};
    ReportValue& registers = s.data.Add("registers", ReportValue::List());
    std::map<uint64_t, SidebandBridge::RegisterUse> uses;
    if (bridge != nullptr) {
        uses = bridge->uses;
    }
    // The key holds the port above bit 31 and the offset below, so the map's order lists registers
    // by port, then by offset. The value shown is looked up by port and offset alone, with no
    // function id.
    for (auto& [key, u] : uses) {
        const uint8_t port = uint8_t(key >> 32);
        const uint32_t offset = uint32_t(key);
        ReportValue& r = registers.Push(ReportValue::Record());
        r.Add("name", ReportValue::Text(SidebandFabric::Name(port, offset)));
        r.Add("port", ReportValue::Hex(port, 2));
        r.Add("offset", ReportValue::Hex(offset));
        r.Add("window_reads", ReportValue::Dec(u.windowReads));
        r.Add("window_writes", ReportValue::Dec(u.windowWrites));
        r.Add("message_reads", ReportValue::Dec(u.messageReads));
        r.Add("message_writes", ReportValue::Dec(u.messageWrites));
        r.Add("value", ReportValue::Hex(fabric.Peek(port, offset), 8));
    }
    // Without a bridge at 0:13:0 the section holds only the registers (none reached).
    if (bridge != nullptr) {
        s.data.Add("hidden", ReportValue::Flag(bridge->hidden));
        s.data.Add("bar", ReportValue::Hex(bridge->Get32(0x10), 8));
        s.data.Add("message_transactions", ReportValue::Dec(bridge->transactionsStarted));
        s.data.Add("status_reads", ReportValue::Dec(bridge->statusReads));
    }
    out.push_back(std::move(s));
}
} // namespace

void AddSidebandBridge(Board& board, const ConfigSection& root) {
    Platform& p = *board.platform;
    const ConfigSection s = root.Section("sideband_bridge");
    auto* fabric = p.AddDevice(std::make_unique<SidebandFabric>());
    // The fabric is created and published even when the bridge is absent, since other devices
    // reach it through the board. AddRootPorts throws if this pointer is still null, so this
    // function has to run before it.
    board.sideband = fabric;
    const ConfigSection regs = s.Section("registers");
    std::set<uint64_t> seen; // "0xB3:0xFC" and "0xB3:0x00FC" are one register
    for (auto& key : regs.Keys()) {
        uint8_t port;
        uint32_t offset;
        if (!ParsePortOffset(key, port, offset)) {
            regs.Fail(key, "a register named \"port:offset\", such as \"0xB3:0x00FC\"");
        }
        if (!seen.insert(SidebandFabric::Key(port, offset)).second) {
            regs.Fail(key, "each register once");
        }
        fabric->Poke(port, offset, uint32_t(regs.Uint(key, 0, 0xFFFFFFFF)));
    }
    const ConfigSection configRegs = s.Section("config_registers");
    for (auto& key : configRegs.Keys()) {
        uint8_t port, fid;
        uint32_t offset;
        if (!ParsePortFunctionOffset(key, port, fid, offset)) {
            configRegs.Fail(key, "a register named \"port:function id:offset\", such as "
                                 "\"0xB3:0xA0:0xFC\"");
        }
        if (!seen.insert(SidebandFabric::ConfigKey(port, fid, offset)).second) {
            configRegs.Fail(key, "each register once");
        }
        fabric->ConfigWrite(port, fid, offset, uint32_t(configRegs.Uint(key, 0, 0xFFFFFFFF)));
    }
    SidebandBridge* bridge = nullptr;
    if (s.Bool("present", true)) {
        bridge = p.AddDevice(std::make_unique<SidebandBridge>(p, *fabric));
        bridge->Set16(0x00, uint16_t(s.Uint("vendor_id", SocVendorId, 0xFFFF)));
        bridge->Set16(0x02, uint16_t(s.Uint("device_id", 0x0D20, 0xFFFF)));
        bridge->Set16(0x04, uint16_t(s.Uint("command", 0, 0xFFFF)));
        // Bits 23:0 are the BAR's read-only type bits; the platform may give them.
        bridge->Set32(0x10, uint32_t(s.Uint("bar", 0, 0xFFFFFFFF)));
        bridge->hidden = s.Bool("hidden", false);
        // The flag and bit 0 of 0xE1 must agree from the start, because ConfigWrite derives the
        // flag from that stored byte later on.
        bridge->Set8(0xE1, bridge->hidden ? 1 : 0);
        const ConfigSection m = s.Section("message");
        SidebandMessageBehaviour& b = bridge->message;
        b.busyReads = uint32_t(m.Uint("busy_reads", 0, 0xFFFFFFFF));
        b.response = uint8_t(m.Uint("response", 0, 3));
        b.neverCompletes = m.Bool("never_completes", false);
        b.busyBeforeStartReads = m.Uint("busy_before_start_reads", 0);
        b.alwaysBusyBeforeStart = m.Bool("always_busy_before_start", false);
        for (uint64_t op : m.UintArray("opcodes", 0xFF)) {
            b.opcodes.push_back(uint8_t(op));
        }
        for (auto& t : s.Sections("transaction")) {
            SidebandTransactionRule r;
            if (auto v = t.OptionalUint("port", 0xFF)) {
                r.port = uint8_t(*v);
            }
            if (auto v = t.OptionalUint("opcode", 0xFF)) {
                r.opcode = uint8_t(*v);
            }
            if (auto v = t.OptionalUint("offset", 0xFFFFFFFF)) {
                r.offset = uint32_t(*v);
            }
            r.busyReads = uint32_t(t.Uint("busy_reads", 0, 0xFFFFFFFF));
            r.neverCompletes = t.Bool("never_completes", false);
            r.response = uint8_t(t.Uint("response", 0, 3));
            if (auto v = t.OptionalUint("count")) {
                if (*v == 0) {
                    t.Fail("count", "at least 1 (leave it out for every matching transaction)");
                }
                r.remaining = *v;
            }
            // An earlier rule with the same match and no count would take every such transaction,
            // so the later one could never apply. An earlier rule with a count is accepted: once
            // it is used up, the next one follows, which lets rules describe a sequence.
            for (auto& other : bridge->rules) {
                if (other.port == r.port && other.opcode == r.opcode && other.offset == r.offset &&
                    other.remaining == UINT64_MAX) {
                    t.Fail("port", "a rule that an earlier one with the same match does not hide");
                }
            }
            bridge->rules.push_back(r);
        }
        bridge->ResetMessageState();
        // The usual base is mapped even if the BAR does not point there yet, so an early access
        // gets a note saying why the window does not decode. Where the reset BAR names the same
        // base, or is 0, the second call does nothing.
        bridge->MapWindow(SidebandWindowBase);
        bridge->MapWindow(bridge->Get32(0x10));
        p.MapPci("sideband-bridge", 0, 13, 0, bridge);
    }
    // The lambda holds plain pointers to devices handed over to the platform, so it must not run
    // after the platform is gone. The bridge pointer is null when the bridge is absent, which
    // ReportSideband allows for.
    board.reporters.push_back([bridge, fabric](Board&, std::vector<ReportSection>& out) {
        ReportSideband(bridge, *fabric, out);
    });
}

} // namespace sim
