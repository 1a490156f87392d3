// The IPC mailbox at 0:13:1.
//
//   [ipc_mailbox]
//   present = true           # false: nothing answers at 0:13:1
//   vendor_id = 0x7E57       # default: the SocVendorId setting
//   device_id = 0x0D21
//   bar = 0xFE042000         # BAR0 (a 4 KiB register block)
//   command = 0x0006         # memory decode and bus mastering on
//   busy_reads = 0           # status reads that show busy after each command
//   error = false            # status bit 1 after every command
//   never_completes = false  # the busy bit never clears
//
//   [[ipc_mailbox.response]] # what one (command, sub-command) answers; others answer nothing
//   command = 0xEB
//   sub_command = 5
//   output = [0x78, 0x56, 0x34, 0x12]   # bytes at 0x90 and up
//   error = false
//
// Writing the command word sends the command; the output area and the status error bit take
// the answer when the busy bit clears.
#include "sim/IpcMailboxDevice.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "BuildSettings.h"
#include "sim/Devices.h"
#include "sim/Records.h"

namespace sim {

namespace {
// The output area starts where the 16-byte input area ends (0x80 + 16 = 0x90), so a single wide
// access can straddle both; the read and write paths therefore work byte by byte or test for
// overlap.
constexpr uint32_t CommandWord = 0x00, Status = 0x04, InputArea = 0x80, OutputArea = 0x90;
constexpr uint32_t InputBytes = 16, OutputBytes = 8;

// All ones in the low width bytes, for example 0xFFFF for width 2. Width 8 has its own branch
// because shifting a 64-bit value by 64 is undefined.
uint64_t Ones(unsigned width) {
    return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

// Hex bytes separated by spaces for the notes, such as "78 56 34 12"; an empty vector gives "none"
// so that a note never ends in a blank.
std::string Bytes(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[8];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", v);
        s += buf;
    }
    return s.empty() ? "none" : s;
}

std::string CommandName(const IpcRequest& r) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "command 0x%02X/%u", r.command, r.subCommand);
    return buf;
}

// The window onto the registers at one base address. It remembers the base it was mapped at and
// passes it with each access, so the device can tell whether its BAR still points there. Several
// of these can exist for one mailbox, one for each base the BAR has been given, and they all share
// the device's single register file.
class RegisterAperture : public MmioDevice {
  public:
    RegisterAperture(IpcMailboxDevice& device, uint32_t base) : device_(device), base_(base) {}
    uint64_t MmioRead(uint32_t offset, unsigned width, std::string& note) override {
        return device_.RegisterRead(base_, offset, width, note);
    }
    void MmioWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override {
        device_.RegisterWrite(base_, offset, width, value, note);
    }
    bool ReadRepeats(uint32_t offset, unsigned width) const override {
        return device_.StatusReadRepeats(base_, offset, width);
    }
    // Offset and width are not needed: StatusReadRepeats allows repeats only for reads that cover
    // the status register.
    void RepeatedReads(uint32_t, unsigned, uint64_t reads) override {
        device_.RepeatedStatusReads(reads);
    }

  private:
    IpcMailboxDevice& device_;
    uint32_t base_;
};
} // namespace

IpcMailboxDevice::IpcMailboxDevice(Platform& platform) : platform_(platform) {
    // The vendor and device IDs are read-only to configuration writes.
    for (uint32_t o = 0x00; o < 0x04; ++o) {
        writeMask[o] = 0;
    }
    writeMask[0x10] = 0; // a 4 KiB memory BAR
    // Only bits 15:12 of this byte pair can change, so bits 11:0 of the BAR stay fixed. Software
    // that writes all ones to size the BAR therefore finds the lowest writable address bit at 12,
    // which means 4 KiB.
    writeMask[0x11] = 0xF0;
}

