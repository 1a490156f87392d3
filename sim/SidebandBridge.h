// The sideband bridge at 0:13:0: its configuration space (ids, command, BAR, message
// registers, hide control) and its 16 MiB memory window, both leading to one SidebandFabric.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "sim/SidebandFabric.h"

namespace sim {

// How message transactions behave. The defaults are the real bridge's: a transaction is done
// before the bridge answers the next access.
struct SidebandMessageBehaviour {
    uint32_t busyReads = 0;             // status reads that show busy after a start
    uint8_t response = 0;               // response code (bits 2:1) of a completed transaction
    bool neverCompletes = false;        // a started transaction stays busy
    uint64_t busyBeforeStartReads = 0;  // status reads that show busy before the first start
    bool alwaysBusyBeforeStart = false; // busy before the first start, for good
    std::vector<uint8_t> opcodes;       // transactions the settings above apply to; empty: all
};

// How the transactions that match one rule behave, in place of the settings above. A rule
// matches on each of port, opcode and offset that it gives.
struct SidebandTransactionRule {
    std::optional<uint8_t> port, opcode;
    std::optional<uint32_t> offset;
    uint32_t busyReads = 0;
    bool neverCompletes = false;
    uint8_t response = 0;
    uint64_t remaining = UINT64_MAX; // matching transactions it still applies to
    uint64_t matched = 0;
};

class SidebandBridge : public PciFunction {
  public:
    SidebandBridge(Platform& platform, SidebandFabric& fabric);

    bool Visible() const override { return !hidden; }
    uint64_t ConfigRead(uint32_t offset, unsigned width, std::string& note) override;
    void ConfigWrite(uint32_t offset, unsigned width, uint64_t value, std::string& note) override;
    // Hidden, or a status that stays busy: a poll reads the same again and again.
    bool ReadRepeats(uint32_t offset, unsigned width) const override;
    void RepeatedReads(uint32_t offset, unsigned width, uint64_t reads) override;

    // Makes the window reachable at base (a 16 MiB aligned address) when nothing else claims
    // that range; it decodes only while the BAR and the command register say so.
    void MapWindow(uint32_t base);
    // Back to the state at reset with the current message settings.
    void ResetMessageState();
    uint64_t WindowRead(uint32_t base, uint32_t offset, unsigned width, std::string& note);
    void WindowWrite(uint32_t base, uint32_t offset, unsigned width, uint64_t value,
                     std::string& note);

    bool hidden = false;
    SidebandMessageBehaviour message;
    std::vector<SidebandTransactionRule> rules; // the first that matches wins

    // What happened, for tests and the report.
    uint64_t statusReads = 0;     // reads of the status register while visible
    uint64_t busyStatusReads = 0; // of which showed busy
    uint64_t transactionsStarted = 0;
    uint64_t transactionsCompleted = 0;
    struct RegisterUse {
        uint64_t windowReads = 0, windowWrites = 0, messageReads = 0, messageWrites = 0;
    };
    std::map<uint64_t, RegisterUse> uses; // by SidebandFabric::Key

  private:
    enum class Phase { BeforeFirstStart, Idle, InFlight, Stuck };
    // A transaction as the message registers described it when it was started.
    struct Transaction {
        uint8_t port = 0;
        uint32_t offset = 0;
        bool offsetCut = false; // 0xDC held offset bits above bit 31
        uint8_t opcode = 0;
        uint8_t byteEnables = 0;
        uint8_t functionId = 0;
    };
    Transaction Capture() const;
    static std::string Details(const Transaction& t);
    bool Affected(uint8_t opcode) const;
    bool WindowDecodes(uint32_t base, std::string& why) const;
    uint16_t StatusValue(); // advances the busy countdowns by one read
    void Start(std::string& note);
    void Complete(std::string& note);

    Platform& platform_;
    SidebandFabric& fabric_;
    std::vector<uint32_t> windowBases_;
    Phase phase_ = Phase::BeforeFirstStart;
    uint64_t busyLeft_ = 0;
    uint8_t lastResponse_ = 0;
    uint8_t pendingResponse_ = 0;
    Transaction pending_;
};

} // namespace sim
