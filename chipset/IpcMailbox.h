// The command mailbox of device 0:13:1.
#pragma once

#include <stdint.h>

// Results besides a status register value.
constexpr uint32_t IpcMailboxNotReady = 0x80000006u;
constexpr uint32_t IpcMailboxRefused = 0x80000000u;

uint32_t IpcMailboxCommand(uint8_t Command, uint8_t SubCommand, uint8_t* Buffer, uint32_t Size);
