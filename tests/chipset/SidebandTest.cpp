// Sideband access: the window and message paths, the hide bracket around every access, the
// fixed-window operations and the full message transaction with its failures.
#include "chipset/Sideband.h"
#include "sim/SidebandBridge.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

constexpr uint32_t Cfg(uint32_t reg) {
    return SidebandBridgeConfig(reg);
}
constexpr uint32_t VendorId = Cfg(0x00), Command = Cfg(0x04), Bar = Cfg(0x10);
// The message registers differ in width: address, data and extended address are 32 bits wide,
// while status and routing are adjacent 16-bit registers. The expected accesses below check the
// width as well as the address.
constexpr uint32_t MsgAddress = Cfg(0xD0), MsgData = Cfg(0xD4), MsgStatus = Cfg(0xD8);
constexpr uint32_t MsgRouting = Cfg(0xDA), MsgExtended = Cfg(0xDC), Hide = Cfg(0xE1);
// A register's window address is this base ORed with the port shifted left by 16 and the offset.
// Port 0x97 with offset 0x10 gives 0xD0970010.
constexpr uint32_t Window = 0xD0000000;

// The window counts as usable when the BAR's top byte is neither 0x00 nor 0xFF and command bit 1
// is set. Both hold here.
const char* const WindowUsable = R"(
[sideband_bridge]
bar = 0xD0000000
command = 0x0006
)";
const char* const HiddenWithWindow = R"(
[sideband_bridge]
hidden = true
bar = 0xD0000000
command = 0x0006
)";
// With no BAR or command given, both read as 0 once the bridge is uncovered, so this platform
// forces the message path.
const char* const HiddenNoBar = R"(
[sideband_bridge]
hidden = true
)";

// The cast is unchecked and relies on the bridge model being the device at 0/13/0. The reference
// gives access to the hidden state and the status read counters.
sim::SidebandBridge& Bridge(TestBoard& tb) {
    return *static_cast<sim::SidebandBridge*>(tb.platform().FindPci(0, 13, 0));
}

// Joins the pieces in argument order, so an expected sequence can be read as detection, checks,
// access and hiding.
std::vector<Access> Concat(std::initializer_list<std::vector<Access>> parts) {
    std::vector<Access> out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The checks every window-or-message operation makes on a visible bridge.
std::vector<Access> Checks(uint32_t bar, uint16_t command) {
    // These reads only choose the path. When the window is chosen, the BAR is read once more
    // before the access, so the tests list R32(Bar, ...) again after these two.
    return {R32(Bar, bar), R16(Command, command)};
}

std::vector<Access> MessageRead(uint8_t port, uint32_t offset, uint32_t result) {
    // The extended address and data registers are cleared first. In the status word 0x0601 the
    // high byte is the read opcode 6 and bit 0 starts the transaction, so address and routing must
    // be in place before it.
    return {W32(MsgExtended, 0),
            W32(MsgData, 0),
            W32(MsgAddress, (uint32_t(port) << 24) | offset),
            W16(MsgRouting, 0xF000),
            W16(MsgStatus, 0x0601),
            R32(MsgData, result)};
}

std::vector<Access> MessageWrite(uint8_t port, uint32_t offset, uint32_t value) {
    // A write uses opcode 7 and must load the data register before the status write starts it. The
    // routing value 0xF000 enables all four bytes.
    return {W32(MsgAddress, (uint32_t(port) << 24) | offset), W16(MsgRouting, 0xF000),
            W32(MsgExtended, 0), W32(MsgData, value), W16(MsgStatus, 0x0701)};
}

// Whether an access reached the sideband register by the given path, as the bridge records it.
bool Reached(TestBoard& tb, uint8_t port, uint32_t offset, const std::string& path) {
    for (auto& e : tb.platform().trace.entries) {
        // The sideband field is optional and is tested first, since entries for ordinary
        // configuration accesses do not carry one.
        if (e.sideband && e.sideband->port == port && e.sideband->offset == offset &&
            e.sideband->path == path) {
            return true;
        }
    }
    return false;
}

TEST(SidebandTest, VisibleBridgeWithUsableWindowUsesOneWindowAccess) {
    TestBoard tb(WindowUsable);
    // Poke sets the register inside the model and leaves no trace entry, so the access list below
    // holds only what the code under test did.
    tb.board.sideband->Poke(0x97, 0x10, 0xCAFEF00D);
    EXPECT_EQ(SidebandRead32(0x97, 0x10), 0xCAFEF00Du);
    SidebandWrite32(0xA9, 0x213C, 0x12345678);
    const uint16_t vid = SocVendorId;
    // The first read returns the real vendor ID, which shows the bridge is visible, so no write to
    // the hide register appears. The write address is 0xD0000000 | 0xA9 << 16 | 0x213C =
    // 0xD0A9213C.
    EXPECT_EQ(tb.Accesses(), Concat({{R16(VendorId, vid)},
                                     Checks(Window, 6),
                                     {R32(Bar, Window), R32(0xD0970010, 0xCAFEF00D)},
                                     {R16(VendorId, vid)},
                                     Checks(Window, 6),
                                     {R32(Bar, Window), W32(0xD0A9213C, 0x12345678)}}));
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x213C), 0x12345678u);
    EXPECT_TRUE(Reached(tb, 0xA9, 0x213C, "window"));
}