void IpcMailboxDevice::ConfigWrite(uint32_t offset, unsigned width, uint64_t value,
                                   std::string& note) {
    PciFunction::ConfigWrite(offset, width, value, note);
    // Any write that overlaps bytes 0x10 to 0x13 counts, including a 2-byte write at 0x12. The
    // base is read back after the write is stored, because value alone may hold only part of the
    // BAR or bits the write mask drops.
    if (offset < 0x14 && offset + width > 0x10) {
        MapRegisters(Get32(0x10) & 0xFFFFF000u);
    }
}

void IpcMailboxDevice::SetResponder(uint8_t command, uint8_t subCommand, Responder responder) {
    // The command goes in the high byte and the sub-command in the low one: 0xEB and 5 give key
    // 0xEB05. Finish builds the same key. Setting a pair again replaces its responder.
    responders_[uint16_t((command << 8) | subCommand)] = std::move(responder);
}

void IpcMailboxDevice::SetResponse(uint8_t command, uint8_t subCommand, IpcResponse response) {
    SetResponder(command, subCommand, [response](const IpcRequest&) { return response; });
}

void IpcMailboxDevice::MapRegisters(uint32_t base) {
    base &= 0xFFFFF000u;
    // Zero is an unprogrammed BAR and 0xFFFFF000 is what a sizing write leaves, so neither is a
    // real address. A base seen before still has its aperture, and mapping it again would claim
    // the range twice.
    if (base == 0 || base == 0xFFFFF000u ||
        std::find(bases_.begin(), bases_.end(), base) != bases_.end()) {
        return;
    }
    // The 256 MiB of PCIe configuration space must keep answering configuration accesses, so no
    // aperture is laid over it.
    if (base >= PcieEcamBase && base < PcieEcamBase + (256ull << 20)) {
        return;
    }
    if (platform_.FindRam(base) != nullptr || !platform_.DeviceAt(base).empty()) {
        return;
    }
    // Bases are only ever added. When the BAR moves away, the old aperture stays mapped and
    // Decodes turns its accesses down; when the BAR returns, the same aperture works again.
    bases_.push_back(base);
    auto* aperture = platform_.AddDevice(std::make_unique<RegisterAperture>(*this, base));
    platform_.MapMmio("ipc-mailbox", base, RegisterSpace, aperture);
}

// True when the BAR holds this base and bit 1 of the PCI command register (memory space enable) is
// set. Otherwise why receives the reason for the access note; it is left untouched on success.
bool IpcMailboxDevice::Decodes(uint32_t base, std::string& why) const {
    if ((Get32(0x10) & 0xFFFFF000u) != base) {
        why = "BAR points elsewhere";
        return false;
    }
    if ((Get16(0x04) & 2) == 0) {
        why = "memory decode off";
        return false;
    }
    return true;
}

bool IpcMailboxDevice::StatusReadRepeats(uint32_t base, uint32_t offset, unsigned width) const {
    std::string why;
    // An ordinary busy command must not qualify, because each of its status reads counts down
    // busyLeft_ and one of them completes it. Only a stuck command gives the same value however
    // often it is read.
    return busy_ && stuck_ && Decodes(base, why) && offset <= Status && Status < offset + width;
}

void IpcMailboxDevice::RepeatedStatusReads(uint64_t reads) {
    statusReads += reads;
    busyStatusReads += reads;
    // Clamped at zero because the counter is unsigned: 3 left and 5 reads leave 0, not a huge
    // number.
    busyLeft_ = busyLeft_ > reads ? busyLeft_ - reads : 0;
}

