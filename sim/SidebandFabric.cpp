// The sideband fabric's register store. Registers never written read 0.
#include "sim/SidebandFabric.h"

#include <cstdio>

namespace sim {

// A read hook gets the stored value and its result goes back to the caller without being stored,
// so a value that must last has to be written by other means.
uint32_t SidebandFabric::Read(uint8_t port, uint32_t offset) {
    const uint64_t key = Key(port, offset);
    auto h = hooks_.find(key);
    if (h != hooks_.end() && h->second.read) {
        return h->second.read(Peek(port, offset));
    }
    return Peek(port, offset);
}

// The write hook works on a copy of the stored value, 0 if there was none, and may change it by
// reference. That copy is stored afterwards, so the register appears in registers() even when the
// hook left it alone.
void SidebandFabric::Write(uint8_t port, uint32_t offset, uint32_t value) {
    const uint64_t key = Key(port, offset);
    auto h = hooks_.find(key);
    if (h != hooks_.end() && h->second.write) {
        uint32_t stored = Peek(port, offset);
        h->second.write(stored, value);
        store_[key] = stored;
        return;
    }
    store_[key] = value;
}

uint32_t SidebandFabric::ConfigRead(uint8_t port, uint8_t functionId, uint32_t offset) const {
    auto it = config_.find(ConfigKey(port, functionId, offset));
    return it == config_.end() ? Peek(port, offset) : it->second;
}

uint32_t SidebandFabric::Peek(uint8_t port, uint32_t offset) const {
    auto it = store_.find(Key(port, offset));
    return it == store_.end() ? 0 : it->second;
}

// The widths are minimums: offset 0x12345 prints all five digits.
std::string SidebandFabric::Name(uint8_t port, uint32_t offset) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "sb 0x%02X:0x%04X", port, offset);
    return buf;
}

} // namespace sim
