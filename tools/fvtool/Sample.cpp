// Small volumes and a flash image of our own, laid out like a typical one, on which the tool and
// other parsers of the format can be tried.
#include "tools/fvtool/Firmware.h"

#include <algorithm>
#include <cstring>

namespace fvtool {
namespace {

void Put16(uint8_t* P, uint16_t V) {
    P[0] = uint8_t(V);
    P[1] = uint8_t(V >> 8);
}
void Put32(uint8_t* P, uint32_t V) {
    Put16(P, uint16_t(V));
    Put16(P + 2, uint16_t(V >> 16));
}

size_t AlignUp(size_t V, size_t A) {
    return (V + A - 1) / A * A;
}

constexpr size_t BlockSize = 0x1000;
constexpr size_t PeiVolumeLength = 0x40000;
constexpr size_t OuterVolumeLength = 0x20000;
constexpr size_t BootVolumeLength = 0x1000;
const Guid PadFileName = *Guid::Parse("ffffffff-ffff-ffff-ffff-ffffffffffff");
const Guid VolumeTopFileGuid = *Guid::Parse("1ba0062e-c779-4582-8566-336ae8f78f09");
// Flash in front of the volumes that no volume covers, as a region of other data would be.
constexpr size_t LeadingFlash = 0x1000;

} // namespace

Bytes BuildVolume(size_t Length, const std::vector<Bytes>& Files, std::optional<Guid> Name,
                  bool ErasePolarity, unsigned AlignmentLog2) {
    const uint8_t erase = ErasePolarity ? 0xFF : 0x00;
    Bytes fv(Length, erase);
    std::fill(fv.begin(), fv.begin() + 0x48, 0);
    std::memcpy(&fv[0x10], FileSystem2Guid.Bytes, 16);
    Put32(&fv[0x20], uint32_t(Length));
    std::memcpy(&fv[0x28], "_FVH", 4);
    const uint32_t attributes = 0x0000FEFF | ((AlignmentLog2 & 0x1F) << 16);
    Put32(&fv[0x2C], attributes & (ErasePolarity ? ~0u : ~FvbErasePolarity));
    Put16(&fv[0x30], 0x48);
    fv[0x37] = 2;
    Put32(&fv[0x38], uint32_t(Length / BlockSize));
    Put32(&fv[0x3C], uint32_t(BlockSize));
    std::vector<Bytes> files = Files;
    if (Name) {
        // The extended header lives in a pad file at the start.
        Bytes ext(Name->Bytes, Name->Bytes + 16);
        ext.resize(20, 0);
        Put32(&ext[16], 20);
        Bytes pad = BuildFile(PadFileName, FileTypePad, 0, {});
        pad.insert(pad.end(), ext.begin(), ext.end());
        pad[20] = uint8_t(pad.size());
        SealFile(pad.data(), pad.size());
        files.insert(files.begin(), pad);
        Put16(&fv[0x34], 0x48 + FileHeaderSize);
    }
    size_t off = 0x48;
    for (Bytes f : files) {
        if (off + f.size() > Length) {
            throw Error("the files do not fit into the volume");
        }
        if (!ErasePolarity) {
            f[23] = uint8_t(~f[23]);
        }
        std::copy(f.begin(), f.end(), fv.begin() + long(off));
        off = AlignUp(off + f.size(), 8);
    }
    Put16(&fv[0x32], uint16_t(-Sum16(ByteView(fv).subspan(0, 0x48))));
    return fv;
}

SampleImage BuildSampleImage(ByteView PeiCorePe32) {
    SampleImage s;
    s.PeiVolumeBase = 0x00820000;

    // The PEI core: a raw section puts its image on a 32-byte boundary of 128-byte aligned file
    // data. Placing it with the insertion code relocates the image to where it then runs.
    Bytes pe(PeiCorePe32.begin(), PeiCorePe32.end());
    if (Pe32SectionAlignment(pe) > 32) {
        throw Error("the PEI core's image needs more than 32-byte alignment");
    }
    const Bytes core =
        BuildFile(SamplePeiCoreName, FileTypePeiCore,
                  uint8_t(FileAlignmentAttributes(128) | FileAttribChecksum),
                  {BuildSection(SectionRaw, Bytes(24, 0)), BuildSection(SectionPe32, pe),
                   BuildUserInterfaceSection("SamplePeiCore")});
    const Bytes apriori =
        BuildFile(PeiAprioriGuid, FileTypeFreeform, 0, {BuildSection(SectionRaw, Bytes())});
    // Files in it ask for 128-byte alignment, so the volume must promise at least that.
    Bytes pei = BuildVolume(PeiVolumeLength, {apriori}, SamplePeiVolumeName, true, 12);
    InsertFiles(pei, {SamplePeiVolumeName, {core}, false, s.PeiVolumeBase, true});

    // Outer volume -> volume-image file -> LZMA section -> volume-image section -> PEI volume.
    const Bytes stream = BuildSection(SectionVolumeImage, pei);
    Bytes properties(13, 0);
    properties[0] = 0x5D; // lc 3, lp 0, pb 2
    properties[3] = 0x10; // 1 MiB dictionary
    const Bytes packed = LzmaCompress(stream, properties);
    Bytes guided(LzmaSectionGuid.Bytes, LzmaSectionGuid.Bytes + 16);
    guided.resize(20, 0);
    Put16(&guided[16], 4 + 20); // data offset from the section start
    Put16(&guided[18], 1);      // processing required
    guided.insert(guided.end(), packed.begin(), packed.end());
    const Bytes volumeFile =
        BuildFile(SampleVolumeFileName, FileTypeVolumeImage, FileAttribChecksum,
                  {BuildSection(SectionGuidDefined, guided)});
    const Bytes outer = BuildVolume(OuterVolumeLength, {volumeFile}, SampleOuterVolumeName);

    // The last volume ends at the top of the address space with the volume top file, whose
    // last 16 bytes hold the reset vector: here a jump to itself.
    Bytes top(40, 0x90);
    top[24] = 0xEB;
    top[25] = 0xFE;
    Bytes vtfFile = BuildFile(VolumeTopFileGuid, FileTypeRaw, FileAttribChecksum, {});
    vtfFile.insert(vtfFile.end(), top.begin(), top.end());
    vtfFile[20] = uint8_t(vtfFile.size());
    SealFile(vtfFile.data(), vtfFile.size());
    Bytes gap = BuildFile(PadFileName, FileTypePad, 0, {});
    gap.resize(BootVolumeLength - 0x48 - vtfFile.size(), 0xFF);
    gap[20] = uint8_t(gap.size());
    gap[21] = uint8_t(gap.size() >> 8);
    SealFile(gap.data(), gap.size());
    const Bytes boot = BuildVolume(BootVolumeLength, {gap, vtfFile}, std::nullopt);

    s.Image.assign(LeadingFlash, 0xFF);
    s.Image.insert(s.Image.end(), outer.begin(), outer.end());
    s.Image.insert(s.Image.end(), boot.begin(), boot.end());
    return s;
}

} // namespace fvtool
