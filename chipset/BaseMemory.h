// Plain memory operations with no hardware effect. CopyMem and ZeroMem are the compiler's
// memmove and memset, which the target image supplies itself (target/CompilerSupport.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pi/Types.h"

// Overlap-safe. The image's memmove and memset copy and fill a word at a time.
inline void CopyMem(void* Destination, const void* Source, size_t Length) {
    __builtin_memmove(Destination, Source, Length);
}

inline void ZeroMem(void* Buffer, size_t Length) {
    __builtin_memset(Buffer, 0, Length);
}

inline void CopyGuid(EFI_GUID* Destination, const EFI_GUID* Source) {
    CopyMem(Destination, Source, sizeof(EFI_GUID));
}

// Little-endian field access at a byte offset of a record exchanged with other modules.
inline uint8_t ReadU8(const void* Base, uint32_t Offset) {
    return static_cast<const uint8_t*>(Base)[Offset];
}
inline uint16_t ReadU16(const void* Base, uint32_t Offset) {
    auto* p = static_cast<const uint8_t*>(Base) + Offset;
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t ReadU32(const void* Base, uint32_t Offset) {
    auto* p = static_cast<const uint8_t*>(Base) + Offset;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void WriteU8(void* Base, uint32_t Offset, uint8_t Value) {
    static_cast<uint8_t*>(Base)[Offset] = Value;
}
inline void WriteU16(void* Base, uint32_t Offset, uint16_t Value) {
    auto* p = static_cast<uint8_t*>(Base) + Offset;
    p[0] = uint8_t(Value);
    p[1] = uint8_t(Value >> 8);
}
inline void WriteU32(void* Base, uint32_t Offset, uint32_t Value) {
    auto* p = static_cast<uint8_t*>(Base) + Offset;
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(Value >> (8 * i));
    }
}
inline void WriteU64(void* Base, uint32_t Offset, uint64_t Value) {
    WriteU32(Base, Offset, uint32_t(Value));
    WriteU32(Base, Offset + 4, uint32_t(Value >> 32));
}
inline uint64_t ReadU64(const void* Base, uint32_t Offset) {
    return uint64_t(ReadU32(Base, Offset)) | (uint64_t(ReadU32(Base, Offset + 4)) << 32);
}
