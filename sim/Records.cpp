#include "sim/Records.h"

#include <cstring>
#include <stdexcept>

#include <toml++/toml.h>

#include "pi/Hob.h"
#include "sim/Guids.h"
#include "sim/Platform.h"

namespace sim {

// Linear search by exact name. The reference points into this layout's own vector, so it lasts
// only as long as the layout.
const RecordField& RecordLayout::Field(std::string_view fieldName) const {
    for (const RecordField& f : fields) {
        if (fieldName == f.name) {
            return f;
        }
    }
    throw std::logic_error(name + " has no field " + std::string(fieldName));
}

const std::string& RecordTablesText(); // sim/records.toml, generated RecordTables.cpp

namespace {
const toml::table& Tables() {
    // Parsed once, on the first call. A function-local static is ready whenever Load asks for it,
    // even during static initialization.
    static const toml::table tables =
        toml::parse(std::string_view(RecordTablesText()), std::string("sim/records.toml"));
    return tables;
}

[[noreturn]] void Fault(std::string_view record, const std::string& what) {
    throw std::logic_error("sim/records.toml: " + std::string(record) + ": " + what);
}

uint32_t Number(const toml::node* n, std::string_view record, const char* what) {
    // value_exact does no conversion, so 4.0 or "4" is refused just like a missing value. The
    // 0xFFFF limit also keeps 32-bit sums such as offset + index * stride from wrapping.
    const auto v = n ? n->value_exact<int64_t>() : std::nullopt;
    if (!v || *v < 0 || *v > 0xFFFF) {
        Fault(record, std::string(what) + " is not a number from 0 to 0xFFFF");
    }
    return uint32_t(*v);
}

// A record from the tables: its fields, then those of the record it takes its fields of.
RecordLayout Load(std::string_view record) {
    const toml::table* t = Tables()[record].as_table();
    if (t == nullptr) {
        Fault(record, "no such record");
    }
    const toml::value<std::string>* name = t->get_as<std::string>("name");
    RecordLayout layout{
        name ? **name : std::string(record), Number(t->get("size"), record, "size"), {}};
    if (const toml::array* fields = t->get_as<toml::array>("fields")) {
        for (const toml::node& n : *fields) {
            const toml::array* f = n.as_array();
            // Either four or six elements: count and stride come together or not at all. The size
            // is tested first, so that elements 0 and 1 exist when their types are checked.
            if (f == nullptr || f->size() < 4 || f->size() == 5 || f->size() > 6 ||
                !(*f)[0].is_string() || !(*f)[1].is_string()) {
                Fault(record, "a field is not [name, key, offset, width(, count, stride)]");
            }
            RecordField field{**(*f)[0].as_string(), **(*f)[1].as_string(),
                              Number(f->get(2), record, "an offset"),
                              Number(f->get(3), record, "a width")};
            if (f->size() == 6) {
                // Offset 8, width 4, count 3 and stride 4 give elements at 8, 12 and 16, and End()
                // is 20. Without these two the field stays a single element.
                field.count = Number(f->get(4), record, "a count");
                field.stride = Number(f->get(5), record, "a stride");
            }
            layout.fields.push_back(std::move(field));
        }
    }
    if (const toml::table* of = t->get_as<toml::table>("fields_of")) {
        const toml::value<std::string>* source = of->get_as<std::string>("record");
        if (source == nullptr) {
            Fault(record, "fields_of names no record");
        }
        // Required even when it is 0. With 8 added, a source field at 0x18 lands at 0x20 here.
        const uint32_t added = Number(of->get("offset_added"), record, "offset_added");
        // The range-for keeps the temporary layout alive until the loop ends. The source has
        // passed its own checks by then, but its fields are checked again below against this
        // record's size.
        for (RecordField f : Load(**source).fields) {
            // The platform-file key belongs to the source record; a borrowed field is set by no
            // file.
            f.key = "";
            f.offset += added;
            layout.fields.push_back(std::move(f));
        }
    }
    // One flag per byte of the record. Gaps between fields are allowed; a byte claimed twice is
    // not, and this also catches a list whose stride is smaller than its width.
    std::vector<bool> taken(layout.size, false);
    for (const RecordField& f : layout.fields) {
        // The zero count must be tested before End(), which uses count - 1 and would wrap. The
        // End() test in turn keeps every index into taken below in range.
        if ((f.width != 1 && f.width != 2 && f.width != 4 && f.width != 8 && f.width != 16) ||
            f.count == 0 || f.End() > layout.size) {
            Fault(record, "field " + f.name +
                              " has a width other than 1, 2, 4, 8 or 16, or "
                              "ends past the record's size");
        }
        for (uint32_t i = 0; i < f.count; ++i) {
            for (uint32_t b = f.At(i); b < f.At(i) + f.width; ++b) {
                if (taken[b]) {
                    Fault(record,
                          "field " + f.name + " overlaps another at byte " + std::to_string(b));
                }
                taken[b] = true;
            }
        }
    }
    return layout;
}
} // namespace

namespace records {
// The extern declarations in the header give these constants external linkage. Static initializers
// in other source files must not read them, because the order between files is not fixed.
const RecordLayout ConfigBlockTableHeader = Load("ConfigBlockTableHeader");
const RecordLayout ConfigBlockHeader = Load("ConfigBlockHeader");
const RecordLayout DebugUnitConfig = Load("DebugUnitConfig");
const RecordLayout GraphicsConfig = Load("GraphicsConfig");
const RecordLayout RootPortResetConfig = Load("RootPortResetConfig");
const RecordLayout HobHeader = Load("HobHeader");
const RecordLayout GuidHob = Load("GuidHob");
const RecordLayout HandoffHob = Load("HandoffHob");
const RecordLayout ResourceDescriptorHob = Load("ResourceDescriptorHob");
const RecordLayout MemoryAllocationHob = Load("MemoryAllocationHob");
const RecordLayout DebugUnitHob = Load("DebugUnitHob");
const RecordLayout DebugUnitMemoryHob = Load("DebugUnitMemoryHob");
const RecordLayout SharedGlobalData = Load("SharedGlobalData");
const RecordLayout PlatformParameterBlock = Load("PlatformParameterBlock");
} // namespace records

// Works byte by byte, so neither alignment nor the host's byte order matters: bytes 34 12 with
// width 2 give 0x1234. Widths above 8 read only the first 8 bytes.
uint64_t ReadLe(const uint8_t* bytes, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width && i < 8; ++i) {
        v |= uint64_t(bytes[i]) << (8 * i);
    }
    return v;
}

