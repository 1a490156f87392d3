// The IPC mailbox: one command at a time, with interrupts masked from the first mailbox write
// to the last read, and only the (command, sub-command) pairs the unit understands.
#include "chipset/IpcMailbox.h"

#include "chipset/RegisterAccess.h"

namespace {
constexpr uint32_t ConfigCommand = PciConfigAddress(0, 13, 1, 0x04);
constexpr uint32_t ConfigBar = PciConfigAddress(0, 13, 1, 0x10);
constexpr uint32_t DecodeAndBusMaster = (1u << 1) | (1u << 2);

constexpr uint32_t CommandWord = 0x00;
constexpr uint32_t Status = 0x04;
constexpr uint32_t InputArea = 0x80;
constexpr uint32_t OutputArea = 0x90;
constexpr uint32_t StatusBusy = 1u << 0;
constexpr uint32_t StatusError = 1u << 1;

// Sub-commands accepted by a row, one bit each. Sub-commands go into bits 15:12 of the
// command word, so nothing above 15 is ever accepted.
constexpr uint16_t AnySub = 0xFFFF;
constexpr uint16_t Sub(unsigned n) {
    return uint16_t(1u << n);
}

// Packed: five bytes a row rather than six in the image's read-only data.
struct __attribute__((packed)) IpcCommandRow {
    uint8_t Command;
    uint16_t SubCommands;
    uint8_t InputBytes;
    uint8_t OutputBytes;
};

static const IpcCommandRow IpcCommandTable[] = {
    {0xE4, Sub(0), 1, 4},
    {0xE4, Sub(1), 8, 0},
    {0xE5, AnySub, 0, 0},
    {0xE7, Sub(0), 0, 8},
    {0xE8, AnySub, 16, 0},
    {0xE9, AnySub, 0, 0},
    {0xEA, Sub(0), 0, 1},
    {0xEA, Sub(1), 1, 0},
    {0xEB, Sub(0), 1, 2},
    {0xEB, Sub(1), 1, 0},
    {0xEB, Sub(2) | Sub(3) | Sub(5) | Sub(7), 0, 4},
    {0xEB, Sub(4) | Sub(6) | Sub(8), 4, 0},
    {0xEC, Sub(0xB) | Sub(0xC), 0, 0},
    {0xEC, Sub(0xD), 1, 4},
    {0xEC, Sub(0xE), 0, 2},
    {0xEC, Sub(0xF), 2, 0},
    {0xED, AnySub, 0, 0},
    {0xEE, AnySub, 1, 0},
    {0xEF, AnySub, 0, 0},
    {0xF0, AnySub, 0, 0},
    {0xFF, Sub(0), 2, 1},
    {0xFF, Sub(1), 3, 0},
    {0xFF, Sub(2), 4, 1},
};

const IpcCommandRow* FindCommand(uint8_t Command, uint8_t SubCommand) {
    if (SubCommand > 15) {
        return nullptr;
    }
    for (const IpcCommandRow& row : IpcCommandTable) {
        if (row.Command == Command && (row.SubCommands & Sub(SubCommand)) != 0) {
            return &row;
        }
    }
    return nullptr;
}

// Input bytes packed little-endian, four to a word, each word written once in order.
// Out of line, which the image is smaller for; the mailbox is not on a hot path.
__attribute__((noinline)) void LoadInput(uint32_t Base, const uint8_t* Buffer, uint32_t Count) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < Count; ++i) {
        word |= uint32_t(Buffer[i]) << (8 * (i % 4));
        if (i % 4 == 3 || i + 1 == Count) {
            MmioWrite32(Base + InputArea + 4 * (i / 4), word);
            word = 0;
        }
    }
}

uint32_t SendCommand(uint32_t Base, uint8_t Command, uint8_t SubCommand, uint8_t* Buffer,
                     uint32_t Size) {
    const IpcCommandRow* row = FindCommand(Command, SubCommand);
    if (row == nullptr) {
        return IpcMailboxRefused;
    }
    // Input and output share the buffer, so it must hold the larger of the two.
    const uint32_t needed = row->InputBytes > row->OutputBytes ? row->InputBytes : row->OutputBytes;
    if (needed != 0 && (Buffer == nullptr || Size < needed)) {
        return IpcMailboxRefused;
    }
    LoadInput(Base, Buffer, row->InputBytes);
    MmioWrite32(Base + CommandWord, uint32_t(Command) | (uint32_t(SubCommand) << 12) |
                                        (uint32_t(row->InputBytes) << 16));
    uint32_t status = StatusBusy;
    for (uint32_t i = 0; i < IpcMailboxWaitReads && (status & StatusBusy) != 0; ++i) {
        status = MmioRead32(Base + Status);
    }
    if ((status & StatusBusy) != 0) {
        return IpcMailboxTimedOut;
    }
    if ((status & StatusError) == 0 && row->OutputBytes != 0 && Buffer != nullptr && Size != 0) {
        for (uint32_t k = 0; k < row->OutputBytes; ++k) {
            Buffer[k] = MmioRead8(Base + OutputArea + k);
        }
    }
    return status;
}
} // namespace

uint32_t IpcMailboxCommand(uint8_t Command, uint8_t SubCommand, uint8_t* Buffer, uint32_t Size) {
    const uint32_t base = MmioRead32(ConfigBar) & 0xFFFFFFF0u;
    const uint32_t command = MmioRead32(ConfigCommand);
    if (base == 0 || base == 0xFFFFFFF0u || (command & DecodeAndBusMaster) != DecodeAndBusMaster) {
        return IpcMailboxNotReady;
    }
    const bool interruptsWereEnabled = InterruptsEnabled();
    DisableInterrupts();
    const uint32_t result = SendCommand(base, Command, SubCommand, Buffer, Size);
    if (interruptsWereEnabled) {
        EnableInterrupts();
    }
    return result;
}
