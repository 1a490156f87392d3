// The IPC mailbox command: reachability, the command table, input packing, the wait, the
// copy-back and the interrupt state around it all.
#include "chipset/IpcMailbox.h"
#include "chipset/RegisterAccess.h"
#include "sim/IpcMailboxDevice.h"
#include "support/TestBoard.h"

using namespace testsupport;

namespace {

// These are the standard PCI command and BAR0 registers of device 13, function 1. The value 6
// expected from the command register throughout the tests has bit 1 (memory decode) and bit 2 (bus
// mastering) set.
constexpr uint32_t ConfigCommand = PciConfigAddress(0, 13, 1, 0x04);
constexpr uint32_t ConfigBar = PciConfigAddress(0, 13, 1, 0x10);
// The mailbox registers sit at fixed distances from this BAR value: the command word at +0, status
// at +4, input words from +0x80 and output bytes from +0x90.
constexpr uint32_t Base = 0xFE042000;

// IfOn and IfOff differ only in the last field, the flag value that was read. Comparing with one
// or the other therefore also pins the interrupt state found on entry.
const Access IfOn{sim::AccessKind::ReadInterruptFlag, 0, 0, 1};
const Access IfOff{sim::AccessKind::ReadInterruptFlag, 0, 0, 0};
const Access Cli{sim::AccessKind::DisableInterrupts, 0, 0, 0};
const Access Sti{sim::AccessKind::EnableInterrupts, 0, 0, 0};

// A board built without this text starts with interrupts disabled, so each test that expects the
// closing Sti has to put it in front of its own settings.
const char* const InterruptsOn = "[cpu]\ninterrupts_enabled = true\n";

// The cast is unchecked, so the device registered at 0/13/1 has to be this model. Tests use the
// reference to read counters and requests that the access trace does not hold.
sim::IpcMailboxDevice& Mailbox(TestBoard& tb) {
    return *static_cast<sim::IpcMailboxDevice*>(tb.platform().FindPci(0, 13, 1));
}

// Reachability checks and the interrupt bracket with interrupts enabled on entry.
std::vector<Access> Bracketed(std::vector<Access> inner) {
    // The order matters: both configuration reads come before the flag is read, so a device found
    // unreachable leaves interrupts alone. The closing Sti belongs here only because IfOn was
    // read.
    std::vector<Access> out{R32(ConfigBar, Base), R32(ConfigCommand, 6), IfOn, Cli};
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(Sti);
    return out;
}

TEST(IpcMailboxTest, CommandWithoutDataIsOneCommandWordAndOneStatusRead) {
    TestBoard tb(InterruptsOn);
    // A null buffer of size 0 is accepted because this pair moves no data in either direction. The
    // final status, 0, becomes the return value.
    EXPECT_EQ(IpcMailboxCommand(0xED, 0, nullptr, 0), 0u);
    EXPECT_EQ(tb.Accesses(), Bracketed({W32(Base, 0x000000ED), R32(Base + 4, 0)}));
    EXPECT_TRUE(tb.platform().cpu.interruptsEnabled);
}

TEST(IpcMailboxTest, ReadPairCopiesTheOutputBytesOneByOne) {
    TestBoard tb(std::string(InterruptsOn) + R"(
[[ipc_mailbox.response]]
command = 0xEB
sub_command = 5
output = [0x78, 0x56, 0x34, 0x12]
)");
    // The buffer starts with values that differ from the response, so an output byte that was not
    // copied would show in the assembled word.
    uint8_t word[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(IpcMailboxCommand(0xEB, 5, word, 4), 0u);
    EXPECT_EQ(tb.Accesses(),
              Bracketed({W32(Base, 0x000050EB), R32(Base + 4, 0), R8(Base + 0x90, 0x78),
                         R8(Base + 0x91, 0x56), R8(Base + 0x92, 0x34), R8(Base + 0x93, 0x12)}));
    // The top byte is widened before the shift because a promoted int could not hold a byte of
    // 0x80 or more shifted by 24. It also makes the whole expression unsigned, like the expected
    // value.
    EXPECT_EQ(word[0] | word[1] << 8 | word[2] << 16 | uint32_t(word[3]) << 24, 0x12345678u);
}

// Input bytes go little-endian into words at 0x80, each written once; a partial last word
// has zeros above its bytes; the input size lands in bits 23:16 of the command word.
TEST(IpcMailboxTest, InputBytesArePackedIntoWordsBeforeTheCommandWord) {
    struct Case {
        uint8_t command, sub;
        std::vector<uint8_t> buffer;
        std::vector<Access> writes;
    };
    const std::vector<uint8_t> sixteen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // In the second case three bytes give 3 << 16 | 1 << 12 | 0xFF = 0x000310FF, and the only
    // input word is 0x00CCBBAA with its top byte zero. The writes are listed in order, so the
    // command word must come after all of its input.
    const Case cases[] = {
        {0xEB, 6, {0x11, 0x22, 0x33, 0x44}, {W32(Base + 0x80, 0x44332211), W32(Base, 0x000460EB)}},
        {0xFF, 1, {0xAA, 0xBB, 0xCC}, {W32(Base + 0x80, 0x00CCBBAA), W32(Base, 0x000310FF)}},
        {0xEE, 9, {0x5A}, {W32(Base + 0x80, 0x0000005A), W32(Base, 0x000190EE)}},
        {0xE8,
         3,
         sixteen,
         {W32(Base + 0x80, 0x04030201), W32(Base + 0x84, 0x08070605), W32(Base + 0x88, 0x0C0B0A09),
          W32(Base + 0x8C, 0x100F0E0D), W32(Base, 0x001030E8)}},
        {0xE4,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {W32(Base + 0x80, 0x04030201), W32(Base + 0x84, 0x08070605), W32(Base, 0x000810E4)}},
    };
    for (const Case& c : cases) {
        // A new board for each case keeps the trace and the received requests down to a single
        // command.
        TestBoard tb;
        std::vector<uint8_t> buffer = c.buffer;
        EXPECT_EQ(IpcMailboxCommand(c.command, c.sub, buffer.data(), uint32_t(buffer.size())), 0u);
        EXPECT_EQ(Writes(tb.platform().trace), c.writes) << std::hex << int(c.command);
        // Exactly one request must have arrived, which also makes the index on the next line
        // valid. The model then reports the true byte count: three bytes for the 0xFF case,
        // without the padding that filled the word.
        ASSERT_EQ(Mailbox(tb).received.size(), 1u);
        EXPECT_EQ(Mailbox(tb).received[0].input, c.buffer);
    }
}

// Every row of the command table: the input size in the command word, one input-area write
// per started word, one output-area byte read per output byte.
TEST(IpcMailboxTest, EveryTableRowMovesItsInputAndOutputSizes) {
    struct Row {
        uint8_t command;
        std::vector<uint8_t> subs;
        uint32_t input, output;
    };
    // Rows listed with sub-commands 0 and 15 accept that whole range and are tried at its two
    // ends. The other rows name their sub-commands one by one, since sizes change between them:
    // 0xEC/0xD takes 1 byte and returns 4, while 0xEC/0xE takes none and returns 2.
    const Row rows[] = {
        {0xE4, {0}, 1, 4},        {0xE4, {1}, 8, 0},          {0xE5, {0, 15}, 0, 0},
        {0xE7, {0}, 0, 8},        {0xE8, {0, 15}, 16, 0},     {0xE9, {0, 15}, 0, 0},
        {0xEA, {0}, 0, 1},        {0xEA, {1}, 1, 0},          {0xEB, {0}, 1, 2},
        {0xEB, {1}, 1, 0},        {0xEB, {2, 3, 5, 7}, 0, 4}, {0xEB, {4, 6, 8}, 4, 0},
        {0xEC, {0xB, 0xC}, 0, 0}, {0xEC, {0xD}, 1, 4},        {0xEC, {0xE}, 0, 2},
        {0xEC, {0xF}, 2, 0},      {0xED, {0, 15}, 0, 0},      {0xEE, {0, 15}, 1, 0},
        {0xEF, {0, 15}, 0, 0},    {0xF0, {0, 15}, 0, 0},      {0xFF, {0}, 2, 1},
        {0xFF, {1}, 3, 0},        {0xFF, {2}, 4, 1},
    };
    for (const Row& row : rows) {
        for (const uint8_t sub : row.subs) {
            TestBoard tb;
            // Sixteen bytes is the largest size in the table (the input of 0xE8). Passing the full
            // size for each row shows that the command word carries the table's input size and not
            // the caller's buffer size.
            uint8_t buffer[16] = {};
            EXPECT_EQ(IpcMailboxCommand(row.command, sub, buffer, sizeof buffer), 0u);
            uint32_t inputWrites = 0;
            uint32_t outputReads = 0;
            std::vector<uint32_t> commandWords;
            for (const Access& a : tb.Accesses()) {
                // All writes to the command register are collected, so comparing with a
                // one-element list below also proves that the command was issued once.
                if (a.kind == sim::AccessKind::MmioWrite && a.address == Base) {
                    commandWords.push_back(uint32_t(a.value));
                }
                // Each comparison adds 0 or 1. The input area ends where the output area begins,
                // at 0x90, and the output count takes single-byte reads only, so a wider read
                // would leave it short.
                inputWrites += a.kind == sim::AccessKind::MmioWrite && a.address >= Base + 0x80 &&
                               a.address < Base + 0x90;
                outputReads += a.kind == sim::AccessKind::MmioRead && a.width == 1 &&
                               a.address >= Base + 0x90 && a.address < Base + 0x98;
            }
            const std::string what = sim::Hex(row.command) + "/" + sim::Hex(sub);
            EXPECT_EQ(commandWords,
                      std::vector<uint32_t>{row.command | uint32_t(sub) << 12 | row.input << 16})
                << what;
            // Sizes round up to whole words: 0 bytes need no write, 1 to 4 bytes need one, 8 need
            // two and 16 need four.
            EXPECT_EQ(inputWrites, (row.input + 3) / 4) << what;
            EXPECT_EQ(outputReads, row.output) << what;
        }
    }
}

// Interrupts disabled on entry stay disabled, whether the command completes or times out.
TEST(IpcMailboxTest, InterruptsDisabledOnEntryStayDisabled) {
    // The command function is given no board: its accesses go to the board built last. That is why
    // the stuck board below takes over while this one still exists.
    TestBoard done;
    EXPECT_EQ(IpcMailboxCommand(0xED, 0, nullptr, 0), 0u);
    // Cli is issued even though the flag already read 0. What the saved flag decides is the end of
    // the sequence, where no Sti follows.
    EXPECT_EQ(done.Accesses(),
              (std::vector<Access>{R32(ConfigBar, Base), R32(ConfigCommand, 6), IfOff, Cli,
                                   W32(Base, 0x000000ED), R32(Base + 4, 0)}));
    EXPECT_FALSE(done.platform().cpu.interruptsEnabled);

    TestBoard stuck("[ipc_mailbox]\nnever_completes = true\n");
    // Only the result and the final interrupt state matter here, so the long run of status reads
    // is left out of the trace.
    stuck.platform().trace.enabled = false;
    EXPECT_EQ(IpcMailboxCommand(0xED, 0, nullptr, 0), IpcMailboxTimedOut);
    EXPECT_FALSE(stuck.platform().cpu.interruptsEnabled);
}

TEST(IpcMailboxTest, PairWithInputAndOutputOverwritesTheStartOfTheBuffer) {
    TestBoard tb(R"(
[[ipc_mailbox.response]]
command = 0xFF
sub_command = 2
output = [0x9C]
)");
    // One buffer serves both directions. All four bytes go out as 0x04030201, then the single
    // output byte replaces the first of them, so a caller that still needs its input must keep a
    // copy.
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(IpcMailboxCommand(0xFF, 2, buffer, 4), 0u);
    EXPECT_EQ(buffer[0], 0x9C);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(Writes(tb.platform().trace),
              (std::vector<Access>{W32(Base + 0x80, 0x04030201), W32(Base, 0x000420FF)}));
}

TEST(IpcMailboxTest, PairsOutsideTheTableAreRefusedWithoutTouchingTheMailbox) {
    struct Pair {
        uint8_t command, sub;
    };
    // Many of these pairs sit just beside valid ones: 0xE6 lies between 0xE5 and 0xE7, and 0xEC
    // accepts 0xB to 0xF, so 0xA and 0x10 miss by one. Sub-command 16 shifted left by 12 is
    // 0x10000, which would read as an input size of 1.
    const Pair refused[] = {{0xEB, 9},
                            {0xE6, 0},
                            {0xEC, 0xA},
                            {0xEC, 0x10},
                            {0xE3, 0},
                            {0xF1, 0},
                            {0xFE, 0},
                            {0xFF, 3},
                            {0xE4, 2},
                            {0xE7, 1},
                            {0xEA, 2},
                            {0xEB, 0xFF},
                            // Any-sub-command rows take 0 to 15 only: 16 would reach the size.
                            {0xE5, 16},
                            {0xED, 0x80},
                            {0xF0, 0xFF}};
    for (const Pair p : refused) {
        TestBoard tb(InterruptsOn);
        // The buffer is large enough for any row, so the refusal can only come from the pair
        // itself.
        uint8_t buffer[16] = {};
        EXPECT_EQ(IpcMailboxCommand(p.command, p.sub, buffer, sizeof buffer), IpcMailboxRefused)
            << std::hex << int(p.command) << "/" << int(p.sub);
        // An empty bracket means the refusal is decided after interrupts were disabled. This exit
        // therefore has to enable them again, just like a completed command.
        EXPECT_EQ(tb.Accesses(), Bracketed({}));
    }
    // Interrupts disabled on entry stay disabled.
    TestBoard off;
    EXPECT_EQ(IpcMailboxCommand(0xE6, 0, nullptr, 0), IpcMailboxRefused);
    EXPECT_EQ(off.Accesses(),
              (std::vector<Access>{R32(ConfigBar, Base), R32(ConfigCommand, 6), IfOff, Cli}));
    EXPECT_FALSE(off.platform().cpu.interruptsEnabled);
}

// The buffer must hold the larger of input and output whenever the pair moves data; command
// 0xE4 is no exception (sub-command 0 would otherwise copy 4 bytes into a 1-byte buffer).
TEST(IpcMailboxTest, MissingOrShortBuffersAreRefused) {
    // The null flag is separate from the size so that a missing buffer can be paired with a
    // sufficient size, as in 0xE7/0 with size 8. That case must be refused for the pointer alone.
    struct Case {
        uint8_t command, sub;
        bool null;
        uint32_t size;
    };
    // The limit is the larger direction. 0xE4/0 with size 1 could hold its input but not its 4
    // output bytes, and 0xFF/2 with size 3 could hold its output but not its 4 input bytes.
    const Case refused[] = {
        {0xE7, 0, false, 7},  {0xE7, 0, true, 8},  {0xE4, 0, false, 0}, {0xE4, 0, false, 1},
        {0xE4, 0, true, 0},   {0xE4, 1, false, 7}, {0xEB, 6, true, 4},  {0xEB, 6, false, 3},
        {0xE8, 0, false, 15}, {0xFF, 1, false, 2}, {0xFF, 2, false, 3}, {0xEA, 0, true, 0},
    };
    for (const Case c : refused) {
        TestBoard tb(InterruptsOn);
        uint8_t buffer[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(IpcMailboxCommand(c.command, c.sub, c.null ? nullptr : buffer, c.size),
                  IpcMailboxRefused)
            << std::hex << int(c.command) << "/" << int(c.sub) << " size " << c.size;
        EXPECT_EQ(tb.Accesses(), Bracketed({}));
        EXPECT_EQ(buffer[0], 9);
    }
    // Exactly large enough is accepted.
    TestBoard tb;
    uint8_t buffer[4] = {0x42};
    // Size 4 is the larger of 1 byte in and 4 bytes out. Only the first byte is sent, so the
    // command word carries size 1: 0x000100E4.
    EXPECT_EQ(IpcMailboxCommand(0xE4, 0, buffer, 4), 0u);
    EXPECT_EQ(Writes(tb.platform().trace),
              (std::vector<Access>{W32(Base + 0x80, 0x42), W32(Base, 0x000100E4)}));
}

TEST(IpcMailboxTest, ErrorStatusIsReturnedAndNothingIsCopiedBack) {
    TestBoard tb(std::string(InterruptsOn) + R"(
[[ipc_mailbox.response]]
command = 0xEB
sub_command = 5
output = [1, 2, 3, 4]
error = true
)");
    uint8_t word[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    // The error shows as bit 1 of the status, and the raw value 2 is handed to the caller. The
    // access list ends with that status read, so the configured output bytes are not even fetched.
    EXPECT_EQ(IpcMailboxCommand(0xEB, 5, word, 4), 2u);
    EXPECT_EQ(tb.Accesses(), Bracketed({W32(Base, 0x000050EB), R32(Base + 4, 2)}));
    EXPECT_EQ(word[0], 0xAA);
    EXPECT_EQ(word[3], 0xDD);
}

TEST(IpcMailboxTest, BusyStatusIsPolledUntilItClears) {
    TestBoard tb("[ipc_mailbox]\nbusy_reads = 3\n");
    EXPECT_EQ(IpcMailboxCommand(0xED, 0, nullptr, 0), 0u);
    // Keeping only memory reads drops the command write and the interrupt accesses. The first two
    // that remain are the configuration reads, which the comparison skips. The status then has bit
    // 0 set three times before it clears.
    const auto acc = HardwareAccesses(tb.platform().trace, {sim::AccessKind::MmioRead});
    EXPECT_EQ(std::vector<Access>(acc.begin() + 2, acc.end()),
              (std::vector<Access>{R32(Base + 4, 1), R32(Base + 4, 1), R32(Base + 4, 1),
                                   R32(Base + 4, 0)}));
}

// A mailbox that never completes: the wait gives up after IpcMailboxWaitReads status reads
// (counted by the model with the trace off) and interrupts are enabled again.
TEST(IpcMailboxTest, MailboxThatNeverCompletesTimesOutAndRestoresInterrupts) {
    TestBoard tb(std::string(InterruptsOn) + "[ipc_mailbox]\nnever_completes = true\n");
    uint8_t word[4] = {7, 7, 7, 7};
    EXPECT_EQ(IpcMailboxCommand(0xEB, 5, word, 4), IpcMailboxTimedOut);
    // The count is exact, so the wait must neither stop early nor make one more read after the
    // limit.
    EXPECT_EQ(Mailbox(tb).statusReads, uint64_t(IpcMailboxWaitReads));
    // The whole wait is one run record, and the report names the wait that ran out.
    const auto polls = sim::LongPolls(tb.platform().trace);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].first.address, Base + 4);
    EXPECT_EQ(polls[0].first.registerName, "status");
    EXPECT_EQ(polls[0].first.count, uint64_t(IpcMailboxWaitReads)); // one run record
    EXPECT_EQ(polls[0].poll.reads, uint64_t(IpcMailboxWaitReads));
    // The time between the first and last read covers one interval fewer than there are reads:
    // three reads would span two access costs.
    EXPECT_EQ(polls[0].lastTimeNs - polls[0].first.timeNs,
              uint64_t(IpcMailboxWaitReads - 1) * tb.platform().costs.mmioNs);
    EXPECT_NE(polls[0].waitRanOut.find("IPC mailbox"), std::string::npos);
    EXPECT_TRUE(tb.platform().cpu.interruptsEnabled);
    EXPECT_EQ(word[0], 7);
    // Distinct from any status value (bit 0 set) and from the other results.
    EXPECT_EQ(IpcMailboxTimedOut & 1, 1u);
    // A caller can thus tell a command that was started and never finished from a device that was
    // not reached at all.
    EXPECT_NE(IpcMailboxTimedOut, IpcMailboxNotReady);
}

TEST(IpcMailboxTest, UnreachableDeviceIsNotReadyAndInterruptsAreNotTouched) {
    // Each entry spoils one condition. Command value 2 has memory decode without bus mastering and
    // 4 has the reverse, so both bits are required together.
    const char* const platforms[] = {
        "[ipc_mailbox]\npresent = false\n",  // reads all ones
        "[ipc_mailbox]\nbar = 0\n",          // BAR not programmed
        "[ipc_mailbox]\ncommand = 0x0002\n", // no bus mastering
        "[ipc_mailbox]\ncommand = 0x0004\n", // no memory decode
    };
    for (const char* p : platforms) {
        TestBoard tb(std::string(InterruptsOn) + p);
        EXPECT_EQ(IpcMailboxCommand(0xED, 0, nullptr, 0), IpcMailboxNotReady) << p;
        const auto acc = tb.Accesses();
        // Both registers are read even when the BAR alone already rules the device out. With
        // exactly two accesses, there is no room for a flag read, a Cli or a mailbox access.
        ASSERT_EQ(acc.size(), 2u) << p;
        EXPECT_EQ(acc[0].address, ConfigBar);
        EXPECT_EQ(acc[1].address, ConfigCommand);
    }
}

TEST(IpcMailboxModelTest, ResponderSeesTheRequestAndTheReportListsCommands) {
    TestBoard tb;
    // The callback computes the response from the request, here the input byte plus one followed
    // by 0x80. The false marks the response as free of error.
    Mailbox(tb).SetResponder(0xEB, 0, [](const sim::IpcRequest& r) {
        return sim::IpcResponse{{uint8_t(r.input[0] + 1), 0x80}, false};
    });
    // This pair takes one byte in and returns two. 0x41 goes out, then 0x42 and 0x80 come back
    // over the whole buffer, and the report must list a single input byte despite the buffer size
    // of 2.
    uint8_t buffer[2] = {0x41, 0};
    EXPECT_EQ(IpcMailboxCommand(0xEB, 0, buffer, 2), 0u);
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_EQ(buffer[1], 0x80);
    std::vector<sim::ReportSection> sections;
    for (auto& r : tb.board.reporters) {
        r(tb.board, sections);
    }
    // The checks sit inside a condition, so without this flag the test would pass when no mailbox
    // section was reported.
    bool found = false;
    for (auto& s : sections) {
        if (s.key == "ipc_mailbox") {
            found = true;
            const nlohmann::json commands = sim::ToJson(s.data);
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0]["command"], 0xEB);
            EXPECT_EQ(commands[0]["sub_command"], 0);
            EXPECT_EQ(commands[0]["input"], nlohmann::json::array({0x41}));
            EXPECT_EQ(commands[0]["output"], nlohmann::json::array({0x42, 0x80}));
        }
    }
    EXPECT_TRUE(found);
}

} // namespace
