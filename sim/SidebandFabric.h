// The sideband fabric behind the bridge at 0:13:0: one register store by (port, offset),
// the same whether a register is reached through the bridge's memory window or through its
// message registers. Models of the units on the fabric preload registers or attach hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace sim {

class SidebandFabric {
  public:
    // A unit's register with side effects: called instead of the plain store.
    struct Hook {
        std::function<uint32_t(uint32_t stored)> read;               // may be empty
        std::function<void(uint32_t& stored, uint32_t value)> write; // may be empty
    };

    // Accesses arriving from the bridge (traced by the bridge, not here).
    uint32_t Read(uint8_t port, uint32_t offset);
    void Write(uint8_t port, uint32_t offset, uint32_t value);

    // Configuration registers of the functions behind a port (message opcodes 4 and 5),
    // kept per function id. One never written for that function reads the port's plain
    // register at the same offset.
    uint32_t ConfigRead(uint8_t port, uint8_t functionId, uint32_t offset) const;
    void ConfigWrite(uint8_t port, uint8_t functionId, uint32_t offset, uint32_t value) {
        config_[ConfigKey(port, functionId, offset)] = value;
    }
    static uint64_t ConfigKey(uint8_t port, uint8_t functionId, uint32_t offset) {
        return (uint64_t(port) << 40) | (uint64_t(functionId) << 32) | offset;
    }

    // Set-up and inspection, no side effects.
    void Poke(uint8_t port, uint32_t offset, uint32_t value) { store_[Key(port, offset)] = value; }
    uint32_t Peek(uint8_t port, uint32_t offset) const;
    void SetHook(uint8_t port, uint32_t offset, Hook hook) { hooks_[Key(port, offset)] = hook; }
    // Every register written so far, for reports and tests.
    const std::map<uint64_t, uint32_t>& registers() const { return store_; }
    static uint64_t Key(uint8_t port, uint32_t offset) { return (uint64_t(port) << 32) | offset; }
    static std::string Name(uint8_t port, uint32_t offset); // "sb 0xA9:0x213C"

  private:
    std::map<uint64_t, uint32_t> store_;
    std::map<uint64_t, Hook> hooks_;
    std::map<uint64_t, uint32_t> config_; // by ConfigKey
};

} // namespace sim
