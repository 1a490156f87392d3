#include "sim/Records.h"

#include <cstring>
#include <stdexcept>

#include "sim/Platform.h"

namespace sim {

const RecordField& RecordLayout::Field(std::string_view fieldName) const {
    for (const RecordField& f : fields) {
        if (fieldName == f.name) {
            return f;
        }
    }
    throw std::logic_error(std::string(name) + " has no field " + std::string(fieldName));
}

namespace records {
const RecordLayout ConfigBlockTableHeader{"ConfigBlockTable header",
                                          0x24,
                                          {
                                              {"TableSize", "table_size", 0x02, 2},
                                              {"BlockCount", "block_count", 0x1E, 2},
                                          }};

const RecordLayout ConfigBlockHeader{"ConfigBlock header",
                                     0x1C,
                                     {
                                         {"Size", "size_field", 0x02, 2},
                                         {"Guid", "guid", 0x08, 16},
                                     }};

const RecordLayout DebugUnitConfig{"DebugUnitConfig",
                                   0x34, // 0x31 bytes of header and fields, rounded to 4
                                   {
                                       {"EnableMode", "enable_mode", 0x1C, 1},
                                       {"ForwardedFlag", "forwarded_flag", 0x1D, 1},
                                       {"TableEnable", "table_enable", 0x1E, 1},
                                       {"SecondCopyEnable", "second_copy_enable", 0x1F, 1},
                                       {"Window0SizeMiB", "window0_size_mib", 0x20, 4},
                                       {"Window1SizeMiB", "window1_size_mib", 0x24, 4},
                                       {"Mode", "mode", 0x28, 1},
                                       {"Window0Option", "window0_option", 0x29, 1},
                                       {"Window1Option", "window1_option", 0x2A, 1},
                                       {"Reg1C00Field4", "reg1c00_field4", 0x2B, 1},
                                       {"Reg1C00Field20", "reg1c00_field20", 0x2C, 1},
                                       {"Reg1C00Field16", "reg1c00_field16", 0x2D, 1},
                                       {"Reg17080Setting", "reg17080_setting", 0x2E, 1},
                                       {"IpcEbSetting", "ipc_eb_setting", 0x2F, 1},
                                       {"ExtraEnable", "extra_enable", 0x30, 1},
                                   }};

const RecordLayout GraphicsConfig{"GraphicsConfig",
                                  0x24, // 0x22 bytes of header and fields, rounded to 4
                                  {
                                      {"Reg50Field8", "reg50_field8", 0x1C, 1},
                                      {"Reg50Bit1", "reg50_bit1", 0x1D, 1},
                                      {"Reg62Field0", "reg62_field0", 0x1E, 1},
                                      {"GraphicsEnable", "graphics_enable", 0x1F, 1},
                                      {"Reg50Field6", "reg50_field6", 0x20, 2},
                                  }};

const RecordLayout RootPortResetConfig{
    "RootPortResetConfig",
    0x6C, // 0x69 bytes of header and fields, rounded to 4
    {
        {"PortFixupEnable", "fixup_enable", 0x1C, 4, 6, 12},
        {"PostDelayRegister", "post_delay_registers", 0x20, 4, 6, 12},
        {"PreDelayRegister", "pre_delay_registers", 0x24, 4, 6, 12},
        {"DelayStartTicks", "delay_start_ticks", 0x64, 4},
        {"SkipResetSequence", "skip_reset_sequence", 0x68, 1},
    }};

const RecordLayout HobHeader{"HOB header",
                             0x08,
                             {
                                 {"HobType", "type", 0x00, 2},
                                 {"HobLength", "length", 0x02, 2},
                                 {"Reserved", "", 0x04, 4},
                             }};

const RecordLayout GuidHob{"GUID HOB", 0x18, {{"Name", "guid", 0x08, 16}}};

// The header's fields come first here too: the PEI core writes the whole HOB through it.
const RecordLayout HandoffHob{"handoff HOB",
                              0x38,
                              {
                                  {"HobType", "", 0x00, 2},
                                  {"HobLength", "", 0x02, 2},
                                  {"Version", "", 0x08, 4},
                                  {"BootMode", "", 0x0C, 4},
                                  {"EfiMemoryTop", "", 0x10, 8},
                                  {"EfiMemoryBottom", "", 0x18, 8},
                                  {"EfiFreeMemoryTop", "", 0x20, 8},
                                  {"EfiFreeMemoryBottom", "", 0x28, 8},
                                  {"EfiEndOfHobList", "", 0x30, 8},
                              }};

const RecordLayout ResourceDescriptorHob{"resource descriptor HOB",
                                         0x30,
                                         {
                                             {"Owner", "", 0x08, 16},
                                             {"ResourceType", "", 0x18, 4},
                                             {"ResourceAttribute", "", 0x1C, 4},
                                             {"PhysicalStart", "", 0x20, 8},
                                             {"ResourceLength", "", 0x28, 8},
                                         }};

const RecordLayout MemoryAllocationHob{"memory allocation HOB",
                                       0x30,
                                       {
                                           {"Name", "", 0x08, 16},
                                           {"MemoryBaseAddress", "", 0x18, 8},
                                           {"MemoryLength", "", 0x20, 8},
                                           {"MemoryType", "", 0x28, 4},
                                           {"Reserved", "", 0x2C, 4},
                                       }};

// The two window bases, then every DebugUnitConfig field at its offset in the block plus 0x20.
RecordLayout DebugUnitHobLayout() {
    RecordLayout hob{"DebugUnitHob",
                     0x54,
                     {
                         {"Window0Base", "window0_base", 0x18, 4},
                         {"Window1Base", "window1_base", 0x1C, 4},
                     }};
    for (const RecordField& f : DebugUnitConfig.fields) {
        hob.fields.push_back({f.name, "", f.offset + 0x20, f.width});
    }
    return hob;
}
const RecordLayout DebugUnitHob = DebugUnitHobLayout();

const RecordLayout DebugUnitMemoryHob{"DebugUnitMemoryHob",
                                      0x60,
                                      {
                                          {"Copy0Address", "", 0x18, 8},
                                          {"Copy0Size", "", 0x20, 4},
                                          {"Copy0Reg110", "", 0x24, 4},
                                          {"Copy1Address", "", 0x28, 8},
                                          {"Copy1Size", "", 0x30, 4},
                                          {"Copy1Reg110", "", 0x34, 4},
                                          {"Window0StatusBit1", "", 0x38, 1},
                                          {"Window0Address", "", 0x40, 8},
                                          {"Window0Bytes", "", 0x48, 4},
                                      }};

const RecordLayout SharedGlobalData{
    "SharedGlobalData",
    0x100,
    {
        {"ProgressCodePrefix", "progress_code_prefix", 0x0C, 4},
        {"PlatformParameterBlock", "parameter_block_pointer", 0x50, 4},
    }};

const RecordLayout PlatformParameterBlock{
    "PlatformParameterBlock", 0x200, {{"Parameter11A", "parameter_0x11a", 0x11A, 1}}};
} // namespace records

uint64_t ReadLe(const uint8_t* bytes, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width && i < 8; ++i) {
        v |= uint64_t(bytes[i]) << (8 * i);
    }
    return v;
}

