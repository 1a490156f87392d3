// The firmware records that the simulator builds or decodes, each described once, in
// sim/records.toml: field name, platform-file key, offset and width. Policy builders, the PEI
// core, report decoders, the window module and the tests all read and write records through
// these tables. The module keeps its own constants: the host restating each layout
// independently is what lets it check the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pi/Types.h"

namespace sim {

class Platform;

struct RecordField {
    std::string name;    // as the firmware's engineers call it
    std::string key;     // platform-file key that sets it; "" where no file sets it
    uint32_t offset;     // bytes from the record's start (for a list: of its first element)
    uint32_t width;      // bytes: 1, 2, 4, 8, or 16 for a GUID
    uint32_t count = 1;  // elements of a list of equal fields
    uint32_t stride = 0; // bytes from one element to the next
    uint32_t At(uint32_t index = 0) const { return offset + index * stride; }
    // One past the last byte of the field (of its last element for a list).
    uint32_t End() const { return At(count - 1) + width; }
    bool IsGuid() const { return width == 16; }
    uint64_t Max() const { return width >= 8 ? UINT64_MAX : (1ull << (8 * width)) - 1; }
};

struct RecordLayout {
    std::string name;
    uint32_t size; // bytes the producer gives the record
    std::vector<RecordField> fields;
    // The field of that name; a name the table does not hold is a fault of the caller.
    const RecordField& Field(std::string_view fieldName) const;
};

namespace records {
// Policy tables and blocks.
extern const RecordLayout ConfigBlockTableHeader;
extern const RecordLayout ConfigBlockHeader;
extern const RecordLayout DebugUnitConfig;
extern const RecordLayout GraphicsConfig;
extern const RecordLayout RootPortResetConfig;
// HOBs.
extern const RecordLayout HobHeader;
extern const RecordLayout GuidHob;
extern const RecordLayout HandoffHob;
extern const RecordLayout ResourceDescriptorHob;
extern const RecordLayout MemoryAllocationHob;
extern const RecordLayout DebugUnitHob;
extern const RecordLayout DebugUnitMemoryHob;
// The firmware's shared data record and the parameter block it points to.
extern const RecordLayout SharedGlobalData;
extern const RecordLayout PlatformParameterBlock;
} // namespace records

// Little-endian values of 1 to 8 bytes.
uint64_t ReadLe(const uint8_t* bytes, unsigned width);
void WriteLe(uint8_t* bytes, unsigned width, uint64_t value);

// A record in memory: its layout, where it is, and how many of its bytes exist there (a short
// record holds only the fields that end inside it).
class RecordView {
  public:
    RecordView(const RecordLayout& layout, uint8_t* bytes, uint32_t length)
        : layout_(&layout), bytes_(bytes), length_(length) {}
    RecordView(const RecordLayout& layout, const uint8_t* bytes, uint32_t length)
        : RecordView(layout, const_cast<uint8_t*>(bytes), length) {}

    const RecordLayout& layout() const { return *layout_; }
    uint32_t length() const { return length_; }
    bool Holds(std::string_view field, uint32_t index = 0) const;
    // Reading or writing a field the record does not hold is a fault of the caller.
    uint64_t Get(std::string_view field, uint32_t index = 0) const;
    void Set(std::string_view field, uint64_t value, uint32_t index = 0);
    EFI_GUID Guid(std::string_view field) const;
    void SetGuid(std::string_view field, const EFI_GUID& guid);

  private:
    uint8_t* Locate(std::string_view field, uint32_t index, unsigned width) const;
    const RecordLayout* layout_;
    uint8_t* bytes_;
    uint32_t length_;
};

// One HOB of a HOB list as its header gives it. A broken HOB (shorter than its header, or
// running out of RAM) ends the walk.
struct HobLocation {
    uint32_t address;
    uint16_t type;
    uint16_t length;
    bool broken;
};
// The HOB list from its first HOB to the end-of-list HOB or the first broken one, both
// included; at most 4096 HOBs.
std::vector<HobLocation> WalkHobList(Platform& platform, uint32_t first);
// The record table that decodes a HOB: by its type, and for a GUID HOB by its name (the bare
// GUID HOB header when the name is not known or the HOB too short to hold one).
const RecordLayout& HobLayout(const uint8_t* hob, uint16_t type, uint16_t length);
// The first GUID HOB of that name at least minLength long, as a RAM address; 0 when none.
uint32_t FindGuidHob(Platform& platform, uint32_t first, const EFI_GUID& guid, uint16_t minLength);

} // namespace sim
