// Plain memory operations with no hardware effect. Written as loops so that the module needs
// nothing from a C library; the compiler may still turn them into memcpy/memset calls, which
// the target image supplies itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pi/Types.h"

inline void CopyMem(void* Destination, const void* Source, size_t Length) {
    auto* d = static_cast<uint8_t*>(Destination);
    auto* s = static_cast<const uint8_t*>(Source);
    if (d == s || Length == 0) {
        return;
    }
    if (d < s) {
        for (size_t i = 0; i < Length; ++i) {
            d[i] = s[i];
        }
    } else {
        for (size_t i = Length; i > 0; --i) {
            d[i - 1] = s[i - 1];
        }
    }
}

inline void ZeroMem(void* Buffer, size_t Length) {
    auto* b = static_cast<uint8_t*>(Buffer);
    for (size_t i = 0; i < Length; ++i) {
        b[i] = 0;
    }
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