void WriteLe(uint8_t* bytes, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width && i < 8; ++i) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
}

bool RecordView::Holds(std::string_view field, uint32_t index) const {
    const RecordField& f = layout_->Field(field);
    return index < f.count && f.At(index) + f.width <= length_;
}

uint8_t* RecordView::Locate(std::string_view field, uint32_t index, unsigned width) const {
    const RecordField& f = layout_->Field(field);
    if (!Holds(field, index) || (width == 16) != f.IsGuid()) {
        throw std::logic_error(std::string(layout_->name) + "." + std::string(field) +
                               " is not held by a record of " + std::to_string(length_) +
                               " bytes, or not of that kind");
    }
    return bytes_ + f.At(index);
}

uint64_t RecordView::Get(std::string_view field, uint32_t index) const {
    const RecordField& f = layout_->Field(field);
    return ReadLe(Locate(field, index, f.width == 16 ? 0 : f.width), f.width);
}

void RecordView::Set(std::string_view field, uint64_t value, uint32_t index) {
    const RecordField& f = layout_->Field(field);
    WriteLe(Locate(field, index, f.width == 16 ? 0 : f.width), f.width, value);
}

EFI_GUID RecordView::Guid(std::string_view field) const {
    EFI_GUID g;
    std::memcpy(&g, Locate(field, 0, 16), sizeof g);
    return g;
}

void RecordView::SetGuid(std::string_view field, const EFI_GUID& guid) {
    std::memcpy(Locate(field, 0, 16), &guid, sizeof guid);
}

std::vector<HobLocation> WalkHobList(Platform& platform, uint32_t first) {
    std::vector<HobLocation> out;
    uint64_t at = first;
    const uint32_t headerSize = records::HobHeader.size;
    for (int guard = 0; guard < 4096; ++guard) {
        const uint8_t* h = platform.RamPointer(at, headerSize);
        if (h == nullptr) {
            break;
        }
        const RecordView header(records::HobHeader, h, headerSize);
        HobLocation hob{uint32_t(at), uint16_t(header.Get("HobType")),
                        uint16_t(header.Get("HobLength")), false};
        hob.broken = hob.length < headerSize || platform.RamPointer(at, hob.length) == nullptr;
        out.push_back(hob);
        if (hob.broken || hob.type == 0xFFFF) {
            break;
        }
        at += hob.length;
    }
    return out;
}

uint32_t FindGuidHob(Platform& platform, uint32_t first, const EFI_GUID& guid, uint16_t minLength) {
    for (const HobLocation& h : WalkHobList(platform, first)) {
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