// Top byte 0x00 or 0xFF, or memory decode off: the message registers, with no busy wait, and
// the data register read right after the start holds the answer.
TEST(SidebandTest, UnusableWindowFallsBackToTheMessageRegisters) {
    struct Case {
        uint32_t bar;
        uint16_t command;
    };
    for (const Case c :
         {Case{0x00000000, 0x0006}, Case{0xFF000000, 0x0006}, Case{0xD0000000, 0x0004}}) {
        TestBoard tb("[sideband_bridge]\nbar = " + std::to_string(c.bar) +
                     "\ncommand = " + std::to_string(c.command) + "\n");
        tb.board.sideband->Poke(0xB3, 0xFC, 0x00004000);
        EXPECT_EQ(SidebandRead32(0xB3, 0xFC), 0x00004000u);
        SidebandWrite32(0xD1, 0x3400, 0x4);
        const uint16_t vid = SocVendorId;
        // The BAR and command are still read before the choice falls on the message registers.
        // After the start, no status read appears in either direction.
        EXPECT_EQ(tb.Accesses(), Concat({{R16(VendorId, vid)},
                                         Checks(c.bar, c.command),
                                         MessageRead(0xB3, 0xFC, 0x4000),
                                         {R16(VendorId, vid)},
                                         Checks(c.bar, c.command),
                                         MessageWrite(0xD1, 0x3400, 0x4)}))
            << std::hex << c.bar << " " << c.command;
        EXPECT_EQ(tb.board.sideband->Peek(0xD1, 0x3400), 0x4u);
    }
}

TEST(SidebandTest, BothPathsReachTheSameRegisters) {
    TestBoard tb; // BAR not programmed yet: messages
    SidebandWrite32(0x84, 0x40, 0x11111111);
    tb.board.sideband->Poke(0x88, 0x80, 0x22222222);
    EXPECT_EQ(SidebandRead32(0x88, 0x80), 0x22222222u);
    // Programming the BAR and then setting memory decode switches the same board from messages to
    // the window, so values written by one path can be read by the other.
    MmioWrite32(Bar, Window);
    MmioWrite16(Command, 0x0002);
    // Clearing the trace makes the index below count from the next operation: entries 0 to 3 are
    // the vendor ID, the BAR, the command and the BAR again, and entry 4 is the window access.
    tb.ClearTrace();
    EXPECT_EQ(SidebandRead32(0x84, 0x40), 0x11111111u);
    SidebandWrite32(0x88, 0x80, 0x33333333);
    EXPECT_EQ(tb.board.sideband->Peek(0x88, 0x80), 0x33333333u);
    EXPECT_EQ(tb.Accesses()[4], R32(0xD0840040, 0x11111111));
    // The same register carries the same name on both paths.
    TestBoard msg;
    // The board built last receives this read. Its BAR is not programmed, so the same port and
    // offset now travel as a message.
    SidebandRead32(0x84, 0x40);
    EXPECT_TRUE(Reached(msg, 0x84, 0x0040, "messages"));
    EXPECT_TRUE(Reached(tb, 0x84, 0x0040, "window"));
}

