// The policy modules: the configuration-block tables of the silicon policy PPI and of the
// root-port policy PPI, built from [policy] and its sub-sections, and the lookup of a block
// where its producer's table holds it, for the reports and the tests.
//
// Each block ([policy.debug_unit], [policy.graphics], [policy.root_port]) takes its fields by
// the keys of its record table (sim/records.toml); an absent key gives 0. A table
// ([policy.silicon_table], [policy.root_port_table]) can override its header, add foreign,
// duplicate or zero-size blocks, leave bytes after its end, or be written raw, so that every
// case of the module's block walk can be written in a platform file (docs/platform-file.md).
#include <algorithm>
#include <cstring>

#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

namespace {
const RecordLayout& TableHeader = records::ConfigBlockTableHeader;
const RecordLayout& BlockHeader = records::ConfigBlockHeader;
constexpr size_t MaxTableBytes = 0x4000;

struct LaidOutBlock {
    EFI_GUID guid;
    std::vector<uint8_t> bytes; // header space included
    uint32_t sizeField;         // what the header's size field says
};

// A known block name (GraphicsConfig, ...) or a GUID in its text form.
EFI_GUID BlockGuid(const ConfigSection& s, std::string_view key, const EFI_GUID& defaultGuid) {
    const std::string text = s.String(key, "");
    if (!s.Has(key)) {
        return defaultGuid;
    }
    for (const EFI_GUID* g :
         {&guids::DebugUnitConfig, &guids::GraphicsConfig, &guids::RootPortResetConfig}) {
        if (GuidName(*g) == text) {
            return *g;
        }
    }
    try {
        return ParseGuid(text);
    } catch (const std::invalid_argument&) {
        s.Fail(key, "a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx) or DebugUnitConfig, "
                    "GraphicsConfig or RootPortResetConfig");
    }
}

std::vector<uint8_t> Bytes(const ConfigSection& s, std::string_view key) {
    std::vector<uint8_t> out;
    for (uint64_t b : s.UintArray(key, 0xFF)) {
        out.push_back(uint8_t(b));
    }
    return out;
}

uint32_t SizeAtLeastHeader(const ConfigSection& s, std::string_view key, uint32_t defaultSize) {
    const uint32_t size = uint32_t(s.Uint(key, defaultSize, 0xFFFF));
    if (size < BlockHeader.size) {
        s.Fail(key, "at least 0x1C, the size of the block header");
    }
    return size;
}

// The fields of a block from its section, then its size (block_size: the bytes present; a
// smaller one drops the fields past it) and its header's size field and GUID.
LaidOutBlock BuildBlock(const RecordLayout& layout, const EFI_GUID& guid, const ConfigSection& s) {
    std::vector<uint8_t> bytes(layout.size, 0);
    RecordView block(layout, bytes.data(), uint32_t(bytes.size()));
    for (const RecordField& f : layout.fields) {
        if (f.count == 1) {
            block.Set(f.name, s.Uint(f.key, 0, f.Max()));
            continue;
        }
        const std::vector<uint64_t> values = s.UintArray(f.key, f.Max());
        if (values.size() > f.count) {
            s.Fail(f.key, "at most " + std::to_string(f.count) + " values, one per root port");
        }
        for (uint32_t i = 0; i < values.size(); ++i) {
            block.Set(f.name, values[i], i);
        }
    }
    bytes.resize(SizeAtLeastHeader(s, "block_size", layout.size));
    const uint32_t sizeField =
        uint32_t(s.Uint(BlockHeader.Field("Size").key, bytes.size(), 0xFFFF));
    return {BlockGuid(s, BlockHeader.Field("Guid").key, guid), std::move(bytes), sizeField};
}

// [[policy.<table>.extra_block]]: a block no policy module of this platform knows, or a
// second copy of one, at a position among the others.
LaidOutBlock ExtraBlock(const ConfigSection& s) {
    if (!s.Has("guid")) {
        s.Fail("guid", "the block's GUID (every extra block names one)");
    }
    const EFI_GUID guid = BlockGuid(s, "guid", EFI_GUID{});
    const std::vector<uint8_t> data = Bytes(s, "data");
    const uint32_t size = SizeAtLeastHeader(
        s, "size", std::max<uint32_t>(BlockHeader.size, BlockHeader.size + uint32_t(data.size())));
    if (BlockHeader.size + data.size() > size) {
        s.Fail("data", "at most size - 0x1C bytes, the block's bytes after its header");
    }
    std::vector<uint8_t> bytes(size, 0);
    std::copy(data.begin(), data.end(), bytes.begin() + BlockHeader.size);
    return {guid, std::move(bytes), uint32_t(s.Uint("size_field", size, 0xFFFF))};
}

// Lays out a configuration-block table: the header (size and count), each block with its
// size field and GUID, then any bytes the producer left after the table.
uint32_t LayOutTable(Board& board, const ConfigSection& t, std::vector<LaidOutBlock> blocks,
                     bool blockSectionsGiven, const std::string& name) {
    for (const ConfigSection& e : t.Sections("extra_block")) {
        const uint64_t position = e.Uint("position", blocks.size(), blocks.size());
        LaidOutBlock b = ExtraBlock(e);
        blocks.insert(blocks.begin() + std::ptrdiff_t(position), std::move(b));
    }
    std::vector<uint8_t> table = Bytes(t, "raw");
    // Where each laid-out block starts, for naming the module's reads of it.
    std::vector<std::pair<uint32_t, const LaidOutBlock*>> placed;
    if (t.Has("raw")) {
        if (blockSectionsGiven || !blocks.empty()) {
            t.Fail("raw", "a raw table alone: its blocks are in the bytes, not in block sections "
                          "or extra blocks");
        }
        if (table.size() < TableHeader.size) {
            t.Fail("raw", "at least 0x24 bytes, the table header");
        }
    } else {
        table.assign(TableHeader.size, 0);
        RecordView header(TableHeader, table.data(), uint32_t(table.size()));
        uint32_t size = TableHeader.size;
        for (auto& b : blocks) {
            size += uint32_t(b.bytes.size());
        }
        header.Set("TableSize", size);
        header.Set("BlockCount", blocks.size());
        for (auto& b : blocks) {
            RecordView h(BlockHeader, b.bytes.data(), uint32_t(b.bytes.size()));
            h.Set("Size", b.sizeField);
            h.SetGuid("Guid", b.guid);
            placed.push_back({uint32_t(table.size()), &b});
            table.insert(table.end(), b.bytes.begin(), b.bytes.end());
        }
    }
    RecordView header(TableHeader, table.data(), uint32_t(table.size()));
    for (const char* name : {"TableSize", "BlockCount"}) {
        const RecordField& f = TableHeader.Field(name);
        if (auto v = t.OptionalUint(f.key, f.Max())) {
            header.Set(name, *v);
        }
    }
    const std::vector<uint8_t> trailing = Bytes(t, "trailing_bytes");
    table.insert(table.end(), trailing.begin(), trailing.end());
    // The policy modules' tables share the core's data area below the IDT with other records.
    if (table.size() > MaxTableBytes) {
        const char* key = t.Has("raw")              ? "raw"
                          : t.Has("trailing_bytes") ? "trailing_bytes"
                                                    : "extra_block";
        t.Fail(key, "a table of at most 0x4000 bytes, the bytes after it included");
    }

    const uint32_t at = board.core->AllocateCoreData(uint32_t(table.size()));
    std::memcpy(board.platform->RamPointer(at, table.size()), table.data(), table.size());
    board.ramRecords.push_back({at, uint32_t(table.size()), name + " table", {&TableHeader}});
    for (auto& [offset, b] : placed) {
        RamRecord r{
            at + offset, uint32_t(b->bytes.size()), name + " " + GuidName(b->guid), {&BlockHeader}};
        for (const auto& [guid, layout] :
             {std::pair{&guids::DebugUnitConfig, &records::DebugUnitConfig},
              std::pair{&guids::GraphicsConfig, &records::GraphicsConfig},
              std::pair{&guids::RootPortResetConfig, &records::RootPortResetConfig}}) {
            if (b->guid == *guid) {
                r.layouts.insert(r.layouts.begin(), layout);
            }
        }
        board.ramRecords.push_back(std::move(r));
    }
    return at;
}
} // namespace

