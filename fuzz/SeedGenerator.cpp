// Writes the synthetic seeds of the fuzz targets into fuzz/corpus/<target>/ (the platform
// files of platforms/ are seeds as they are). Run by `make fuzz-seeds`; the seeds are kept in
// the repository, so this runs only when they should change.
//   fuzz_seeds <corpus dir> [<module image>]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/SyntheticInputs.h"
#include "module/DebugUnit.h"
#include "module/PolicyAndHobs.h"
#include "tools/fvtool/Firmware.h"

namespace {

using fuzzinputs::Bytes;
namespace fs = std::filesystem;

// Replaces a seed of the same name. A failed open leaves the stream in a failed state, so the one
// test after the write catches that too; the program then ends with status 1, and seeds written
// earlier stay.
void Write(const fs::path& Dir, const std::string& Name, const Bytes& Data) {
    fs::create_directories(Dir);
    std::ofstream out(Dir / Name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    if (!out) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (Dir / Name).c_str());
        std::exit(1);
    }
}

// Size goes into the block's size field unchecked, so a seed can claim less than a block header.
fuzzinputs::PolicyBlock Block(const EFI_GUID& Guid, uint16_t Size) {
    fuzzinputs::PolicyBlock b{};
    std::memcpy(b.Guid, &Guid, 16);
    b.Size = Size;
    return b;
}

// The policy target takes the first two bytes, low byte first, as the number of block bytes to
// read: 0x0022 is stored as 22 00.
Bytes WithPrefix(uint16_t FieldsEnd, Bytes Table) {
    Bytes out{uint8_t(FieldsEnd), uint8_t(FieldsEnd >> 8)};
    out.insert(out.end(), Table.begin(), Table.end());
    return out;
}

void PolicySeeds(const fs::path& Dir) {
    const auto rootPort = Block(RootPortResetConfigGuid, 0x40);
    const auto debugUnit = Block(DebugUnitConfigGuid, 0x40);
    const auto graphics = Block(GraphicsConfigGuid, 0x24);
    // The table takes 0x24 + 0x40 + 0x40 + 0x24 = 0xC8 bytes, and the reach of 0x22 fits even the
    // smallest block.
    Write(Dir, "three-blocks",
          WithPrefix(0x22, fuzzinputs::MakePolicyTable({rootPort, debugUnit, graphics})));
    // Both blocks match the same GUID, and the reach of 0x40 is longer than their 0x24 bytes.
    Write(Dir, "duplicate", WithPrefix(0x40, fuzzinputs::MakePolicyTable({graphics, graphics})));
    Bytes shortBlock = fuzzinputs::MakePolicyTable({Block(GraphicsConfigGuid, 0x10)});
    Write(Dir, "short-block", WithPrefix(0x22, shortBlock));
    // A walk that advances by the size field alone would stay on the first block for ever.
    Bytes zeroSize = fuzzinputs::MakePolicyTable({Block(RootPortResetConfigGuid, 0), graphics});
    Write(Dir, "zero-size-block", WithPrefix(0x1C, zeroSize));
    Bytes overCount = fuzzinputs::MakePolicyTable({debugUnit});
    // Offset 0x1E is the block count. The table is 0x64 bytes with one block, so a walk that
    // trusts 65535 would leave it.
    fuzzinputs::Put16(&overCount[0x1E], 0xFFFF);
    Write(Dir, "count-past-table", WithPrefix(0x40, overCount));
}

void HobSeeds(const fs::path& Dir) {
    // MakeHobList adds the 8-byte HOB header itself, so the payload is 0x54 - 8 = 0x4C bytes,
    // beginning with the GUID.
    Bytes payload(DebugUnitHobLength - 8, 0);
    std::memcpy(payload.data(), &DebugUnitHobGuid, 16);
    Bytes resource(0x28, 0);
    const Bytes list = fuzzinputs::MakeHobList({{3, resource}, {2, resource}, {4, payload}});
    Write(Dir, "debug-unit-hob", list);
    Bytes otherGuid = payload;
    // One flipped bit makes the first GUID HOB a near miss, so the search has to go on to the
    // second.
    otherGuid[0] ^= 1;
    Write(Dir, "other-guid-hob", fuzzinputs::MakeHobList({{4, otherGuid}, {4, payload}}));
    // The payload is the GUID alone. The HOB is then 24 bytes long, below the 0x51 of
    // DebugUnitHobFieldsEnd, so it matches by GUID but is too short to use.
    Bytes shortHob(16, 0);
    std::memcpy(shortHob.data(), &DebugUnitHobGuid, 16);
    Write(Dir, "short-hob", fuzzinputs::MakeHobList({{4, shortHob}}));
    Bytes zeroLength = fuzzinputs::MakeHobList({{3, resource}, {4, payload}});
    // The hand-off HOB takes 0x38 bytes, so this clears the length field of the first HOB after
    // it. The HOB target keeps that header and closes the list right behind it.
    fuzzinputs::Put16(&zeroLength[0x38 + 2], 0);
    Write(Dir, "zero-length-hob", zeroLength);
}