TEST(SidebandTest, HiddenBridgeIsUncoveredAroundEachAccessAndHiddenAgain) {
    TestBoard tb(HiddenWithWindow);
    SidebandWrite32(0x97, 0x20, 0xA5A5A5A5);
    // A vendor ID of 0xFFFF means the bridge is hidden. It has to be uncovered before the BAR and
    // command can be read, and the final write of 1 restores the state found on entry.
    EXPECT_EQ(tb.Accesses(), Concat({{R16(VendorId, 0xFFFF), W8(Hide, 0x00)},
                                     Checks(Window, 6),
                                     {R32(Bar, Window), W32(0xD0970020, 0xA5A5A5A5)},
                                     {W8(Hide, 0x01)}}));
    EXPECT_TRUE(Bridge(tb).hidden);

    TestBoard noBar(HiddenNoBar);
    noBar.board.sideband->Poke(0x97, 0x24, 7);
    EXPECT_EQ(SidebandRead32(0x97, 0x24), 7u);
    // The message path needs the same bracket, because its registers lie in the configuration
    // space that hiding covers. The result is read before the bridge is hidden again.
    EXPECT_EQ(noBar.Accesses(), Concat({{R16(VendorId, 0xFFFF), W8(Hide, 0x00)},
                                        Checks(0, 0),
                                        MessageRead(0x97, 0x24, 7),
                                        {W8(Hide, 0x01)}}));
    EXPECT_TRUE(Bridge(noBar).hidden);
}

TEST(SidebandTest, AndThenOrIsAReadAndAWriteEachWithItsOwnBracket) {
    TestBoard tb(HiddenWithWindow);
    tb.board.sideband->Poke(0xC6, 0xF38, 0x000000FF);
    // The AND mask is applied before the OR: 0xFF & 0xFFFFFFFE = 0xFE, and 0xFE | 0x100 = 0x1FE.
    // The bridge is hidden again between the read and the write, so the pair is not one
    // uninterrupted step.
    SidebandAndThenOr32(0xC6, 0xF38, 0xFFFFFFFE, 0x00000100);
    EXPECT_EQ(tb.Accesses(), Concat({{R16(VendorId, 0xFFFF), W8(Hide, 0)},
                                     Checks(Window, 6),
                                     {R32(Bar, Window), R32(0xD0C60F38, 0xFF), W8(Hide, 1)},
                                     {R16(VendorId, 0xFFFF), W8(Hide, 0)},
                                     Checks(Window, 6),
                                     {R32(Bar, Window), W32(0xD0C60F38, 0x1FE), W8(Hide, 1)}}));
}