void AddPolicy(Board& board, const ConfigSection& root) {
    const ConfigSection policy = root.Section("policy");
    struct BlockSource {
        const char* section;
        const EFI_GUID* guid;
        const RecordLayout* layout;
        bool silicon;
    };
    const BlockSource sources[] = {
        {"debug_unit", &guids::DebugUnitConfig, &records::DebugUnitConfig, true},
        {"graphics", &guids::GraphicsConfig, &records::GraphicsConfig, true},
        {"root_port", &guids::RootPortResetConfig, &records::RootPortResetConfig, false},
    };
    std::vector<LaidOutBlock> silicon, rootPort;
    bool siliconSections = false, rootPortSections = false;
    for (auto& src : sources) {
        (src.silicon ? siliconSections : rootPortSections) |= policy.Has(src.section);
        const ConfigSection s = policy.Section(src.section);
        if (!s.Bool("present", true)) {
            continue;
        }
        (src.silicon ? silicon : rootPort).push_back(BuildBlock(*src.layout, *src.guid, s));
    }
    const ConfigSection siliconTable = policy.Section("silicon_table");
    const ConfigSection rootPortTable = policy.Section("root_port_table");
    // A raw table holds its own blocks: the block sections' defaults do not join it.
    if (siliconTable.Has("raw")) {
        silicon.clear();
    }
    if (rootPortTable.Has("raw")) {
        rootPort.clear();
    }
    // A table is laid out (and its keys checked) also when its PPI is left out.
    const uint32_t siliconAt =
        LayOutTable(board, siliconTable, std::move(silicon), siliconSections, "silicon policy");
    const uint32_t rootPortAt = LayOutTable(board, rootPortTable, std::move(rootPort),
                                            rootPortSections, "root-port policy");
    if (policy.Bool("silicon_ppi", true)) {
        board.core->InstallPpi(guids::SiliconPolicyPpi, siliconAt, 0, "silicon policy module");
    }
    if (policy.Bool("root_port_ppi", true)) {
        board.core->InstallPpi(guids::RootPortPolicyPpi, rootPortAt, 0, "root-port policy module");
    }
}

