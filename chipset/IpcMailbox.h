// The command mailbox of device 0:13:1.
#pragma once

#include <stdint.h>

// Results besides a status register value (which always has its busy bit, bit 0, clear).
constexpr uint32_t IpcMailboxNotReady = 0x80000006u; // device unreachable; nothing done
constexpr uint32_t IpcMailboxRefused = 0x80000000u;  // pair or buffer refused; nothing sent
// The command was sent but the mailbox stayed busy for IpcMailboxWaitReads status reads.
// Bit 0 is set, so it cannot be mistaken for a status value.
constexpr uint32_t IpcMailboxTimedOut = 0x80000007u;

// The wait for a command gives up after this many status reads: over 100 ms even at the
// fastest register reads, far longer than a command should take.
constexpr uint32_t IpcMailboxWaitReads = 0x100000;

// Buffer supplies the pair's input and receives its output (both from its start); it must
// hold the larger of the two whenever the pair moves data, and may be null for pairs that
// move none.
uint32_t IpcMailboxCommand(uint8_t Command, uint8_t SubCommand, uint8_t* Buffer, uint32_t Size);