uint64_t IpcMailboxDevice::RegisterRead(uint32_t base, uint32_t offset, unsigned width,
                                        std::string& note) {
    std::string why;
    if (!Decodes(base, why)) {
        note = "not decoded (" + why + ")";
        MarkUnclaimed();
        // An address that no device decodes reads as all ones.
        return Ones(width);
    }
    // Status reads are what move a command forward; there is no clock. With busy_reads = 2, the
    // first two reads show busy, and the third finds busyLeft_ at 0, runs Finish and already shows
    // the command done. The test is for overlap, so an 8-byte read at offset 0 counts too.
    if (offset <= Status && Status < offset + width) {
        ++statusReads;
        if (busy_ && !stuck_ && busyLeft_ == 0) {
            Finish(note);
        } else if (busy_) {
            ++busyStatusReads;
            if (busyLeft_ > 0) {
                --busyLeft_;
            }
            AccessInProgress().registerName = "status";
            note = "busy";
        } else {
            AccessInProgress().registerName = "status";
        }
        // Status is rebuilt on each read: bit 0 busy, bit 1 error, plus the extra bits of the
        // matched behaviour. Error and extra bits appear only if the newest command has completed,
        // so sending another one hides those of its predecessor. The result goes into regs_ so
        // that the common return below delivers it at any offset and width.
        uint32_t status = busy_ ? 1u : 0u;
        if (!received.empty() && received.back().completed) {
            status |= (received.back().error ? 2u : 0u) | statusBits_;
        }
        WriteLe(&regs_[Status], 4, status);
    } else if (offset >= OutputArea && offset < OutputArea + OutputBytes) {
        AccessInProgress().registerName = "output area";
    } else if (offset >= InputArea && offset < InputArea + InputBytes) {
        AccessInProgress().registerName = "input area";
    }
    // This must come before the return below, where RegisterSpace - offset would wrap around for a
    // larger offset. A read that runs over the end is shortened: 4 bytes at 0xFFE yield 2.
    if (offset >= RegisterSpace) {
        return 0;
    }
    return ReadLe(&regs_[offset], std::min<unsigned>(width, RegisterSpace - offset));
}

void IpcMailboxDevice::RegisterWrite(uint32_t base, uint32_t offset, unsigned width, uint64_t value,
                                     std::string& note) {
    std::string why;
    if (!Decodes(base, why)) {
        note = "not decoded (" + why + "): write dropped";
        MarkUnclaimed();
        return;
    }
    // Bytes are stored one at a time, lowest first, so a wide write keeps its writable bytes and
    // loses only the read-only ones: 8 bytes at offset 0 set the command word and leave status
    // alone.
    for (unsigned i = 0; i < width && offset + i < RegisterSpace; ++i) {
        const uint32_t o = offset + i;
        const bool readOnly =
            (o >= Status && o < Status + 4) || (o >= OutputArea && o < OutputArea + OutputBytes);
        if (!readOnly) {
            regs_[o] = uint8_t(value >> (8 * i));
        }
    }
    // Only a write that starts at offset 0 sends, whatever its width. The input area and the upper
    // bytes of the command word must therefore be written first. The store above has to precede
    // this, since Send reads the word from regs_.
    if (offset == CommandWord) {
        Send(note);
    } else if (offset >= InputArea && offset < InputArea + InputBytes) {
        AccessInProgress().registerName = "input area";
    } else if (offset >= OutputArea && offset < OutputArea + OutputBytes) {
        note = "output area is read-only: write dropped";
    } else if (offset == Status) {
        note = "status is read-only: write dropped";
    }
}

// Decodes the command word and starts the command. For example, 0x000450EB is command 0xEB,
// sub-command 5, with 4 input bytes; a size field above 16 is cut to 16. The input is copied here,
// so later writes to the input area do not affect a command in flight.
void IpcMailboxDevice::Send(std::string& note) {
    IpcRequest r;
    r.commandWord = uint32_t(ReadLe(&regs_[CommandWord], 4));
    r.command = uint8_t(r.commandWord);
    r.subCommand = uint8_t((r.commandWord >> 12) & 0xF);
    const uint32_t size = std::min<uint32_t>((r.commandWord >> 16) & 0xFF, InputBytes);
    r.input.assign(regs_ + InputArea, regs_ + InputArea + size);
    // Checked before anything is recorded, so an ignored command leaves the one in flight, its
    // countdown and the received list unchanged.
    if (busy_) {
        note = CommandName(r) + ": ignored, mailbox busy";
        return;
    }
    received.push_back(r);
    const IpcCommandBehaviour* b = Behaviour(r);
    busy_ = true;
    // Either setting is enough: a behaviour cannot switch off the mailbox-wide neverCompletes. The
    // busy count below differs, as a behaviour's own value replaces the default even when it is 0.
    stuck_ = neverCompletes || (b != nullptr && b->neverCompletes);
    busyLeft_ = b != nullptr && b->busyReads ? *b->busyReads : busyReads;
    note = CommandName(r) + " sent, input " + Bytes(r.input);
    if (stuck_) {
        note += ", never completes";
    } else if (busyLeft_ == 0) {
        Finish(note); // done before the next access
    }
}