const uint8_t* FindPolicyBlock(Board& board, const EFI_GUID& ppiGuid, const EFI_GUID& blockGuid,
                               uint32_t minLength) {
    return FindPolicyBlock(*board.platform, *board.core, ppiGuid, blockGuid, minLength);
}

const uint8_t* FindPolicyBlock(Platform& platform, PeiCore& core, const EFI_GUID& ppiGuid,
                               const EFI_GUID& blockGuid, uint32_t minLength) {
    Platform* p = &platform;
    for (auto& ppi : core.ppis()) {
        if (!(ppi.guid == ppiGuid)) {
            continue;
        }
        const uint8_t* h = p->RamPointer(ppi.ppi, TableHeader.size);
        if (h == nullptr) {
            return nullptr;
        }
        const RecordView header(TableHeader, h, TableHeader.size);
        const uint32_t size = uint32_t(header.Get("TableSize"));
        const uint32_t count = uint32_t(header.Get("BlockCount"));
        const uint8_t* t = p->RamPointer(ppi.ppi, size);
        uint32_t offset = TableHeader.size;
        for (uint32_t i = 0; t != nullptr && i < count && offset + BlockHeader.size <= size; ++i) {
            const RecordView block(BlockHeader, t + offset, size - offset);
            if (block.Guid("Guid") == blockGuid) {
                return offset + minLength <= size ? t + offset : nullptr;
            }
            const uint32_t blockSize = uint32_t(block.Get("Size"));
            if (blockSize == 0) {
                break;
            }
            offset += blockSize;
        }
        return nullptr;
    }
    return nullptr;
}

} // namespace sim