// Bits above the width are dropped without notice: 0x1234 with width 1 stores 0x34.
void WriteLe(uint8_t* bytes, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width && i < 8; ++i) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
}

bool RecordView::Holds(std::string_view field, uint32_t index) const {
    const RecordField& f = layout_->Field(field);
    // A field at offset 8 of width 4 is not held by a 10-byte record, since 12 is past its end. An
    // unknown name throws instead of giving false.
    return index < f.count && f.At(index) + f.width <= length_;
}

uint8_t* RecordView::Locate(std::string_view field, uint32_t index, unsigned width) const {
    const RecordField& f = layout_->Field(field);
    // The second test keeps numbers and GUIDs apart: width must be 16 exactly when the field is a
    // GUID.
    if (!Holds(field, index) || (width == 16) != f.IsGuid()) {
        throw std::logic_error(layout_->name + "." + std::string(field) +
                               " is not held by a record of " + std::to_string(length_) +
                               " bytes, or not of that kind");
    }
    return bytes_ + f.At(index);
}

uint64_t RecordView::Get(std::string_view field, uint32_t index) const {
    const RecordField& f = layout_->Field(field);
    // Passing 0 for a GUID field makes Locate throw, so a GUID is never returned cut down to 8
    // bytes. Set does the same.
    return ReadLe(Locate(field, index, f.width == 16 ? 0 : f.width), f.width);
}

void RecordView::Set(std::string_view field, uint64_t value, uint32_t index) {
    const RecordField& f = layout_->Field(field);
    WriteLe(Locate(field, index, f.width == 16 ? 0 : f.width), f.width, value);
}

EFI_GUID RecordView::Guid(std::string_view field) const {
    EFI_GUID g;
    // Copied because the record's bytes need not be aligned for an EFI_GUID.
    std::memcpy(&g, Locate(field, 0, 16), sizeof g);
    return g;
}

void RecordView::SetGuid(std::string_view field, const EFI_GUID& guid) {
    std::memcpy(Locate(field, 0, 16), &guid, sizeof guid);
}

std::vector<HobLocation> WalkHobList(Platform& platform, uint32_t first) {
    std::vector<HobLocation> out;
    // 64 bits wide, so that adding a length near the top of the 32-bit range cannot wrap back to
    // low memory.
    uint64_t at = first;
    const uint32_t headerSize = records::HobHeader.size;
    for (int guard = 0; guard < 4096; ++guard) {
        const uint8_t* h = platform.RamPointer(at, headerSize);
        // Without a readable header there is no type or length to report, so the walk ends with no
        // broken entry added.
        if (h == nullptr) {
            break;
        }
        const RecordView header(records::HobHeader, h, headerSize);
        HobLocation hob{uint32_t(at), uint16_t(header.Get("HobType")),
                        uint16_t(header.Get("HobLength")), false};
        // A length below the header size, 0 included, counts as broken; otherwise the walk could
        // stay on the same HOB or step into its header.
        hob.broken = hob.length < headerSize || platform.RamPointer(at, hob.length) == nullptr;
        out.push_back(hob);
        if (hob.broken || hob.type == 0xFFFF) {
            break;
        }
        at += hob.length;
    }
    return out;
}

const RecordLayout& HobLayout(const uint8_t* hob, uint16_t type, uint16_t length) {
    switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
        return records::HandoffHob;
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
        return records::MemoryAllocationHob;
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
        return records::ResourceDescriptorHob;
    case EFI_HOB_TYPE_GUID_EXTENSION:
        break;
    default:
        return records::HobHeader;
    }
    const RecordView view(records::GuidHob, hob, length);
    if (!view.Holds("Name")) {
        return records::GuidHob;
    }
    const EFI_GUID name = view.Guid("Name");
    if (name == guids::DebugUnitHob) {
        return records::DebugUnitHob;
    }
    if (name == guids::DebugUnitMemoryHob) {
        return records::DebugUnitMemoryHob;
    }
    return records::GuidHob;
}

uint32_t FindGuidHob(Platform& platform, uint32_t first, const EFI_GUID& guid, uint16_t minLength) {
    for (const HobLocation& h : WalkHobList(platform, first)) {
        // minLength is compared with the whole HOB length, header included. The GuidHob.size test
        // ensures that Guid("Name") below cannot throw on a short HOB.
        if (h.broken || h.type != 4 || h.length < minLength || h.length < records::GuidHob.size) {
            continue;
        }
        const RecordView hob(records::GuidHob, platform.RamPointer(h.address, h.length), h.length);
        const EFI_GUID name = hob.Guid("Name");
        if (std::memcmp(&name, &guid, sizeof name) == 0) {
            return h.address;
        }
    }
    return 0;
}

} // namespace sim
