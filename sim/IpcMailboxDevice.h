// The IPC mailbox of device 0:13:1: a PCI function whose BAR leads to a command word, a
// status register, a 16-byte input area and an 8-byte output area, and the unit behind it,
// which answers each command through a responder chosen by (command, sub-command).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace sim {

struct IpcRequest {
    uint8_t command = 0;
    uint8_t subCommand = 0; // command word bits 15:12
    uint32_t commandWord = 0;
    std::vector<uint8_t> input;  // as many bytes as bits 23:16 say (at most 16)
    std::vector<uint8_t> output; // what the unit answered (filled when it completes)
    bool error = false;
    bool completed = false;
};

struct IpcResponse {
    std::vector<uint8_t> output; // at most 8 bytes, placed at 0x90 and up
    bool error = false;
};

// How one command behaves when the platform file says so: which input it answers (all when
// none is given), how long it stays busy, and the status bits it leaves.
struct IpcCommandBehaviour {
    uint8_t command = 0, subCommand = 0;
    std::optional<std::vector<uint8_t>> input; // leading input bytes it answers
    IpcResponse answer;
    std::optional<uint32_t> busyReads; // default: the mailbox's
    bool neverCompletes = false;
    uint32_t statusBits = 0; // ORed into the status register once it completes
    bool Matches(const IpcRequest& r) const;
};

class IpcMailboxDevice : public PciFunction {
  public:
    using Responder = std::function<IpcResponse(const IpcRequest&)>;
    static constexpr uint32_t RegisterSpace = 0x1000;

    explicit IpcMailboxDevice(Platform& platform);
    void ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override;

    // What the unit answers to one (command, sub-command); unknown pairs answer nothing.
    void SetResponder(uint8_t command, uint8_t subCommand, Responder responder);
    void SetResponse(uint8_t command, uint8_t subCommand, IpcResponse response);

    // Makes the registers reachable at base when nothing else claims that range; they decode
    // only while the BAR points there and memory decode is on.
    void MapRegisters(uint32_t base);
    uint64_t RegisterRead(uint32_t base, uint32_t offset, unsigned width, std::string& note);
    // A status read while a command that never completes is in flight reads busy again and
    // again: a poll's repeats are only counted.
    bool StatusReadRepeats(uint32_t base, uint32_t offset, unsigned width) const;
    void RepeatedStatusReads(uint64_t reads);
    void RegisterWrite(uint32_t base, uint32_t offset, unsigned width, uint64_t value,
                       std::string& note);

    // Behaviour of every command.
    uint32_t busyReads = 0;      // status reads that show busy after a command is sent
    bool errorBit = false;       // status bit 1 after every command
    bool neverCompletes = false; // the busy bit never clears
    std::vector<IpcCommandBehaviour> behaviours; // the first that matches a command wins

    std::vector<IpcRequest> received; // every command sent, in order
    uint64_t statusReads = 0;
    uint64_t busyStatusReads = 0;

  private:
    bool Decodes(uint32_t base, std::string& why) const;
    void Send(std::string& note);
    void Finish(std::string& note);

    Platform& platform_;
    std::map<uint16_t, Responder> responders_; // key: command << 8 | sub-command
    std::vector<uint32_t> bases_;
    uint8_t regs_[RegisterSpace] = {};
    const IpcCommandBehaviour* Behaviour(const IpcRequest& r) const;
    bool busy_ = false;
    bool stuck_ = false; // the command in flight never completes
    uint64_t busyLeft_ = 0;
    uint32_t statusBits_ = 0; // of the last completed command
};

} // namespace sim
