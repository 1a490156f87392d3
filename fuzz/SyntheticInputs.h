// Small well-formed inputs for the fuzz targets: the seeds that fuzz/make-seeds writes, and the
// file that the volume target inserts.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzzinputs {

using Bytes = std::vector<uint8_t>;

void Put16(uint8_t* P, uint16_t V);
void Put32(uint8_t* P, uint32_t V);

// A 32-bit PE image of one section that holds a pointer to itself and the base relocation for
// it, linked at Base.
Bytes MakePe32(uint32_t Base);

// A policy table: the header with its size and count fields, then each block with its size
// field and GUID (the GUIDs in their in-memory byte order), the rest zero. A block whose size
// field is below its header (zero, say) is followed by the next after its header.
struct PolicyBlock {
    uint8_t Guid[16];
    uint16_t Size;
};
Bytes MakePolicyTable(const std::vector<PolicyBlock>& Blocks);

// A HOB list: a hand-off HOB, the given HOBs (type, payload) and the end-of-list HOB.
struct Hob {
    uint16_t Type;
    Bytes Payload;
};
Bytes MakeHobList(const std::vector<Hob>& Hobs);

} // namespace fuzzinputs