bool IpcCommandBehaviour::Matches(const IpcRequest& r) const {
    return r.command == command && r.subCommand == subCommand &&
           (!input || (r.input.size() >= input->size() &&
                       std::equal(input->begin(), input->end(), r.input.begin())));
}

// The first match in list order, or null. The pointer leads into behaviours, so it must not be
// kept across a change to that vector.
const IpcCommandBehaviour* IpcMailboxDevice::Behaviour(const IpcRequest& r) const {
    for (auto& b : behaviours) {
        if (b.Matches(r)) {
            return &b;
        }
    }
    return nullptr;
}

// Completes the newest request, which must be the one in flight; Send guarantees this by refusing
// commands while busy. A matching behaviour takes precedence over a responder, and with neither
// the command completes with empty output.
void IpcMailboxDevice::Finish(std::string& note) {
    IpcRequest& r = received.back();
    IpcResponse answer;
    // Cleared first so that a command without a behaviour does not show the extra status bits of
    // an earlier one.
    statusBits_ = 0;
    auto it = responders_.find(uint16_t((r.command << 8) | r.subCommand));
    if (const IpcCommandBehaviour* b = Behaviour(r)) {
        answer = b->answer;
        statusBits_ = b->statusBits;
    } else if (it != responders_.end()) {
        answer = it->second(r);
    }
    // A responder may return any length; cutting it to 8 bytes keeps the copy inside the output
    // area.
    answer.output.resize(std::min<size_t>(answer.output.size(), OutputBytes));
    std::copy(answer.output.begin(), answer.output.end(), regs_ + OutputArea);
    r.output = answer.output;
    r.error = answer.error || errorBit;
    r.completed = true;
    busy_ = false;
    const std::string done =
        CommandName(r) + " done, output " + Bytes(r.output) + (r.error ? ", error" : "");
    // When Send completes a command at once, note already holds its "sent" text, so the completion
    // is appended to it.
    note = note.empty() ? done : note + "; " + done;
}