TEST(SidebandTest, UnalignedOffsetTakesTheMessagePathAndIsRefusedByTheWindowRead) {
    TestBoard tb(WindowUsable);
    // Offset 0x202 is not a multiple of 4. The general write still performs it, but through the
    // message registers, although the window is usable.
    SidebandWrite32(0x97, 0x202, 0x5);
    const uint16_t vid = SocVendorId;
    EXPECT_EQ(tb.Accesses(),
              Concat({{R16(VendorId, vid)}, Checks(Window, 6), MessageWrite(0x97, 0x202, 0x5)}));
    tb.ClearTrace();
    uint32_t out = 0x600DF00D;
    // The fixed-window read has no message fallback, so an unaligned offset or a null result
    // pointer is refused before any access. The caller's variable keeps its old value.
    EXPECT_EQ(SidebandWindowRead32(0xB3, 0x202, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(SidebandWindowRead32(0xB3, 0x0, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, 0x600DF00Du);
    EXPECT_TRUE(tb.Accesses().empty());
}

// The window ORs offset bits 23:16 into the port field; the message path carries them in the
// address register, so the two paths reach different registers.
TEST(SidebandTest, OffsetAboveSixteenBitsReachesAnotherRegisterOnTheWindow) {
    TestBoard window(WindowUsable);
    // Port 0x88 gives 0x880000, and ORing in 0x20104 gives 0x8A0104. The write therefore lands in
    // port 0x8A at offset 0x0104, and the register with the full offset stays 0.
    SidebandWrite32(0x88, 0x20104, 0xABCD);
    EXPECT_EQ(window.Accesses().back(), W32(0xD08A0104, 0xABCD));
    EXPECT_EQ(window.board.sideband->Peek(0x8A, 0x0104), 0xABCDu);
    EXPECT_EQ(window.board.sideband->Peek(0x88, 0x20104), 0u);
    EXPECT_TRUE(Reached(window, 0x8A, 0x0104, "window"));

    TestBoard messages;
    SidebandWrite32(0x88, 0x20104, 0xABCD);
    const auto acc = messages.Accesses();
    // The last five accesses are the whole message write, and the first of them carries the offset
    // unmasked below the port: 0x88020104.
    EXPECT_EQ(std::vector<Access>(acc.end() - 5, acc.end()), MessageWrite(0x88, 0x20104, 0xABCD));
    EXPECT_EQ(acc[acc.size() - 5], W32(MsgAddress, 0x88020104));
    EXPECT_EQ(messages.board.sideband->Peek(0x88, 0x20104), 0xABCDu);
    EXPECT_TRUE(Reached(messages, 0x88, 0x20104, "messages"));

    // The offset is ORed into the port field, not added: bit 19 is already set by port 0x88.
    TestBoard read(WindowUsable);
    read.board.sideband->Poke(0x88, 0x0000, 0x5A5A);
    // Port 0x88 shifted left by 16 is 0x880000, which already contains bit 19, so ORing in 0x80000
    // changes nothing. An addition would have given 0x900000, which is port 0x90.
    EXPECT_EQ(SidebandRead32(0x88, 0x80000), 0x5A5Au);
    EXPECT_EQ(read.Accesses().back().address, 0xD0880000u);
}

TEST(SidebandTest, WindowReadUsesTheFixedBaseWithoutLookingAtTheBar) {
    TestBoard tb(HiddenWithWindow);
    tb.board.sideband->Poke(0xB4, 0x0, 0x00003210);
    uint32_t map = 0;
    EXPECT_EQ(SidebandWindowRead32(0xB4, 0x0, &map), EFI_SUCCESS);
    EXPECT_EQ(map, 0x3210u);
    // The bracket is the same as for the general read, but the BAR and command checks are absent.
    // A caller must know that the window is already set up at the fixed base.
    EXPECT_EQ(tb.Accesses(), (std::vector<Access>{R16(VendorId, 0xFFFF), W8(Hide, 0),
                                                  R32(0xD0B40000, 0x3210), W8(Hide, 1)}));
    // Without a programmed BAR nothing decodes the fixed window.
    TestBoard noBar;
    // Success here does not mean that a register answered: with nothing decoding the address, the
    // read gives all ones. Callers have to judge the value themselves.
    EXPECT_EQ(SidebandWindowRead32(0xB4, 0x0, &map), EFI_SUCCESS);
    EXPECT_EQ(map, 0xFFFFFFFFu);
    const auto& entries = noBar.platform().trace.entries;
    const auto read = std::find_if(entries.begin(), entries.end(), [](const sim::TraceEntry& e) {
        return e.kind == sim::AccessKind::MmioRead && e.address == 0xD0B40000u;
    });
    // The entry must exist before it is dereferenced. It is marked unclaimed and has no sideband
    // target, which separates a read that nobody answered from a register that really holds all
    // ones.
    ASSERT_NE(read, entries.end());
    EXPECT_TRUE(read->unclaimed);
    EXPECT_FALSE(read->sideband.has_value());
}

TEST(SidebandTest, BlockBitIsSetThroughTheFixedWindowAndNotWrittenWhenTheReadFails) {
    TestBoard tb(HiddenWithWindow);
    tb.board.sideband->Poke(0xA9, 0x213C, 0xF00F00FF);
    // The argument is a block base and the register lies 0x3C above it in port 0xA9: 0x2100 gives
    // 0x213C. Setting bit 8 turns 0xF00F00FF into 0xF00F01FF and leaves the other bits as read.
    SetSidebandBlockBit8(0x2100);
    EXPECT_EQ(tb.Accesses(),
              (std::vector<Access>{R16(VendorId, 0xFFFF), W8(Hide, 0), R32(0xD0A9213C, 0xF00F00FF),
                                   W8(Hide, 1), R16(VendorId, 0xFFFF), W8(Hide, 0),
                                   W32(0xD0A9213C, 0xF00F01FF), W8(Hide, 1)}));
    EXPECT_EQ(tb.board.sideband->Peek(0xA9, 0x213C), 0xF00F01FFu);
    tb.ClearTrace();
    SetSidebandBlockBit8(0x2101); // offset 0x213D is not a register
    // The odd offset makes the read fail before any access. Without a value to modify, the write
    // is skipped too.
    EXPECT_TRUE(tb.Accesses().empty());
}

// SidebandMessage ------------------------------------------------------------------------

struct MessageResult {
    EFI_STATUS status;
    uint32_t data;
    uint8_t response;
};

MessageResult SendConfigRead(uint32_t waitReads = SidebandMessageWaitReads,
                             uint64_t offset = 0xFC) {
    // The starting values are ones a transaction would not normally give, so a test can tell a
    // field that was left alone from one that was written.
    MessageResult r{0, 0xDEADBEEF, 0xAA};
    r.status = SidebandMessageBounded(0xB3, offset, 4, false, 0xF, 0, 0xA0, &r.data, &r.response,
                                      waitReads);
    return r;
}

TEST(SidebandMessageTest, SuccessfulTransactionWritesTheFieldsWaitsAndReadsTheData) {
    TestBoard tb;
    tb.board.sideband->Poke(0xB3, 0xFC, 0x00004000);
    // Bits 6:0 of the status register survive the opcode write; bits 15:7 are replaced.
    Bridge(tb).Set16(0xD8, 0xFF78);
    uint32_t data = 0;
    uint8_t response = 0xAA;
    EXPECT_EQ(SidebandMessage(0xB3, 0xFC, 4, false, 0xF, 0, 0xA0, &data, &response), EFI_SUCCESS);
    EXPECT_EQ(data, 0x4000u);
    EXPECT_EQ(response, 0);
    const uint16_t vid = SocVendorId;
    // The first status read checks that bit 0 is clear. The opcode write then keeps 0x78 and adds
    // 4 << 8, giving 0x0478, and setting bit 0 gives 0x0479 to start. One more read finds the bit
    // clear, and only then is the data fetched.
    EXPECT_EQ(tb.Accesses(), (std::vector<Access>{R16(VendorId, vid), R16(MsgStatus, 0xFF78),
                                                  W32(MsgAddress, 0xB30000FC), W32(MsgExtended, 0),
                                                  R16(MsgStatus, 0xFF78), W16(MsgStatus, 0x0478),
                                                  W16(MsgRouting, 0xF0A0), W32(MsgData, 0),
                                                  R16(MsgStatus, 0x0478), W16(MsgStatus, 0x0479),
                                                  R16(MsgStatus, 0x0478), R32(MsgData, 0x4000)}));
    EXPECT_TRUE(Reached(tb, 0xB3, 0x00FC, "messages"));
}

TEST(SidebandMessageTest, FieldsArePackedAsTheBridgeExpects) {
    TestBoard tb;
    uint32_t data = 0;
    uint8_t response = 0;
    // Bit-7 flag, a routing field wider than 3 bits and byte enables wider than 4 bits.
    EXPECT_EQ(SidebandMessage(0x42, 0x123456, 7, true, 0x13, 0xD, 0x98, &data, &response),
              EFI_SUCCESS);
    const auto acc = tb.Accesses();
    // Only the low 16 offset bits go into the address register. The rest, 0x12, goes into the
    // extended register, so the full offset 0x123456 is split across two writes that must both
    // precede the start.
    EXPECT_EQ(acc[2], W32(MsgAddress, 0x42003456));
    EXPECT_EQ(acc[3], W32(MsgExtended, 0x12));
    // The opcode 7 goes to bits 15:8 and the flag to bit 7, giving 0x0780.
    EXPECT_EQ(acc[5], W16(MsgStatus, 0x0780));
    // Wide arguments are cut to their fields: 0x13 keeps 3 for bits 15:12, 0xD keeps 5 for bits
    // 10:8, and 0x98 fills the low byte, giving 0x3598.
    EXPECT_EQ(acc[6], W16(MsgRouting, 0x3598));
    EXPECT_TRUE(Reached(tb, 0x42, 0x123456, "messages"));
    // The extended address takes offset bits 47:16.
    tb.ClearTrace();
    // The offset shifted right by 16 is 0x12340000. The trace was cleared first so that index 3 is
    // again the extended address write.
    SidebandMessage(0x42, 0x0000123400005678ull, 4, false, 0xF, 0, 0, &data, &response);
    EXPECT_EQ(tb.Accesses()[3], W32(MsgExtended, 0x12340000));
}

TEST(SidebandMessageTest, ErrorResponseIsReturnedAndTheDataKept) {
    for (unsigned code = 1; code <= 3; ++code) {
        TestBoard tb(HiddenNoBar + std::string("[sideband_bridge.message]\nresponse = ") +
                     std::to_string(code) + "\n");
        const MessageResult r = SendConfigRead();
        EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
        EXPECT_EQ(r.response, code);
        EXPECT_EQ(r.data, 0xDEADBEEFu);
        const auto acc = tb.Accesses();
        // The response code sits in bits 2:1 of the status, so code 2 reads as 0x0404. The hide
        // write follows directly, which shows that the data register is not read after an error.
        EXPECT_EQ(acc[acc.size() - 2], R16(MsgStatus, 0x0400 | (code << 1)));
        EXPECT_EQ(acc.back(), W8(Hide, 1));
        EXPECT_TRUE(Bridge(tb).hidden);
    }
}

TEST(SidebandMessageTest, BusyReadsAreWaitedOutBeforeAndAfterTheStart) {
    TestBoard tb(R"(
[sideband_bridge.message]
busy_before_start_reads = 2
busy_reads = 3
)");
    tb.board.sideband->Poke(0xB3, 0xFC, 0x1234);
    const MessageResult r = SendConfigRead();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.data, 0x1234u);
    // Entry 0 is the vendor ID read, so the idle wait begins at entry 1: two busy reads and a
    // third with bit 0 clear. Nothing is written to the bridge until that wait ends.
    const auto acc = tb.Accesses();
    EXPECT_EQ(std::vector<Access>(acc.begin() + 1, acc.begin() + 4),
              (std::vector<Access>{R16(MsgStatus, 1), R16(MsgStatus, 1), R16(MsgStatus, 0)}));
    EXPECT_EQ(
        std::vector<Access>(acc.end() - 5, acc.end()),
        (std::vector<Access>{R16(MsgStatus, 0x0401), R16(MsgStatus, 0x0401), R16(MsgStatus, 0x0401),
                             R16(MsgStatus, 0x0400), R32(MsgData, 0x1234)}));
}

// The bound is exercised with a small count; the real operation uses the same code with
// SidebandMessageWaitReads.
TEST(SidebandMessageTest, TransactionThatNeverCompletesGivesResponseFourAfterTheBound) {
    // Over 268 million reads would be too slow to run here, so the constant is pinned at compile
    // time and the tests pass their own small limits.
    static_assert(SidebandMessageWaitReads == 0x0FFFFFFF);
    TestBoard tb(HiddenNoBar + std::string("[sideband_bridge.message]\nnever_completes = true\n"));
    const uint64_t before = Bridge(tb).statusReads;
    const MessageResult r = SendConfigRead(40);
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    // The hardware field has two bits and can give only 0 to 3. Response 4 therefore cannot be
    // mistaken for an answer from the bridge.
    EXPECT_EQ(r.response, 4);
    EXPECT_EQ(r.data, 0xDEADBEEFu);
    // One idle read, the reads of the two read-modify-writes, then the 40 of the wait.
    EXPECT_EQ(Bridge(tb).statusReads - before, 1u + 2u + 40u);
    // All 40 reads of the wait saw the busy bit, and the three before the start did not. The limit
    // thus counts only the reads of this wait.
    EXPECT_EQ(Bridge(tb).busyStatusReads, 40u);
    const auto acc = tb.Accesses();
    EXPECT_EQ(acc[acc.size() - 2], R16(MsgStatus, 0x0401));
    EXPECT_EQ(acc.back(), W8(Hide, 1));
}

TEST(SidebandMessageTest, BridgeBusyBeforeTheStartWritesNothingAndKeepsTheResponse) {
    TestBoard tb(HiddenNoBar +
                 std::string("[sideband_bridge.message]\nalways_busy_before_start = true\n"));
    const MessageResult r = SendConfigRead(25);
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    // The response stays as the caller set it because no transaction was started, unlike a timeout
    // after the start, which stores 4. A caller should give it a starting value to tell the two
    // apart.
    EXPECT_EQ(r.response, 0xAA);
    std::vector<Access> expected{R16(VendorId, 0xFFFF), W8(Hide, 0)};
    // The limit applies to the idle wait as well: 25 reads with bit 0 set, then only the hide
    // write.
    expected.insert(expected.end(), 25, R16(MsgStatus, 0x0001));
    expected.push_back(W8(Hide, 1));
    EXPECT_EQ(tb.Accesses(), expected);
}

TEST(SidebandMessageTest, VisibleBridgeIsNeverHiddenEvenWhenTheTransactionFails) {
    TestBoard tb("[sideband_bridge.message]\nnever_completes = true\n");
    // The failing exit must also remember how the bridge was found. It was visible on entry, so
    // hiding it during cleanup would take it away from later users.
    SendConfigRead(3);
    for (auto& a : tb.Accesses()) {
        EXPECT_NE(a.address, Hide) << a;
    }
}

// The model ------------------------------------------------------------------------------

TEST(SidebandBridgeModelTest, HiddenBridgeReadsAllOnesAndHonoursOnlyTheHideControl) {
    TestBoard tb(HiddenWithWindow);
    EXPECT_EQ(MmioRead32(Bar), 0xFFFFFFFFu);
    // This write must have no effect. The read after uncovering returns the configured BAR and not
    // 0xC0000000.
    MmioWrite32(Bar, 0xC0000000);
    MmioWrite8(Hide, 0);
    EXPECT_EQ(MmioRead32(Bar), Window); // the write while hidden was ignored
    EXPECT_EQ(MmioRead16(VendorId), SocVendorId);
    // The BAR keeps only its top byte.
    MmioWrite32(Bar, 0xFFFFFFFF);
    // Keeping only the top byte aligns the window to 16 MB, which leaves 8 bits for the port and
    // 16 for the offset.
    EXPECT_EQ(MmioRead32(Bar), 0xFF000000u);
}

TEST(SidebandBridgeModelTest, WindowDecodesOnlyWithTheBarProgrammedAndMemoryDecodeOn) {
    TestBoard tb;
    tb.board.sideband->Poke(0xA9, 0x0, 0x77);
    EXPECT_EQ(MmioRead32(0xD0A90000), 0xFFFFFFFFu);
    MmioWrite32(Bar, Window);
    // A programmed BAR alone is not enough: the address still reads all ones until command bit 1
    // is set on the next line.
    EXPECT_EQ(MmioRead32(0xD0A90000), 0xFFFFFFFFu);
    MmioWrite16(Command, 2);
    EXPECT_EQ(MmioRead32(0xD0A90000), 0x77u);
    // Moved elsewhere: the window follows the BAR.
    MmioWrite32(Bar, 0xC1000000);
    EXPECT_EQ(MmioRead32(0xD0A90000), 0xFFFFFFFFu);
    // Only the top address byte changes with the BAR. Port 0xA9 and offset 0 keep their places
    // below it, and the register keeps its value.
    EXPECT_EQ(MmioRead32(0xC1A90000), 0x77u);
}

TEST(SidebandBridgeModelTest, PlatformFilePreloadsRegistersAndTheReportNamesThem) {
    TestBoard tb(R"(
[sideband_bridge]
bar = 0xD0000000
command = 2
registers = { "0xB3:0x00FC" = 0x4000, "0x88:0x20100" = 5 }
)");
    EXPECT_EQ(tb.board.sideband->Peek(0xB3, 0xFC), 0x4000u);
    EXPECT_EQ(tb.board.sideband->Peek(0x88, 0x20100), 5u);
    // One read and one write through the window create the two report entries checked below. The
    // preloaded register in port 0x88 is never accessed and does not appear in the report.
    SidebandRead32(0xB3, 0xFC);
    SidebandWrite32(0xB3, 0x1FC, 9);
    std::vector<sim::ReportSection> sections;
    for (auto& r : tb.board.reporters) {
        r(tb.board, sections);
    }
    const sim::ReportSection* s = nullptr;
    for (auto& sec : sections) {
        // The previous value is kept when the key does not match, so a later section cannot reset
        // the pointer to null.
        s = sec.key == "sideband" ? &sec : s;
    }
    ASSERT_NE(s, nullptr);
    const nlohmann::json data = sim::ToJson(s->data);
    ASSERT_EQ(data["registers"].size(), 2u);
    EXPECT_EQ(data["registers"][0]["offset"], 0xFC);
    EXPECT_EQ(data["registers"][0]["window_reads"], 1);
    // The second entry was neither preloaded nor read, only written. Its name still has to contain
    // the port and the offset padded to four digits.
    const std::string name = data["registers"][1]["name"];
    EXPECT_NE(name.find("sb 0xB3:0x01FC"), std::string::npos) << name;
}

TEST(SidebandBridgeModelTest, BadRegisterNamesAreRejected) {
    // The first key has no offset part and the second has a port, 0x1B3, that does not fit in 8
    // bits. Both must stop the board from being built, so a mistyped platform file cannot run with
    // a register silently left out.
    EXPECT_THROW(TestBoard("[sideband_bridge]\nregisters = { \"0xB3\" = 1 }\n"), sim::ConfigError);
    EXPECT_THROW(TestBoard("[sideband_bridge]\nregisters = { \"0x1B3:0\" = 1 }\n"),
                 sim::ConfigError);
}

} // namespace
