/*
 * Builds a PE image, a policy table and a HOB list as byte vectors for the fuzz code. Each builder
 * starts from zeroed bytes and stores little-endian fields at fixed offsets, so whatever is not
 * written stays zero. The table and the list grow entry by entry, and the table's total size and
 * count are filled in last. Sizes are cut to 16 bits without a check, so inputs must stay small.
 */
#include "fuzz/SyntheticInputs.h"

#include <cstring>

namespace fuzzinputs {

void Put16(uint8_t* P, uint16_t V) {
    P[0] = uint8_t(V);
    P[1] = uint8_t(V >> 8);
}

void Put32(uint8_t* P, uint32_t V) {
    for (int i = 0; i < 4; ++i) {
        P[i] = uint8_t(V >> (8 * i));
    }
}

// File offsets equal RVAs: the PE signature is at 0x40, the optional header at 0x58, the section
// header at 0x58 + 0xE0 = 0x138 and the section data at 0x200.
Bytes MakePe32(uint32_t Base) {
    constexpr uint32_t PointerRva = 0x200;
    Bytes p(0x240, 0);
    p[0] = 'M';
    p[1] = 'Z';
    Put32(&p[0x3C], 0x40);
    std::memcpy(&p[0x40], "PE\0\0", 4);
    Put16(&p[0x44], 0x14C);
    Put16(&p[0x46], 1);    // one section
    Put16(&p[0x54], 0xE0); // optional header size
    uint8_t* o = &p[0x58];
    Put16(o, 0x10B);
    Put32(o + 16, 0x200); // entry point
    Put32(o + 28, Base);
    Put32(o + 32, 0x20);  // section alignment
    Put32(o + 36, 0x20);  // file alignment
    Put32(o + 56, 0x240); // size of image
    Put32(o + 60, 0x200); // size of headers
    Put16(o + 68, 11);    // subsystem
    Put32(o + 92, 16);
    // Data directory 5, at 8 bytes each. Its 12 bytes are an 8-byte block header, one 2-byte entry
    // and a zero entry as padding.
    Put32(o + 96 + 5 * 8, 0x220); // base relocations
    Put32(o + 96 + 5 * 8 + 4, 12);
    uint8_t* s = o + 0xE0;
    std::memcpy(s, ".text", 5);
    Put32(s + 8, 0x40);
    Put32(s + 12, 0x200);
    Put32(s + 16, 0x40);
    Put32(s + 20, 0x200);
    Put32(s + 36, 0x60000020); // code, execute, read
    Put32(&p[PointerRva], Base + 0x210);
    Put32(&p[0x220], PointerRva & ~0xFFFu);
    Put32(&p[0x224], 12);
    // Type 3 is a 32-bit fix-up. With PointerRva 0x200 the page is 0 and the entry 0x3200, which
    // names the pointer stored above.
    Put16(&p[0x228], uint16_t((3 << 12) | (PointerRva & 0xFFF)));
    return p;
}

Bytes MakePolicyTable(const std::vector<PolicyBlock>& Blocks) {
    Bytes t(0x24, 0);
    for (const PolicyBlock& b : Blocks) {
        const size_t at = t.size();
        // A block shorter than its header still has the header in the table.
        t.resize(at + (b.Size < 0x1C ? 0x1C : b.Size), 0);
        Put16(&t[at + 2], b.Size);
        std::memcpy(&t[at + 8], b.Guid, 16);
    }
    Put16(&t[0x02], uint16_t(t.size()));
    Put16(&t[0x1E], uint16_t(Blocks.size()));
    return t;
}

Bytes MakeHobList(const std::vector<Hob>& Hobs) {
    Bytes list(0x38, 0); // hand-off HOB
    Put16(&list[0], 0x0001);
    Put16(&list[2], 0x38);
    for (const Hob& h : Hobs) {
        const size_t at = list.size();
        // Header plus payload is rounded up to 8 bytes: a 0x4C-byte payload gives 0x54, then 0x58.
        // The length field includes the zero padding, so the next HOB starts aligned.
        const size_t length = (8 + h.Payload.size() + 7) & ~size_t(7);
        list.resize(at + length, 0);
        Put16(&list[at], h.Type);
        Put16(&list[at + 2], uint16_t(length));
        std::memcpy(&list[at + 8], h.Payload.data(), h.Payload.size());
    }
    const size_t end = list.size();
    list.resize(end + 8, 0);
    Put16(&list[end], 0xFFFF);
    Put16(&list[end + 2], 8);
    return list;
}

} // namespace fuzzinputs
