// An access that reaches nothing carries the same typed facts whichever model holds the address:
// `unclaimed`, and for a configuration access a PCI target that no function claimed.
#include "chipset/RegisterAccess.h"
#include "support/TestBoard.h"

#include <functional>

using namespace testsupport;

namespace {

const char* const Devices = "[debug_unit]\n[ipc_mailbox]\n[smbus]\n[sideband_bridge]\n";

// One configuration write on bus 0, with the width in bytes. A case lists its writes in the order
// they are made.
struct Config {
    uint32_t device, function, offset, width, value;
};

TEST(UnclaimedAccess, EveryModelMarksAnAccessItDoesNotDecode) {
    constexpr uint32_t DebugUnitBar = 0xD3600000, MailboxBar = 0xFE042000;
    constexpr uint32_t SidebandWindow = 0xD0000000;
    // The setups place a base address at 0x10 or 0x20, then write the command register at 0x04: 2
    // turns on memory decoding, 1 turns on I/O decoding, 0 turns both off. In 0xEFA1 the low bit
    // marks an I/O base, so the ports start at 0xEFA0. The sideband cases first write 0 to 0xE1,
    // because a hidden bridge would not take the other writes. A 4-byte read at window offset 2
    // covers bytes 2 to 5 and so crosses into the next register.
    struct Case {
        const char* what;
        std::vector<Config> setup;
        std::function<void(sim::Platform&)> access;
        bool unclaimed;
    } cases[] = {
        {"debug unit registers, memory space off",
         {{0, 2, 0x10, 4, DebugUnitBar}, {0, 2, 0x04, 2, 0}},
         [](sim::Platform& p) { p.MmioRead(DebugUnitBar, 4); },
         true},
        {"debug unit window controller, memory space off",
         {{0, 2, 0x10, 4, DebugUnitBar}, {0, 2, 0x04, 2, 0}},
         [](sim::Platform& p) { p.MmioWrite(DebugUnitBar + 0xA0000, 4, 1); },
         true},
        {"debug unit buffer, memory space off",
         {{0, 2, 0x10, 4, DebugUnitBar}, {0, 2, 0x04, 2, 0}},
         [](sim::Platform& p) { p.MmioWrite(DebugUnitBar + 0x80000, 4, 1); },
         true},
        {"debug unit registers, decoded",
         {{0, 2, 0x10, 4, DebugUnitBar}, {0, 2, 0x04, 2, 2}},
         [](sim::Platform& p) { p.MmioRead(DebugUnitBar, 4); },
         false},
        {"IPC mailbox, memory space off",
         {{13, 1, 0x10, 4, MailboxBar}, {13, 1, 0x04, 2, 0}},
         [](sim::Platform& p) { p.MmioWrite(MailboxBar + 0x80, 4, 1); },
         true},
        {"IPC mailbox, decoded",
         {{13, 1, 0x10, 4, MailboxBar}, {13, 1, 0x04, 2, 2}},
         [](sim::Platform& p) { p.MmioRead(MailboxBar + 4, 4); },
         false},
        {"SMBus, I/O space off",
         {{31, 1, 0x20, 4, 0xEFA1}, {31, 1, 0x04, 2, 0}},
         [](sim::Platform& p) { p.IoRead(0xEFA0, 1); },
         true},
        {"SMBus, decoded",
         {{31, 1, 0x20, 4, 0xEFA1}, {31, 1, 0x04, 2, 1}},
         [](sim::Platform& p) { p.IoRead(0xEFA0, 1); },
         false},
        {"sideband window, an access across two registers",
         {{13, 0, 0xE1, 1, 0}, {13, 0, 0x10, 4, SidebandWindow}, {13, 0, 0x04, 2, 2}},
         [](sim::Platform& p) { p.MmioRead(SidebandWindow + 2, 4); },
         true},
        {"sideband window, one register",
         {{13, 0, 0xE1, 1, 0}, {13, 0, 0x10, 4, SidebandWindow}, {13, 0, 0x04, 2, 2}},
         [](sim::Platform& p) { p.MmioRead(SidebandWindow, 4); },
         false},
    };
    for (const Case& c : cases) {
        // A new board for each case keeps base addresses and command bits from carrying over.
        TestBoard tb(Devices);
        for (const Config& w : c.setup) {
            tb.platform().MmioWrite(PciConfigAddress(0, w.device, w.function, w.offset), w.width,
                                    w.value);
        }
        c.access(tb.platform());
        // The access under test has to be the last one made, since its entry is taken from the end
        // of the trace.
        const sim::TraceEntry& e = tb.platform().trace.entries.back();
        EXPECT_EQ(e.unclaimed, c.unclaimed) << c.what;
        // Even an unclaimed access names a device, which separates a model that declines from an
        // address no model holds.
        EXPECT_FALSE(e.device.empty()) << c.what << ": the model holds the address";
    }
}

// A hidden bridge answers no configuration cycle but the one that shows it again.
TEST(UnclaimedAccess, AHiddenFunctionIsAnsweredByNoFunction) {
    TestBoard tb(Devices);
    sim::Platform& p = tb.platform();
    const uint32_t hide = PciConfigAddress(0, 13, 0, 0xE1);
    p.MmioWrite(hide, 1, 1);
    const struct {
        bool write;
        uint32_t offset;
        bool unclaimed;
    } cases[] = {{false, 0x00, true}, {true, 0x04, true}, {true, 0xE1, false}};
    for (const auto& c : cases) {
        // Hiding again at the start of each round makes the cases independent of their order.
        p.MmioWrite(hide, 1, 1);
        const uint32_t at = PciConfigAddress(0, 13, 0, c.offset);
        if (c.write) {
            // The write to 0xE1 stores 1 again, so the bridge stays hidden and yet claims the
            // cycle. This shows that the register answers whatever value is written.
            p.MmioWrite(at, 1, c.offset == 0xE1 ? 1 : 0);
        } else {
            // All ones is what a PCI read returns when no function responds.
            EXPECT_EQ(p.MmioRead(at, 2), 0xFFFFu);
        }
        const sim::TraceEntry& e = p.trace.entries.back();
        ASSERT_TRUE(e.pci.has_value());
        EXPECT_EQ(e.unclaimed, c.unclaimed) << c.offset;
        // The two facts have to be opposites here: a configuration access is unclaimed exactly
        // when its PCI target was not claimed.
        EXPECT_EQ(e.pci->claimed, !c.unclaimed) << c.offset;
    }
}

} // namespace