void AddIpcMailbox(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("ipc_mailbox");
    Platform& p = *board.platform;
    if (!s.Bool("present", true)) {
        return;
    }
    auto* mailbox = p.AddDevice(std::make_unique<IpcMailboxDevice>(p));
    mailbox->Set16(0x00, uint16_t(s.Uint("vendor_id", SocVendorId, 0xFFFF)));
    mailbox->Set16(0x02, uint16_t(s.Uint("device_id", 0x0D21, 0xFFFF)));
    mailbox->Set16(0x04, uint16_t(s.Uint("command", 0x0006, 0xFFFF)));
    // The low 12 bits are the BAR's read-only type bits; the platform may give them.
    mailbox->Set32(0x10, uint32_t(s.Uint("bar", 0xFE042000, 0xFFFFFFFF)));
    mailbox->busyReads = uint32_t(s.Uint("busy_reads", 0, 0xFFFFFFFF));
    mailbox->errorBit = s.Bool("error", false);
    mailbox->neverCompletes = s.Bool("never_completes", false);
    // The inputs each command and sub-command answers so far; an input matches every request
    // that starts with it, and no input matches every request.
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> answered;
    for (auto& r : s.Sections("response")) {
        IpcCommandBehaviour b;
        for (uint64_t v : r.UintArray("output", 0xFF)) {
            b.answer.output.push_back(uint8_t(v));
        }
        // Refused here because Finish would otherwise cut the answer short without a word.
        if (b.answer.output.size() > OutputBytes) {
            r.Fail("output", "at most 8 bytes");
        }
        b.answer.error = r.Bool("error", false);
        // Tested explicitly, since the defaults below would turn a missing key into command or
        // sub-command 0.
        if (!r.Has("command") || !r.Has("sub_command")) {
            r.Fail("command", "both command and sub_command");
        }
        b.command = uint8_t(r.Uint("command", 0, 0xFF));
        b.subCommand = uint8_t(r.Uint("sub_command", 0, 0xF));
        // Without the key, b.input stays unset and the response matches every request for its
        // pair.
        if (r.Has("input")) {
            std::vector<uint8_t> input;
            for (uint64_t v : r.UintArray("input", 0xFF)) {
                input.push_back(uint8_t(v));
            }
            if (input.size() > InputBytes) {
                r.Fail("input", "at most 16 bytes");
            }
            b.input = input;
        }
        if (auto v = r.OptionalUint("busy_reads", 0xFFFFFFFF)) {
            b.busyReads = uint32_t(*v);
        }
        b.neverCompletes = r.Bool("never_completes", false);
        b.statusBits = uint32_t(r.Uint("status", 0, 0xFFFFFFFF));
        const uint16_t key = uint16_t(b.command << 8 | b.subCommand);
        // The first response that matches answers, so a later one that every request it
        // matches would reach through an earlier one can never answer: refused, not dropped.
        const std::vector<uint8_t> input = b.input.value_or(std::vector<uint8_t>{});
        // Only an earlier input that is a prefix of this one blocks it. With 01 listed first, a
        // later 01 02 is refused; in the opposite order both are accepted, and 01 picks up what 01
        // 02 does not match.
        for (const std::vector<uint8_t>& earlier : answered[key]) {
            if (earlier.size() <= input.size() &&
                std::equal(earlier.begin(), earlier.end(), input.begin())) {
                r.Fail(b.input ? "input" : "command",
                       "a response that can answer: " + Hex(b.command, 2) + "/" +
                           std::to_string(b.subCommand) + " has one already for " +
                           (earlier.empty() ? std::string("every input")
                                            : "every input that starts with " + Bytes(earlier)));
            }
        }
        answered[key].push_back(input);
        mailbox->behaviours.push_back(b);
    }
    // Apart from this call, mapping happens only in ConfigWrite, so the initial BAR value needs it
    // to be reachable before any configuration write.
    mailbox->MapRegisters(mailbox->Get32(0x10) & 0xFFFFF000u);
    p.MapPci("ipc-mailbox", 0, 13, 1, mailbox);
    // The callback keeps a plain pointer and reads the received list when the report is made, so
    // the mailbox must still exist then.
    board.reporters.push_back([mailbox](Board&, std::vector<ReportSection>& out) {
        ReportSection sec{"ipc_mailbox", "IPC mailbox commands", ReportValue::List()};
        auto bytes = [](const std::vector<uint8_t>& b) {
            ReportValue list = ReportValue::List();
            for (uint8_t v : b) {
                list.Push(ReportValue::Hex(v, 2));
            }
            return list;
        };
        // Commands still in flight are listed too, with completed false and no output; those
        // ignored while busy never entered the list.
        for (auto& r : mailbox->received) {
            ReportValue& c = sec.data.Push(ReportValue::Record());
            c.Add("command", ReportValue::Hex(r.command, 2));
            c.Add("sub_command", ReportValue::Dec(r.subCommand));
            c.Add("command_word", ReportValue::Hex(r.commandWord, 8));
            c.Add("input", bytes(r.input));
            c.Add("output", bytes(r.output));
            c.Add("error", ReportValue::Flag(r.error));
            c.Add("completed", ReportValue::Flag(r.completed));
        }
        out.push_back(std::move(sec));
    });
}

} // namespace sim