// The options byte that the volume target reads first, then the image.
Bytes WithOptions(uint8_t Options, const Bytes& Image) {
    Bytes out{Options};
    out.insert(out.end(), Image.begin(), Image.end());
    return out;
}

// In the options bytes, 0x01 asks for an a priori entry and 0x04 selects the volume named
// SamplePeiVolumeName. Bits 0x02 and 0x10 stay clear, so rebasing is on and a faulty image is
// refused.
void VolumeSeeds(const fs::path& Dir) {
    using namespace fvtool;
    const Bytes pe = fuzzinputs::MakePe32(0);
    Write(Dir, "sample-image", WithOptions(0x01, BuildSampleImage(pe).Image));

    // A small volume holding a PEI core, and the same volume inside an LZMA section of an
    // outer volume.
    const Guid coreName = *Guid::Parse("3f1bdffa-0146-459b-8a6d-fa59dfdeb7f6");
    const Bytes core = BuildFile(coreName, FileTypePeiCore, 0, {BuildSection(SectionPe32, pe)});
    Bytes inner = BuildVolume(0x1000, {}, SamplePeiVolumeName);
    // InsertFiles changes inner in place, so both the seed written next and the LZMA section below
    // carry the volume with the core.
    InsertFiles(inner, {SamplePeiVolumeName, {core}, false, 0x00820000, true});
    Write(Dir, "small-volume", WithOptions(0x04, inner));

    // These 13 bytes are the classic LZMA header: a property byte, a 32-bit little-endian
    // dictionary size and a 64-bit length. 0x5D is (2 * 5 + 0) * 9 + 3, so lc=3, lp=0, pb=2.
    Bytes properties(13, 0);
    properties[0] = 0x5D;
    properties[3] = 0x01; // 64 KiB dictionary
    const Bytes packed = LzmaCompress(BuildSection(SectionVolumeImage, inner), properties);
    Bytes guided(LzmaSectionGuid.Bytes, LzmaSectionGuid.Bytes + 16);
    guided.resize(20, 0);
    // The data offset counts from the start of the section: 4 bytes of common header, 16 of GUID
    // and two 16-bit fields make 24. The attribute value 1 marks the contents as needing
    // processing before use.
    fuzzinputs::Put16(&guided[16], 24);
    fuzzinputs::Put16(&guided[18], 1);
    guided.insert(guided.end(), packed.begin(), packed.end());
    const Bytes volumeFile = BuildFile(SampleVolumeFileName, FileTypeVolumeImage, 0,
                                       {BuildSection(SectionGuidDefined, guided)});
    // The outer volume gets no name, so the name selected by 0x04 belongs to the volume inside the
    // compressed section.
    Write(Dir, "nested-lzma", WithOptions(0x05, BuildVolume(0x2000, {volumeFile}, std::nullopt)));
}

void PeSeeds(const fs::path& Dir, const char* ModuleImage) {
    Write(Dir, "one-section", fuzzinputs::MakePe32(0xFFF00000));
    if (ModuleImage != nullptr) {
        std::ifstream in(ModuleImage, std::ios::binary);
        const Bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A file that cannot be opened also yields no bytes, so this test covers both it and an
        // empty file.
        if (image.empty()) {
            std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", ModuleImage);
            std::exit(1);
        }
        Write(Dir, "module-image", image);
    }
}

} // namespace

// Each seed set goes into the subdirectory of its fuzz target. Wrong usage returns 2, while a file
// that cannot be read or written ends the program with 1.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fuzz_seeds CORPUS_DIR [MODULE_IMAGE]\n");
        return 2;
    }
    const fs::path corpus = argv[1];
    PolicySeeds(corpus / "policy_walker");
    HobSeeds(corpus / "hob_walker");
    VolumeSeeds(corpus / "fvtool");
    PeSeeds(corpus / "pe_reader", argc == 3 ? argv[2] : nullptr);
    return 0;
}
