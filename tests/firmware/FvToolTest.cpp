// The firmware-volume tool on small synthetic volumes: file layout and checksums, placement
// and alignment, relocation of images that run in place, the apriori list, a volume nested in
// an LZMA-compressed section, and the sample flash image.
#include "support/RunCommand.h"
#include "support/ScratchDir.h"
#include "tools/fvtool/FileIo.h"
#include "tools/fvtool/Firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

namespace {
using namespace fvtool;

// Parse's results are dereferenced unchecked, so these literals must stay well formed. The names
// must also differ from each other, because FindFile tells files apart by name alone. PolicyA and
// PolicyB serve both as dependencies of the new PEIM and, in later tests, as names of ordinary
// files.
const Guid PeiCoreName = *Guid::Parse("11111111-2222-3333-4444-555555555555");
const Guid OtherPeim = *Guid::Parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
const Guid NewPeim = *Guid::Parse("026d5b99-166a-4a82-a857-fd17bd30fee3");
const Guid PolicyA = *Guid::Parse("cfe5ec91-31ed-47e9-be7d-9ccb59134b71");
const Guid PolicyB = *Guid::Parse("820695b0-c2f2-4ec7-a252-db0dbee838a3");
const Guid InnerName = *Guid::Parse("6938079b-b503-4e3d-9d24-b28337a25806");

// Reads little-endian whatever the host order and without needing an aligned pointer. The top byte
// is widened to unsigned first, because shifting a promoted int by 24 could reach its sign bit.
uint32_t Get32(const uint8_t* P) {
    return P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24);
}
// Stores the lowest byte first, matching Get32, so 0x00820040 becomes 40 00 82 00. Callers use it
// on 24-bit sizes as well, and then have to put back or include the fourth byte, which belongs to
// another field.
void Put32(uint8_t* P, uint32_t V) {
    for (int i = 0; i < 4; ++i) {
        P[i] = uint8_t(V >> (8 * i));
    }
}
void Put16(uint8_t* P, uint16_t V) {
    P[0] = uint8_t(V);
    P[1] = uint8_t(V >> 8);
}
void Put64(uint8_t* P, uint64_t V) {
    Put32(P, uint32_t(V));
    Put32(P + 4, uint32_t(V >> 32));
}

// Rounds up to the next multiple of 8 and leaves a multiple as it is: 0x41 gives 0x48, and 0x48
// stays 0x48.
size_t AlignUp8(size_t V) {
    return (V + 7) & ~size_t(7);
}

// Rewrites the volume header checksum after a test has changed the header.
void FixVolumeChecksum(Bytes& Fv) {
    // The checksum field lies inside the 0x48 bytes summed, so it must be zero before the sum is
    // taken. Storing the negated sum then makes the whole header add up to zero in 16 bits: a sum
    // of 0x1234 stores 0xEDCC. The range is fixed at 0x48, even if a test has changed the header
    // length field.
    Put16(&Fv[0x32], 0);
    Put16(&Fv[0x32], uint16_t(-Sum16(ByteView(Fv).subspan(0, 0x48))));
}

// Runs F, which must throw an Error whose message holds every one of Words.
template <typename F> void ExpectError(F&& Run, std::initializer_list<const char*> Words) {
    // An exception of another type is not caught here and fails the test through the framework.
    // ADD_FAILURE records the failure and goes on, so a run without an error does not end the
    // calling test.
    try {
        Run();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        for (const char* w : Words) {
            EXPECT_NE(std::string(e.what()).find(w), std::string::npos)
                << "\"" << e.what() << "\" lacks \"" << w << "\"";
        }
    }
}

// A PE32 image whose one section holds a pointer to itself and the relocation for it.
constexpr uint32_t PointerRva = 0x200;
// Lays out the headers by hand: the PE signature at 0x40, the file header at 0x44, the optional
// header at 0x58, the section header at 0x138 and the section data from 0x200 to 0x240. File
// offsets equal RVAs and both alignments are 0x20, so the bytes of the file are already the image
// as it runs in place. RelocType 3 is the 32-bit fixup.
Bytes MakePe32(uint32_t Base, uint16_t RelocType = 3) {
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
    Put32(o + 28, Base);
    Put32(o + 32, 0x20);  // section alignment
    Put32(o + 36, 0x20);  // file alignment
    Put32(o + 56, 0x240); // size of image
    Put32(o + 60, 0x200); // size of headers
    Put32(o + 92, 16);
    // Directory entry 5 describes the base relocations. Entries are 8 bytes each and start 96
    // bytes into the optional header, so this one is at 0x58 + 96 + 40 = 0xE0 in the file. Its 12
    // bytes cover an 8-byte block header and two 16-bit entries, the second left zero as padding.
    Put32(o + 96 + 5 * 8, 0x220); // base relocations
    Put32(o + 96 + 5 * 8 + 4, 12);
    uint8_t* s = o + 0xE0;
    std::memcpy(s, ".data", 5);
    Put32(s + 8, 0x40);
    Put32(s + 12, 0x200);
    Put32(s + 16, 0x40);
    Put32(s + 20, 0x200);
    // The pointer's target is inside the image, so after a rebase it must hold the new base plus
    // 0x210. That makes a forgotten or doubled relocation visible.
    Put32(&p[PointerRva], Base + 0x210);
    // The block header holds the page of the pointer and the entry holds the offset in that page
    // with the type in its top four bits. For 0x200 and type 3 the page is 0 and the entry is
    // 0x3200.
    Put32(&p[0x220], PointerRva & ~0xFFFu);
    Put32(&p[0x224], 12);
    Put16(&p[0x228], uint16_t((RelocType << 12) | (PointerRva & 0xFFF)));
    return p;
}

// A PEI core whose PE32 image was relocated for a volume based at VolumeBase.
Bytes MakePeiCore(uint32_t VolumeBase, size_t FileOffset) {
    Bytes pe = MakePe32(0);
    // The PE32 section comes first in the file, so the image starts right after the file header
    // and a 4-byte section header. At file offset 0x48 that is 0x48 + 0x18 + 4 = 0x64, and a
    // volume at 0x820000 gives the image base 0x820064. FileOffset must be where BuildVolume
    // really puts the core, since the tests that give no base expect InsertFiles to arrive at
    // VolumeBase.
    const size_t imageOffset = FileOffset + FileHeaderSize + 4;
    RebasePe32(pe, uint32_t(VolumeBase + imageOffset));
    return BuildFile(PeiCoreName, FileTypePeiCore, 0, {BuildSection(SectionPe32, pe)});
}

// The list is bare 16-byte GUIDs in dispatch order with no count in front, so a reader gets the
// number of entries from the section size.
Bytes MakeApriori(const std::vector<Guid>& List) {
    Bytes raw;
    for (const Guid& g : List) {
        raw.insert(raw.end(), g.Bytes, g.Bytes + 16);
    }
    return BuildFile(PeiAprioriGuid, FileTypeFreeform, 0, {BuildSection(SectionRaw, raw)});
}

// The image is linked at 0xFFF00000, far from the bases near 0x820000 the tests use, so an image
// that was not relocated on insertion shows up in its base and its pointer.
Bytes MakeNewPeim() {
    return BuildPeimFile({NewPeim, "SocInitPeim", {PolicyA, PolicyB}, MakePe32(0xFFF00000)});
}

// Padding is skipped, since a file that was replaced stays in the volume as a pad file. The result
// points into V.Files, so V must outlive it, and it is null when no file matches.
const FileInfo* FindFile(const VolumeInfo& V, const Guid& Name) {
    for (const FileInfo& f : V.Files) {
        if (f.Name == Name && f.Type != FileTypePad) {
            return &f;
        }
    }
    return nullptr;
}

// Reports each fault as a failure of its own, so one run shows what is wrong with the image and
// not just that something is.
void ExpectNoFaults(const Bytes& Image) {
    const CheckResult r = CheckImage(Image);
    for (const std::string& f : r.Faults) {
        ADD_FAILURE() << f;
    }
}

TEST(FvTool, PeimFileHasValidChecksumsSectionsAndAlignedImage) {
    const Bytes file = MakeNewPeim();
    EXPECT_EQ(file.size(), size_t(file[20] | (file[21] << 8) | (file[22] << 16)));
    EXPECT_EQ(file[18], FileTypePeim);
    EXPECT_EQ(file[23], 0xF8); // constructed, header valid, data valid; polarity 1
    // The header checksum leaves out the file checksum byte at 17 and the state byte at 23,
    // because both can change after the header is sealed. They have to be zeroed in a copy before
    // the header sums to zero.
    Bytes header(file.begin(), file.begin() + 24);
    header[17] = 0;
    header[23] = 0;
    EXPECT_EQ(Sum8(header), 0);
    EXPECT_TRUE(file[19] & FileAttribChecksum);
    // The data has its own checksum: the 8-bit sum of what follows the header plus the byte at 17
    // is zero. The cast drops the carry of the int addition.
    EXPECT_EQ(uint8_t(Sum8(ByteView(file).subspan(24)) + file[17]), 0);
    EXPECT_EQ(FileDataAlignment(file[19]), 128u); // the smallest encodable step above 32

    const ByteView data = ByteView(file).subspan(24);
    const auto sections = ParseSections(data);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].Type, SectionPeiDepex);
    EXPECT_EQ(sections[1].Type, SectionRaw);
    EXPECT_EQ(sections[2].Type, SectionPe32);
    EXPECT_EQ(sections[3].Type, SectionUserInterface);
    // The offset is relative to the file data and the 4 bytes skip the section header. The data
    // itself is placed on a 128-byte boundary, so alignment to 0x20 here also holds in the volume.
    // The raw section in front of the image fills the gap.
    EXPECT_EQ((sections[2].Offset + 4) % 0x20, 0u) << "image not on its section alignment";
    Bytes depex(data.begin() + 4, data.begin() + long(sections[0].Size));
    // The dependency is written in postfix form: push A, push B, AND, END. That is 17 + 17 + 1 + 1
    // = 36 bytes after the section header.
    Bytes expected{DepexPush};
    expected.insert(expected.end(), PolicyA.Bytes, PolicyA.Bytes + 16);
    expected.push_back(DepexPush);
    expected.insert(expected.end(), PolicyB.Bytes, PolicyB.Bytes + 16);
    expected.push_back(DepexAnd);
    expected.push_back(DepexEnd);
    EXPECT_EQ(depex, expected);
    const ByteView ui = data.subspan(sections[3].Offset + 4, sections[3].Size - 4);
    // The name is stored as 16-bit characters with a terminator: 11 letters and the zero make 12
    // characters, or 24 bytes.
    EXPECT_EQ(ui.size(), 2 * (std::strlen("SocInitPeim") + 1));
    EXPECT_EQ(ui[0], 'S');
    EXPECT_EQ(ui[1], 0);
    // Without dependencies the expression is TRUE, END, so the module can be dispatched at once.
    // The section size of 6 counts the 4-byte header and these two opcodes.
    EXPECT_EQ(BuildPeiDepexSection({}), (Bytes{6, 0, 0, SectionPeiDepex, DepexTrue, DepexEnd}));
}

TEST(FvTool, RebaseAppliesRelocationsAndRejectsUnknownTypes) {
    Bytes pe = MakePe32(0xFFF00000);
    RebasePe32(pe, 0x00820040);
    EXPECT_EQ(Pe32ImageBase(pe), 0x00820040u);
    // The pointer went from 0xFFF00210 to 0x00820250. The new base is lower than the old one, so
    // the difference is applied modulo 2^32.
    EXPECT_EQ(Get32(&pe[PointerRva]), 0x00820040u + 0x210);
    // Type 10 is the 64-bit fixup. It must be an error and not be skipped, or the image would run
    // with a pointer that was not moved.
    Bytes odd = MakePe32(0xFFF00000, 10);
    EXPECT_THROW(RebasePe32(odd, 0x1000), Error);
}

struct PlacementCase {
    bool ErasePolarity;
    size_t Filler; // bytes of a raw file before the free space, to vary the free offset
};

// Each case builds the same core and raw file and varies the erase polarity and where the free
// space starts. The body then checks alignment, relocation and state bits, and that the bytes in
// front are unchanged.
class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, FileLandsAlignedRelocatedAndSealed) {
    const uint32_t base = 0x00820000;
    const Bytes core = MakePeiCore(base, 0x48);
    Bytes filler = BuildFile(OtherPeim, FileTypeRaw, 0, {});
    filler.resize(filler.size() + GetParam().Filler, 0x11);
    // Growing the file by hand leaves its size field and checksums stale. Two size bytes are
    // enough while the file stays below 0x10000 bytes, and SealFile comes last because it has to
    // cover the new size and contents.
    filler[20] = uint8_t(filler.size());
    filler[21] = uint8_t(filler.size() >> 8);
    SealFile(filler.data(), filler.size());
    Bytes fv = BuildVolume(0x4000, {core, filler}, std::nullopt, GetParam().ErasePolarity);
    const VolumeInfo old = ParseVolume(fv);

    // The request names no volume and gives no base address, so the target is the volume with the
    // PEI core, and its base has to come from the address that core was relocated to.
    const InsertResult r =
        InsertFiles(fv, {std::nullopt, {MakeNewPeim()}, false, std::nullopt, true});
    ExpectNoFaults(fv);
    const VolumeInfo v = ParseVolume(fv);
    const FileInfo* f = FindFile(v, NewPeim);
    ASSERT_NE(f, nullptr);
    // It is the file's data, 24 bytes in, that has to lie on the 128-byte boundary, not its
    // header. A file at 0x2E8 fits because its data starts at 0x300.
    EXPECT_EQ((f->Offset + 24) % 128, 0u);
    EXPECT_GE(f->Offset, old.FreeOffset);
    // State bits are stored inverted where erased flash reads as zeros, so 0xF8 becomes 0xF8 ^
    // 0xFF = 0x07.
    EXPECT_EQ(f->State, GetParam().ErasePolarity ? 0xF8 : 0x07);
    EXPECT_EQ(r.VolumeBase, base);
    ASSERT_EQ(r.Files.size(), 1u);
    ASSERT_TRUE(r.Files[0].ImageAddress);
    // The image runs where it lies, and its pointer was moved with it.
    const auto sections = ParseSections(ByteView(fv).subspan(f->Offset + 24, f->Size - 24));
    // Section 2 is the PE32 section, after the dependency expression and the raw padding, and 4
    // more bytes skip its section header. The same offset is checked against the reported address,
    // the base in the image and the relocated pointer, so the three cannot drift apart.
    const size_t image = f->Offset + 24 + sections[2].Offset + 4;
    EXPECT_EQ(*r.Files[0].ImageAddress, base + image);
    EXPECT_EQ(Pe32ImageBase(ByteView(fv).subspan(image)), base + image);
    EXPECT_EQ(Get32(&fv[image + PointerRva]), base + image + 0x210);
    // Nothing that was there moved.
    EXPECT_TRUE(std::equal(
        fv.begin(), fv.begin() + long(old.FreeOffset),
        BuildVolume(0x4000, {core, filler}, std::nullopt, GetParam().ErasePolarity).begin()));
}

// The core's 0x25C bytes end at 0x2A4, so the raw file starts at 0x2A8. With a filler of 0x10 it
// ends at 0x2D0, which is 0x18 before 0x2E8, the next aligned place: the gap is just one bare file
// header. The other fillers leave larger gaps that have to be padded.
INSTANTIATE_TEST_SUITE_P(FvTool, Placement,
                         ::testing::Values(PlacementCase{true, 0}, PlacementCase{true, 0x33},
                                           PlacementCase{true, 0x58}, PlacementCase{false, 0x10}));

TEST(FvTool, RefusesAFullVolumeAndUnerasedFreeSpace) {
    const Bytes core = MakePeiCore(0x820000, 0x48);
    // The core ends at 0x2A4 of 0x400 bytes, which leaves 0x15C. The image in the new file alone
    // takes 0x240.
    Bytes small = BuildVolume(0x400, {core}, std::nullopt);
    const Bytes before = small;
    EXPECT_THROW(InsertFiles(small, {std::nullopt, {MakeNewPeim()}, false, std::nullopt, true}),
                 Error);
    // A refused insertion leaves the caller's buffer as it was. The other refusal tests rely on
    // the same rule.
    EXPECT_EQ(small, before);

    Bytes dirty = BuildVolume(0x4000, {core}, std::nullopt);
    // This byte lies far behind where the new file would end, so the whole free space has to be
    // checked for erased bytes and not just the part that gets written.
    dirty[0x3000] = 0x00;
    EXPECT_THROW(InsertFiles(dirty, {std::nullopt, {MakeNewPeim()}, false, std::nullopt, true}),
                 Error);
    // Without a PEI core there is no target unless the volume is named.
    Bytes plain = BuildVolume(0x4000, {}, InnerName);
    // A base address alone does not pick a volume. With the name given as well, the next call
    // succeeds, and the explicit base replaces the one a PEI core would have supplied.
    EXPECT_THROW(InsertFiles(plain, {std::nullopt, {MakeNewPeim()}, false, 0x1000, true}), Error);
    EXPECT_NO_THROW(InsertFiles(plain, {InnerName, {MakeNewPeim()}, false, 0x1000, true}));
    ExpectNoFaults(plain);
}

TEST(FvTool, AprioriListGainsTheNewFilesWithoutMovingAnyOther) {
    // The first file is 0x2C bytes long in both rounds: a 24-byte header plus either a 4-byte
    // section header and one GUID, or 20 raw bytes. It ends at 0x74, so the core starts at the
    // next multiple of 8, 0x78, and its image is relocated for that place.
    const Bytes core = MakePeiCore(0x820000, 0x48 + 0x30);
    for (const bool withList : {true, false}) {
        std::vector<Bytes> files;
        if (withList) {
            files.push_back(MakeApriori({OtherPeim}));
        } else {
            files.push_back(BuildFile(OtherPeim, FileTypeRaw, 0, {Bytes(20, 0)}));
        }
        files.push_back(core);
        Bytes fv = BuildVolume(0x4000, files, std::nullopt);
        const VolumeInfo old = ParseVolume(fv);
        // A file without an image, to show that the list takes every inserted file in the order of
        // the request and not just the PEIM.
        const Bytes second = BuildFile(PolicyA, FileTypeRaw, 0, {});
        InsertFiles(fv, {std::nullopt, {MakeNewPeim(), second}, true, std::nullopt, true});
        ExpectNoFaults(fv);
        const VolumeInfo v = ParseVolume(fv);
        int lists = 0;
        for (const FileInfo& f : v.Files) {
            if (f.Name == PeiAprioriGuid) {
                ++lists;
                const ByteView data = ByteView(fv).subspan(f.Offset + 24, f.Size - 24);
                const auto s = ParseSections(data);
                ASSERT_EQ(s.size(), 1u);
                std::vector<Guid> list;
                // The first 4 bytes are the section header, and each entry after them takes 16
                // bytes.
                for (size_t i = 4; i < s[0].Size; i += 16) {
                    list.push_back(Guid::FromBytes(&data[i]));
                }
                const std::vector<Guid> expected =
                    withList ? std::vector<Guid>{OtherPeim, NewPeim, PolicyA}
                             : std::vector<Guid>{NewPeim, PolicyA};
                EXPECT_EQ(list, expected);
            }
        }
        EXPECT_EQ(lists, 1);
        // The core keeps its place (its image runs there); the old list became padding.
        ASSERT_NE(FindFile(v, PeiCoreName), nullptr);
        EXPECT_EQ(FindFile(v, PeiCoreName)->Offset, FindFile(old, PeiCoreName)->Offset);
        // A longer list does not fit into the old file, so a new one is written elsewhere. The old
        // file turns into padding of the same size, which keeps the offsets behind it.
        EXPECT_EQ(v.Files[0].Type, withList ? FileTypePad : FileTypeRaw);
        EXPECT_EQ(v.Files[0].Size, old.Files[0].Size);
    }
}

TEST(FvTool, InsertsIntoAVolumeNestedInAnLzmaSection) {
    const uint32_t innerBase = 0x820000;
    // The inner volume's data starts 0x80 bytes into the decoded stream, as a raw section
    // before the volume section puts it there.
    Bytes inner = BuildVolume(0x8000, {MakePeiCore(innerBase, 0x48 + 0x30)}, InnerName);
    // The raw section is 4 + 0x78 = 0x7C bytes long, and the 4-byte header of the volume section
    // follows it, so the volume itself begins at 0x80.
    Bytes stream = BuildSection(SectionRaw, Bytes(0x78, 0));
    const Bytes volumeSection = BuildSection(SectionVolumeImage, inner);
    stream.insert(stream.end(), volumeSection.begin(), volumeSection.end());
    // The 13 bytes are an LZMA stream header: one byte of coder properties, a 4-byte dictionary
    // size and an 8-byte decoded size. Byte 3 is the third byte of the dictionary size, so 0x10
    // there means 0x100000.
    Bytes templ(13, 0);
    templ[0] = 0x5D;
    templ[3] = 0x10; // 1 MiB dictionary
    const Bytes packed = LzmaCompress(stream, templ);
    ASSERT_EQ(LzmaDecompress(packed), stream);
    Bytes guided(LzmaSectionGuid.Bytes, LzmaSectionGuid.Bytes + 16);
    guided.resize(20, 0);
    // The data offset counts from the start of the section: 4 bytes of section header, 16 of GUID
    // and two 16-bit fields make 0x18. The vector has no section header yet, so the payload starts
    // at 20 here.
    Put16(&guided[16], 0x18);
    Put16(&guided[18], 1); // processing required
    guided.insert(guided.end(), packed.begin(), packed.end());
    // A section after the compressed one must survive its recompression.
    const Bytes outerFile =
        BuildFile(*Guid::Parse("9e21fd93-9c72-4c15-8c4b-e77f1db2d792"), FileTypeVolumeImage, 0,
                  {BuildSection(SectionGuidDefined, guided), BuildUserInterfaceSection("Outer")});
    Bytes image(0x100, 0xFF); // flash before the volume
    const Bytes outer = BuildVolume(0x10000, {outerFile}, std::nullopt);
    image.insert(image.end(), outer.begin(), outer.end());
    ExpectNoFaults(image);

    const InsertResult r =
        InsertFiles(image, {std::nullopt, {MakeNewPeim()}, true, std::nullopt, true});
    ExpectNoFaults(image);
    // The base is the address the inner core was relocated for and has nothing to do with where
    // the compressed section lies in the flash.
    EXPECT_EQ(r.VolumeBase, innerBase);

    const Bytes fv(image.begin() + 0x100, image.end());
    const VolumeInfo v = ParseVolume(fv);
    ASSERT_EQ(v.Files.size(), 1u);
    const FileInfo& f = v.Files[0];
    const ByteView sectionData = ByteView(fv).subspan(f.Offset + 24, f.Size - 24);
    const auto s = ParseSections(sectionData);
    ASSERT_EQ(s.size(), 2u);
    // Recompression changes the length of the first section, so the file size and the place of the
    // second section have to follow it. A stale size would leave bytes behind the last section or
    // cut it off.
    EXPECT_EQ(s[1].Offset + s[1].Size, f.Size - 24) << "file size does not end with its section";
    EXPECT_EQ(s[1].Type, SectionUserInterface);
    EXPECT_EQ(Bytes(sectionData.begin() + long(s[1].Offset), sectionData.end()),
              BuildUserInterfaceSection("Outer"));
    const Bytes decoded = LzmaDecompress(sectionData.subspan(0x18, s[0].Size - 0x18));
    // The new file goes into the inner volume's free space, so the decoded stream keeps its length
    // although the compressed one does not.
    ASSERT_EQ(decoded.size(), stream.size());
    const ByteView newInner = ByteView(decoded).subspan(0x80, inner.size());
    const VolumeInfo iv = ParseVolume(newInner);
    const FileInfo* peim = FindFile(iv, NewPeim);
    ASSERT_NE(peim, nullptr);
    EXPECT_EQ(*r.Files[0].ImageAddress % 0x20, 0u);
    EXPECT_NE(FindFile(iv, PeiAprioriGuid), nullptr);
}

TEST(FvTool, CheckFindsBrokenChecksumsAndSizes) {
    Bytes good = BuildVolume(0x4000, {MakePeiCore(0x820000, 0x48)}, std::nullopt);
    InsertFiles(good, {std::nullopt, {MakeNewPeim()}, false, std::nullopt, true});
    ExpectNoFaults(good);
    // FindFile points into the temporary volume, which lives until the end of this statement. The
    // offset is therefore copied out here and the pointer not kept.
    const size_t peim = FindFile(ParseVolume(good), NewPeim)->Offset;
    struct Case {
        const char* What;
        size_t Offset;
    } cases[] = {
        {"volume header checksum", 0x32},
        {"header checksum", peim + 16},
        {"file checksum", peim + 0x100},
        {"bad size", peim + 22},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        // One flipped bit is enough for each check. At peim + 22, the top byte of the 24-bit size,
        // it adds 0x400000 and takes the file far past the 0x4000-byte volume.
        bad[c.Offset] ^= 0x40;
        const CheckResult r = CheckImage(bad);
        bool found = false;
        for (const std::string& f : r.Faults) {
            // The damaged volume is the whole image, so a report that no firmware volume was found
            // is accepted as well as one that names the checksum.
            found |= f.find(c.What) != std::string::npos ||
                     (std::string(c.What) == "volume header checksum" &&
                      f.find("no firmware volume") != std::string::npos);
        }
        EXPECT_TRUE(found) << c.What;
    }
}

TEST(FvTool, SampleImageIsCleanAndTakesTheModuleIntoItsCompressedPeiVolume) {
    const SampleImage sample = BuildSampleImage(MakePe32(0xFFF00000));
    ExpectNoFaults(sample.Image);
    Bytes image = sample.Image;
    const InsertResult r =
        InsertFiles(image, {std::nullopt, {MakeNewPeim()}, true, std::nullopt, true});
    ExpectNoFaults(image);
    EXPECT_EQ(r.VolumeBase, sample.PeiVolumeBase);
    ASSERT_EQ(image.size(), sample.Image.size());
    // The volume top file with the reset vector stays at the top.
    EXPECT_TRUE(std::equal(image.end() - 0x1000, image.end(), sample.Image.end() - 0x1000));
    const std::vector<std::string> outline = CheckImage(image).Outline;
    // Looks for a part of an outline line, so indentation and the offsets around the text do not
    // matter here.
    const auto has = [&](const std::string& Text) {
        return std::any_of(outline.begin(), outline.end(), [&](const std::string& Line) {
            return Line.find(Text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("volume " + SamplePeiVolumeName.ToString()));
    EXPECT_TRUE(has("file " + NewPeim.ToString() + " type 0x6"));
    EXPECT_TRUE(has("apriori " + NewPeim.ToString()));
}

TEST(FvTool, RefusesToGrowAFileWhenDataFollowsTheFreeSpace) {
    // A volume top file after the free space of the volume whose compressed file grows would
    // otherwise be erased with the old file's tail.
    Bytes image = BuildSampleImage(MakePe32(0xFFF00000)).Image;
    const size_t outerEnd = image.size() - 0x1000;
    // The copied bytes fill the last 0x40 bytes of the volume that ends 0x1000 below the top of
    // the image, behind its free space.
    std::copy(image.end() - 0x40, image.end(), image.begin() + long(outerEnd - 0x40));
    const Bytes before = image;
    EXPECT_THROW(InsertFiles(image, {std::nullopt, {MakeNewPeim()}, true, std::nullopt, true}),
                 Error);
    EXPECT_TRUE(image == before);
}

TEST(FvTool, RefusesFilesWhoseSizeDisagreesWithTheirLength) {
    const Bytes core = MakePeiCore(0x820000, 0x48);
    // A raw file of 0x3c bytes whose header claims 0x100: the apriori file would otherwise be
    // written into the extent the header claims.
    Bytes claimsMore = BuildFile(OtherPeim, FileTypeRaw, 0, {Bytes(0x24, 0x11)});
    // The size field has three bytes and the fourth is the file state, so the old state is merged
    // back in. Resealing makes the checksums agree with the false size, which leaves the size as
    // the one thing wrong.
    Put32(&claimsMore[20], 0x100 | (uint32_t(claimsMore[23]) << 24));
    SealFile(claimsMore.data(), claimsMore.size());
    Bytes claimsLess = BuildFile(OtherPeim, FileTypeRaw, 0, {Bytes(0x24, 0x11)});
    claimsLess[20] = 0x20;
    Bytes shortLarge = BuildFile(OtherPeim, FileTypeRaw, 0, {});
    // A large file has a 32-byte header, because its 64-bit size follows the usual 24 bytes. These
    // 28 bytes end in the middle of that field, so the size cannot be read at all.
    shortLarge.resize(28, 0xFF);
    shortLarge[19] |= FileAttribLargeFile;
    Bytes large = BuildFile(OtherPeim, FileTypeRaw, 0, {Bytes(8, 0)});
    // Turns a 32-byte file into a proper large file of 40: the 64-bit size goes in at byte 24, in
    // front of the data, and the 24-bit size is set to zero. The checksums are renewed last. It is
    // refused in the first table because the volume's file system has no large files.
    large.insert(large.begin() + 24, 8, 0);
    large[19] |= FileAttribLargeFile;
    Put64(&large[24], large.size());
    Put32(&large[20], uint32_t(large[23]) << 24);
    SealFile(large.data(), large.size());
    const struct {
        Bytes File;
        bool Fs3;
        const char* Message;
    } cases[] = {
        {claimsMore, false, "0x100"},
        {claimsLess, false, "0x20"},
        {shortLarge, true, "0x1c"},
        {large, false, "large file"},
    };
    for (const auto& c : cases) {
        Bytes fv = BuildVolume(0x4000, {core}, std::nullopt);
        if (c.Fs3) {
            std::memcpy(&fv[0x10], FileSystem3Guid.Bytes, 16);
            // The file-system GUID is part of the header that is summed. Without this the volume
            // would be rejected for its checksum before the file is looked at.
            FixVolumeChecksum(fv);
        }
        const Bytes before = fv;
        // The words include a pointer into a temporary string. It lives until the end of this full
        // expression, which is long enough because ExpectError reads the words before it returns.
        ExpectError(
            [&] {
                InsertFiles(fv, {std::nullopt, {c.File}, true, std::nullopt, false});
            },
            {OtherPeim.ToString().c_str(), c.Message});
        EXPECT_EQ(fv, before);
    }
    // The same large file goes into a volume of the file system that has large files.
    Bytes fv3 = BuildVolume(0x4000, {core}, std::nullopt);
    std::memcpy(&fv3[0x10], FileSystem3Guid.Bytes, 16);
    FixVolumeChecksum(fv3);
    EXPECT_NO_THROW(InsertFiles(fv3, {std::nullopt, {large}, true, std::nullopt, false}));
    ExpectNoFaults(fv3);
}

TEST(FvTool, ABogusLargeFileSizeIsAnErrorNotALoop) {
    // A large file whose 64-bit size would wrap the offset back to the file before it.
    Bytes fv = BuildVolume(0x1000, {BuildFile(OtherPeim, FileTypeRaw, 0, {})}, std::nullopt);
    std::memcpy(&fv[0x10], FileSystem3Guid.Bytes, 16);
    // The first file is a bare 24-byte header at 0x48, so the next one starts at 0x60.
    const size_t at = 0x60;
    Bytes big = BuildFile(PolicyA, FileTypeRaw, 0, {});
    big.resize(32, 0);
    big[19] |= FileAttribLargeFile;
    Put32(&big[20], uint32_t(big[23]) << 24);
    // Added to 0x60, the first size wraps to 0x48, the file before, and a walk that trusts it
    // would go round for good. The second runs past the end of the 0x1000-byte volume, and the
    // third is smaller than the 32-byte large header.
    for (const uint64_t size : {uint64_t(0) - 0x18, uint64_t(0x1000), uint64_t(0x18)}) {
        Put64(&big[24], size);
        SealFile(big.data(), big.size());
        std::copy(big.begin(), big.end(), fv.begin() + long(at));
        FixVolumeChecksum(fv);
        ExpectError([&] { ParseVolume(fv); }, {"0x60", "size"});
        const CheckResult r = CheckImage(fv);
        ASSERT_EQ(r.Faults.size(), 1u);
        EXPECT_NE(r.Faults[0].find("0x60"), std::string::npos) << r.Faults[0];
    }
}

TEST(FvTool, CheckReportsAVolumeWithABadHeaderChecksum) {
    Bytes image = BuildVolume(0x1000, {}, std::nullopt);
    Bytes second = BuildVolume(0x1000, {BuildFile(OtherPeim, FileTypeRaw, 0, {})}, std::nullopt);
    second[0x32] ^= 1;
    image.insert(image.end(), second.begin(), second.end());
    const CheckResult r = CheckImage(image);
    ASSERT_EQ(r.Faults.size(), 1u);
    EXPECT_NE(r.Faults[0].find("volume@0x1000: volume header checksum"), std::string::npos)
        << r.Faults[0];
}

TEST(FvTool, RebaseRefusesAnImageShorterThanItsHeaders) {
    // Headers up to NumberOfRvaAndSizes, which claims 16 directories that are not there.
    const auto make = [](uint16_t OptionalSize, size_t Length) {
        // The image starts out valid and loses its section and its header size, so those checks
        // cannot fire first and hide the one under test.
        Bytes p = MakePe32(0x1000);
        Put16(&p[0x46], 0); // no sections
        Put16(&p[0x54], OptionalSize);
        Put32(&p[0x58 + 60], 0); // headers that fit into the shortened file
        return Bytes(p.begin(), p.begin() + long(Length)); // no capacity past its end
    };
    // The length 0x40 + 24 + 96 ends right after NumberOfRvaAndSizes. An optional size of 96
    // matches that but leaves no directories, so the relocation directory is what is lacking. With
    // 0x80 bytes there is room for (0x80 - 96) / 8 = 4 directories, still short of entry 5.
    const struct {
        uint16_t OptionalSize;
        size_t Length;
        const char* Message;
    } cases[] = {
        {0, 0x40 + 24 + 96, "optional header"},
        {96, 0x40 + 24 + 96, "relocation"},
        {0xE0, 0x40 + 24 + 96, "optional header"},
        {0xE0, 0x40 + 24 + 0x80, "optional header"},
    };
    for (const auto& c : cases) {
        Bytes pe = make(c.OptionalSize, c.Length);
        ExpectError([&] { RebasePe32(pe, 0x2000); }, {c.Message});
    }
}

TEST(FvTool, ABogusLzmaSizeDoesNotAllocateIt) {
    Bytes templ(13, 0);
    templ[0] = 0x5D;
    templ[3] = 0x10;
    Bytes packed = LzmaCompress(BuildSection(SectionRaw, Bytes(16, 0)), templ);
    // The decoded size is the 8-byte field at offset 5 of the stream header. It is input data, so
    // the decoder must not reserve memory on its word.
    Put64(&packed[5], 0xFFFFFFFFu); // claims 4 GiB - 1
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    ExpectError([&] { LzmaDecompress(packed); }, {"0xffffffff"});
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB of memory taken";
}

// Bytes that do not compress.
Bytes Noise(size_t Size, uint32_t Seed) {
    // A linear congruential generator with a fixed seed, so a failing run can be repeated. The
    // high byte is taken because the low bits of such a generator repeat after a few steps.
    Bytes b(Size);
    for (uint8_t& v : b) {
        Seed = Seed * 1103515245u + 12345u;
        v = uint8_t(Seed >> 24);
    }
    return b;
}

TEST(FvTool, RefusesToGrowACompressedFileOverAFileOrPastItsVolume) {
    const Bytes inner = BuildVolume(0x4000, {MakePeiCore(0x820000, 0x48 + 0x30)}, InnerName);
    Bytes templ(13, 0);
    templ[0] = 0x5D;
    templ[3] = 0x10;
    const Bytes packed = LzmaCompress(BuildSection(SectionVolumeImage, inner), templ);
    Bytes guided(LzmaSectionGuid.Bytes, LzmaSectionGuid.Bytes + 16);
    guided.resize(20, 0);
    Put16(&guided[16], 0x18);
    Put16(&guided[18], 1);
    guided.insert(guided.end(), packed.begin(), packed.end());
    const Bytes outerFile =
        BuildFile(PolicyB, FileTypeVolumeImage, 0, {BuildSection(SectionGuidDefined, guided)});
    const Bytes behind = BuildFile(OtherPeim, FileTypeRaw, 0, {Bytes(8, 0x22)});
    // The inner volume has room for this file, but its noise makes the compressed section around
    // it longer. The insertion can therefore fail only when the outer file has to grow.
    const Bytes incompressible = BuildFile(NewPeim, FileTypeRaw, 0, {Noise(0x300, 7)});
    // In the first image a file follows directly, and growing would overwrite it. In the second
    // the volume is just the header and the outer file rounded up to 8 bytes, so there is no free
    // space to grow into.
    const struct {
        const char* What;
        Bytes Image;
        const char* Message;
    } cases[] = {
        {"a file behind", BuildVolume(0x10000, {outerFile, behind}, std::nullopt),
         "followed by file"},
        {"no room", BuildVolume(AlignUp8(0x48 + outerFile.size()), {outerFile}, std::nullopt),
         "does not fit"},
    };
    for (const auto& c : cases) {
        Bytes image = c.Image;
        ExpectNoFaults(image);
        ExpectError(
            [&] {
                InsertFiles(image, {std::nullopt, {incompressible}, false, std::nullopt, true});
            },
            {c.Message});
        EXPECT_EQ(image, c.Image) << c.What;
    }
}

TEST(FvTool, MalformedVolumesAndSectionsAreErrors) {
    const Bytes good = BuildVolume(0x1000, {BuildFile(OtherPeim, FileTypeRaw, 0, {})}, InnerName);
    ASSERT_NO_THROW(ParseVolume(good));
    // Each row writes 16 bits over one field of a good volume. At 0x21 it changes the upper bytes
    // of the length, so 0x1000 becomes 0x2000. At 0x78 + 21 it changes the upper two bytes of the
    // first file's size, which becomes 0x1018 and passes the end.
    const struct {
        const char* What;
        size_t Offset;
        uint16_t Value;
    } volumes[] = {
        {"length past the data", 0x21, 0x20},
        {"header shorter than its minimum", 0x30, 0x40},
        {"header longer than the volume", 0x30, 0x2000},
        {"extended header past the end", 0x34, 0xFF0},
        {"file size past the end", 0x78 + 21, 0x10},
    };
    for (const auto& c : volumes) {
        Bytes bad = good;
        Put16(&bad[c.Offset], c.Value);
        // The checksum is made right again after each change, so the error comes from the field
        // and not from the sum.
        FixVolumeChecksum(bad);
        EXPECT_THROW(ParseVolume(bad), Error) << c.What;
        EXPECT_FALSE(CheckImage(bad).Faults.empty()) << c.What;
    }
    // 0x40 bytes are less than the 0x48-byte volume header.
    EXPECT_THROW(ParseVolume(ByteView(good).subspan(0, 0x40)), Error);
    Bytes otherFs = good;
    otherFs[0x10] ^= 1;
    EXPECT_THROW(ParseVolume(otherFs), Error);

    const Bytes ui = BuildUserInterfaceSection("x");
    // A 24-bit size of 0xFFFFFF means that a 32-bit size follows, which makes the header 8 bytes
    // long. The rows cut that field off, let it claim 16 bytes where there are 8, and let it claim
    // 4, less than the header itself.
    const struct {
        const char* What;
        Bytes Stream;
    } streams[] = {
        {"truncated section", Bytes(ui.begin(), ui.end() - 1)},
        {"size below the header", Bytes{3, 0, 0, SectionRaw, 0, 0, 0, 0}},
        {"large header past the end", Bytes{0xFF, 0xFF, 0xFF, SectionRaw, 0x10}},
        {"large size past the end", Bytes{0xFF, 0xFF, 0xFF, SectionRaw, 0x10, 0, 0, 0}},
        {"large size below its header", Bytes{0xFF, 0xFF, 0xFF, SectionRaw, 4, 0, 0, 0}},
    };
    for (const auto& c : streams) {
        EXPECT_THROW(ParseSections(c.Stream), Error) << c.What;
    }
    EXPECT_EQ(ParseSections(Bytes(16, 0xFF)).size(), 0u); // erased fill is no section
}

TEST(FvTool, RefusesAPe32ThatNeedsALargeSectionHeader) {
    Bytes pe = MakePe32(0xFFF00000);
    // With the 4-byte section header this makes 0xFFFFFF, the value that announces a 32-bit size
    // and so cannot be a plain one. One byte less gives 0xFFFFFE, the largest size the short
    // header can hold.
    pe.resize(0xFFFFFB, 0);
    ExpectError([&] { BuildPeimFile({NewPeim, "Big", {}, pe}); }, {"0xfffffb"});
    pe.resize(0xFFFFFA);
    EXPECT_NO_THROW(BuildPeimFile({NewPeim, "Big", {}, pe}));
}

// The value is the high-water mark of the whole process and does not go down when memory is freed.
// A difference of two calls shows how far the peak rose between them. On Linux the unit is KiB.
long PeakKiB() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

// A guided section holding Packed as LZMA data, in a volume-image file of a volume.
Bytes VolumeWithCompressedSection(const Bytes& Packed) {
    Bytes guided(LzmaSectionGuid.Bytes, LzmaSectionGuid.Bytes + 16);
    guided.resize(20, 0);
    Put16(&guided[16], 0x18);
    Put16(&guided[18], 1);
    guided.insert(guided.end(), Packed.begin(), Packed.end());
    return BuildVolume(
        0x2000,
        {BuildFile(PolicyB, FileTypeVolumeImage, 0, {BuildSection(SectionGuidDefined, guided)})},
        std::nullopt);
}

TEST(FvTool, DecodingIsBoundedBeforeItHappens) {
    Bytes templ(13, 0);
    templ[0] = 0x5D;
    templ[3] = 0x10;
    const Bytes zeros(0x200000, 0);
    const Bytes packed = LzmaCompress(zeros, templ);
    // A stream of unknown size stops at the limit instead of decoding in full.
    Bytes unknown = packed;
    // All ones in the size field mean that the decoded size is unknown and the stream ends with a
    // marker or its input. A limit on the output is then the one bound left.
    Put64(&unknown[5], ~uint64_t(0));
    ExpectError([&] { LzmaDecompress(unknown, 0x100000); }, {"more than the 0x100000 bytes"});
    // A 4 GiB dictionary: refused for a stream of unknown size; for a known size the decoder
    // needs no more than the output.
    Bytes hugeDictionary = unknown;
    // Bytes 1 to 4 hold the dictionary size. When the decoded size is unknown it cannot be cut
    // down to the output, so a huge value has to be refused.
    Put32(&hugeDictionary[1], 0xFFFFFFFF);
    ExpectError([&] { LzmaDecompress(hugeDictionary); }, {"dictionary of 0xffffffff"});
    Bytes known = packed;
    Put32(&known[1], 0xFFFFFFFF);
    const long before = PeakKiB();
    EXPECT_EQ(LzmaDecompress(known), zeros);
    EXPECT_LT(PeakKiB() - before, 64 * 1024) << "KiB of memory taken";

    // In an image: a section whose header claims 4 GiB is a fault, found without decoding.
    Bytes claims4G = LzmaCompress(BuildSection(SectionRaw, Bytes(16, 0)), templ);
    Put64(&claims4G[5], uint64_t(1) << 32);
    const CheckResult r = CheckImage(VolumeWithCompressedSection(claims4G));
    ASSERT_EQ(r.Faults.size(), 1u);
    EXPECT_NE(r.Faults[0].find("size 0x100000000: more than the 0x4000000"), std::string::npos)
        << r.Faults[0];
    // The bound grows with the compressed size between a floor and a ceiling: 4 MiB of input may
    // decode to 256 MiB, 64 times as much. 0x1000 bytes fall to the default, and 256 MiB would
    // give 16 GiB and is held to the maximum.
    EXPECT_EQ(DecodeBound(0x1000), DefaultDecodeLimit);
    EXPECT_EQ(DecodeBound(size_t(4) << 20), uint64_t(256) << 20);
    EXPECT_EQ(DecodeBound(size_t(256) << 20), MaxDecodeLimit);
}

// Volumes each holding a volume-image file whose section holds the next one, Levels deep,
// built in one buffer; the innermost volume holds a PEI core.
Bytes NestedVolumes(size_t Levels) {
    const Bytes innermost = BuildVolume(0x1000, {MakePeiCore(0x820000, 0x48)}, std::nullopt);
    constexpr size_t Step = 0x48 + FileHeaderSize + 4; // volume, file and section headers
    // Every level adds just its three headers, 0x48 + 0x18 + 4 = 100 bytes, in front of what it
    // encloses. Writing them in place keeps 20,000 levels at about 2 MB, where building each level
    // with BuildVolume would copy the inner image again and again.
    const size_t total = Levels * Step + innermost.size();
    Bytes image(total, 0xFF);
    std::copy(innermost.begin(), innermost.end(), image.end() - long(innermost.size()));
    const Bytes header(innermost.begin(), innermost.begin() + 0x48);
    for (size_t i = 0; i < Levels; ++i) {
        uint8_t* v = &image[i * Step];
        const size_t length = total - i * Step;
        std::copy(header.begin(), header.end(), v);
        // The copied header still has the length and checksum of the innermost volume. The new
        // length reaches to the end of the buffer, and the checksum has to be computed after it.
        Put64(v + 0x20, length);
        Put16(v + 0x32, 0);
        Put16(v + 0x32, uint16_t(-Sum16(ByteView(v, 0x48))));
        uint8_t* f = v + 0x48;
        std::fill(f, f + FileHeaderSize, 0);
        std::memcpy(f, PolicyA.Bytes, 16);
        f[18] = FileTypeVolumeImage;
        // Put32 also writes byte 23, the state, which is set again below. The size must fit in 24
        // bits, and so must the section size further down, whose fourth byte is the section type.
        Put32(f + 20, uint32_t(length - 0x48));
        f[23] = 0xF8;
        // The header is summed with both checksum bytes and the state at zero, so these three are
        // cleared first and the final file checksum and state are stored after the sum. The
        // attribute byte is zero, so the data has no checksum of its own and byte 17 takes the
        // fixed value.
        f[16] = 0;
        f[17] = 0;
        f[23] = 0;
        f[16] = uint8_t(-Sum8(ByteView(f, FileHeaderSize)));
        f[17] = FileFixedChecksum;
        f[23] = 0xF8;
        uint8_t* section = f + FileHeaderSize;
        Put32(section, uint32_t(length - 0x48 - FileHeaderSize));
        section[3] = SectionVolumeImage;
    }
    return image;
}

TEST(FvTool, NestingIsBounded) {
    // Within the bound the innermost volume is the target; 20,000 levels are one fault, not a
    // stack overflow.
    Bytes shallow = NestedVolumes(MaxNestingDepth - 1);
    ExpectNoFaults(shallow);
    EXPECT_NO_THROW(InsertFiles(shallow, {std::nullopt, {MakeNewPeim()}, false, std::nullopt}));
    ExpectNoFaults(shallow);

    Bytes deep = NestedVolumes(20000);
    const CheckResult r = CheckImage(deep);
    ASSERT_EQ(r.Faults.size(), 1u);
    EXPECT_NE(r.Faults[0].find("nested deeper than 32 levels"), std::string::npos) << r.Faults[0];
    const Bytes before = deep;
    ExpectError(
        [&] {
            InsertFiles(deep, {std::nullopt, {MakeNewPeim()}, false, std::nullopt});
        },
        {"nested deeper than 32 levels"});
    EXPECT_TRUE(deep == before);
}

TEST(FvTool, PeimSectionAlignmentIsCheckedBeforePadding) {
    // The first two are powers of two above the limit of 0x1000000, and 0x30 is below it but not a
    // power of two.
    for (const uint32_t alignment : {0x80000000u, 0x2000000u, 0x30u}) {
        Bytes pe = MakePe32(0xFFF00000);
        Put32(&pe[0x58 + 32], alignment);
        const long before = PeakKiB();
        ExpectError(
            [&] {
                BuildPeimFile({NewPeim, "Aligned", {}, pe});
            },
            {"section alignment", "expected a power of two of at most 0x1000000"});
        // The image would have to be padded out to its alignment, which is 32 MiB or more for the
        // first two values. A peak that rises less than 16 MiB shows that the check came first.
        EXPECT_LT(PeakKiB() - before, 16 * 1024) << std::hex << alignment;
    }
    Bytes pe = MakePe32(0xFFF00000);
    Put32(&pe[0x58 + 32], 0x1000);
    const Bytes file = BuildPeimFile({NewPeim, "Aligned", {}, pe});
    const auto sections = ParseSections(ByteView(file).subspan(24));
    EXPECT_EQ((sections[2].Offset + 4) % 0x1000, 0u);
    EXPECT_EQ(FileDataAlignment(file[19]), 0x1000u);
}

// Bytes of an image that lie in no volume are listed; a volume header that does not fit is a
// fault, whichever field is wrong.
TEST(FvTool, CheckAccountsForEveryByte) {
    // The image has three parts: 0x100 erased bytes, the volume from 0x100 to 0x1100, and 0x40
    // bytes of data up to 0x1140. The offsets and cuts below are counted from these.
    Bytes image(0x100, 0xFF);
    const Bytes fv = BuildVolume(0x1000, {BuildFile(OtherPeim, FileTypeRaw, 0, {})}, InnerName);
    image.insert(image.end(), fv.begin(), fv.end());
    image.insert(image.end(), 0x40, 0x5A);
    const CheckResult clean = CheckImage(image);
    EXPECT_TRUE(clean.Faults.empty());
    EXPECT_EQ(clean.Outline.front(), "outside the volumes at 0x0 length 0x100 (erased)");
    EXPECT_EQ(clean.Outline.back(), "outside the volumes at 0x1100 length 0x40 (data)");

    // A cut of 0x41 takes the trailing data and one byte of the volume, which leaves 0xfff of its
    // 0x1000 bytes. A cut of 0x1140 - 0x130 leaves the first 0x30 bytes of the volume header, so
    // its signature is still there but the rest of the header is not.
    const struct {
        const char* What;
        size_t Cut;                     // bytes cut off the end of the image
        std::optional<uint64_t> Length; // the volume length written over the right one
        const char* Fault;
    } cases[] = {
        {"one byte short", 0x41, std::nullopt,
         "volume@0x100: volume length 0x1000: expected at least 0x48 and at most the 0xfff "
         "bytes left"},
        {"length 0", 0, 0, "volume@0x100: volume length 0x0"},
        {"length past the end", 0, 0x2000, "volume@0x100: volume length 0x2000"},
        {"length that wraps", 0, ~uint64_t(0), "volume length 0xffffffffffffffff"},
        {"header cut off", 0x1140 - 0x130, std::nullopt, "volume@0x100: volume header cut off"},
    };
    for (const auto& c : cases) {
        Bytes bad(image.begin(), image.end() - long(c.Cut));
        if (c.Length) {
            // The length field is 0x20 bytes into the volume at 0x100. The header checksum is left
            // stale, so the length has to be judged whether or not the sum is right.
            Put64(&bad[0x120], *c.Length);
        }
        const CheckResult r = CheckImage(bad);
        const bool found = std::any_of(r.Faults.begin(), r.Faults.end(), [&](const auto& f) {
            return f.find(c.Fault) != std::string::npos;
        });
        EXPECT_TRUE(found) << c.What << ": " << (r.Faults.empty() ? "no fault" : r.Faults[0]);
    }

    // Inside a volume: data after the last section and after a volume in its section.
    Bytes tail = BuildFile(OtherPeim, FileTypeFreeform, 0, {BuildUserInterfaceSection("x")});
    // The interface section is 8 bytes long, so the extra bytes start on a boundary where another
    // section could begin. Three bytes are too few for a section header, and the 0x77 shows that
    // they are not zero padding. Size and checksums are renewed so that this is the one fault.
    tail.insert(tail.end(), {0, 0, 0x77});
    Put32(&tail[20], uint32_t(tail.size()) | (uint32_t(tail[23]) << 24));
    SealFile(tail.data(), tail.size());
    Bytes inner = BuildVolume(0x100, {}, std::nullopt);
    inner.insert(inner.end(), 8, 0x33);
    const Bytes withVolume =
        BuildFile(PolicyA, FileTypeVolumeImage, 0, {BuildSection(SectionVolumeImage, inner)});
    for (const auto& [file, fault] : {std::pair{tail, "data after the last section"},
                                      std::pair{withVolume, "data after the volume"}}) {
        const CheckResult r = CheckImage(BuildVolume(0x1000, {file}, std::nullopt));
        ASSERT_EQ(r.Faults.size(), 1u) << fault;
        EXPECT_NE(r.Faults[0].find(fault), std::string::npos) << r.Faults[0];
    }
}

// An image of volume signatures every 8 bytes: each is a fault, but only so many are listed.
TEST(FvTool, FaultsListedAreBounded) {
    Bytes image(8 * (MaxFaultsListed + 100), 0);
    for (size_t at = 0; at + 4 <= image.size(); at += 8) {
        std::memcpy(&image[at], "_FVH", 4);
    }
    const CheckResult r = CheckImage(image);
    // The list stops at the limit but the count goes on, so a report can give the true total while
    // its memory stays bounded.
    EXPECT_EQ(r.Faults.size(), MaxFaultsListed);
    // One for each signature with a header around it, and one for the lack of a volume.
    EXPECT_EQ(r.FaultCount(), (image.size() - 0x2C) / 8 + 1 + 1);
}

TEST(FvTool, InsertRefusesAnImageWithFaults) {
    Bytes image = BuildVolume(0x4000, {MakePeiCore(0x820000, 0x48)}, std::nullopt);
    // With no other damage this one bit must stop the insertion, since resealing the file would
    // hide a fault that was there before.
    image[0x48 + 16] ^= 1; // the core's header checksum
    const Bytes before = image;
    ExpectError(
        [&] {
            InsertFiles(image, {std::nullopt, {MakeNewPeim()}, false, std::nullopt});
        },
        {"the image has 1 fault", "header checksum"});
    EXPECT_TRUE(image == before);
}

// A volume of another file system, such as a variable store, is no fault: it is outlined, its
// header checked, and insertion goes on beside it.
TEST(FvTool, AVolumeOfAnotherFileSystemIsNoFault) {
    const Guid variableStore = *Guid::Parse("fff12b8d-7696-4c8b-a985-2747075b4f50");
    Bytes store = BuildVolume(0x1000, {}, std::nullopt);
    std::memcpy(&store[0x10], variableStore.Bytes, 16);
    store[0x200] = 0x55; // contents of its own kind
    // The new file-system GUID changes the header sum. The contents at 0x200 are outside it and
    // need no correction.
    FixVolumeChecksum(store);
    // In front of the target volume, where a variable store usually is.
    Bytes image = store;
    const Bytes fv = BuildVolume(0x4000, {MakePeiCore(0x820000, 0x48)}, std::nullopt);
    image.insert(image.end(), fv.begin(), fv.end());
    const CheckResult r = CheckImage(image);
    EXPECT_TRUE(r.Faults.empty()) << r.Faults[0];
    EXPECT_EQ(r.Outline.front(), "volume of the file system " + variableStore.ToString() +
                                     " length 0x1000 (contents not read)");
    EXPECT_NO_THROW(InsertFiles(image, {std::nullopt, {MakeNewPeim()}, false, std::nullopt}));
    // The contents of such a volume are not read, but its header has the common layout, so a
    // flipped checksum bit must still be found.
    image[0x32] ^= 1;
    const CheckResult bad = CheckImage(image);
    ASSERT_EQ(bad.Faults.size(), 1u);
    EXPECT_EQ(bad.Faults[0], "volume@0x0: volume header checksum");
}

// The command line: statuses, messages that name the option or path, and outputs that never
// replace what the user did not ask to replace.
class FvToolCommand : public ::testing::Test {
  protected:
    testsupport::ScratchDir Scratch;
    std::filesystem::path Dir = Scratch.path();
    void SetUp() override {
        const SampleImage sample = BuildSampleImage(MakePe32(0xFFF00000));
        Write("sample.fd", sample.Image);
        Write("peim.ffs", MakeNewPeim());
        Write("pe.efi", MakePe32(0xFFF00000));
        Bytes faulty = sample.Image;
        // The header checksum of the volume-image file that insertion would reseal.
        faulty[0x1000 + 0x78 + 16] ^= 1;
        Write("faulty.fd", faulty);
    }
    void Write(const std::string& Name, const Bytes& Data) {
        std::ofstream(Dir / Name, std::ios::binary)
            .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    }
    std::string Path(const std::string& Name) { return (Dir / Name).string(); }
    using Outcome = testsupport::CommandResult;
    Outcome Run(const std::string& Args) {
        return testsupport::RunCommand("cd '" + Dir.string() + "' && " FVTOOL " " + Args + " 2>&1");
    }
    std::vector<std::string> Entries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FvToolCommand, StatusesAndMessages) {
    // Status 2 stands for a wrong command line or a path that cannot be used, and 1 for a command
    // that was understood but failed on the image, such as one with faults or a base address that
    // leads past 4 GiB.
    const struct {
        std::string Args;
        int Status;
        const char* Message;
    } cases[] = {
        {"--help", 0, "Exit status: 0 success"},
        {"insert --help", 0, "--volume-base"},
        {"", 2, "A subcommand is required"},
        {"frob", 2, "unknown command \"frob\""},
        {"check", 2, "IMAGE is required"},
        {"check sample.fd", 0, "0 faults"},
        {"check faulty.fd", 1, "header checksum"},
        {"check /dev/zero", 2, "cannot read /dev/zero: not a regular file"},
        {"check missing.fd", 2, "cannot read missing.fd"},
        {"peim --guid nope --pe32 pe.efi -o x.ffs", 2, "--guid: expected a GUID"},
        {"peim --guid " + NewPeim.ToString() + " --pe32 pe.efi", 2, "-o is required"},
        {"insert --image faulty.fd -o out.fd peim.ffs", 1,
         "the image has 1 fault, nothing was inserted"},
        {"insert --image sample.fd -o out.fd --volume-base 0x100000000 peim.ffs", 2,
         "--volume-base: expected an address below 4 GiB"},
        {"insert --image sample.fd -o out.fd --volume-base 99999999999 peim.ffs", 2,
         "--volume-base"},
        {"insert --image sample.fd -o out.fd --volume-base 0x12g peim.ffs", 2, "--volume-base"},
        {"insert --image sample.fd -o out.fd --volume-base -1 peim.ffs", 2, "--volume-base"},
        {"insert --image sample.fd -o out.fd --volume-base 0xFFFF0000 peim.ffs", 1,
         "would run past 4 GiB"},
        {"insert --image sample.fd -o out.fd --log nodir/log.txt peim.ffs", 2,
         "the directory nodir does not exist"},
        {"insert --image sample.fd -o nodir/out.fd peim.ffs", 2, "nodir does not exist"},
    };
    for (const auto& c : cases) {
        const Outcome o = Run(c.Args);
        EXPECT_EQ(o.status, c.Status) << c.Args << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.Message), std::string::npos) << c.Args << ":\n" << o.output;
    }
    // Most of the insert cases name this one output, so a single check shows that none of the
    // refused runs created it, not even partly.
    EXPECT_FALSE(std::filesystem::exists(Dir / "out.fd"));
}

TEST_F(FvToolCommand, OutputsReplaceOnlyWhatTheUserNamed) {
    std::filesystem::create_directory(Dir / "adir");
    Write("target.fd", Bytes{1, 2, 3});
    // The link target is relative to the link's own directory. Writing through the link would
    // change target.fd, which is why its contents are compared below.
    std::filesystem::create_symlink("target.fd", Dir / "link.fd");
    Write("readonly.fd", Bytes{4, 5, 6});
    std::filesystem::permissions(Dir / "readonly.fd", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::group_read);
    // Taken after the obstacles are in place, so a temporary file left by a refused run shows up
    // as an extra name.
    const auto before = Entries();
    const struct {
        const char* Out;
        const char* Message;
    } refused[] = {
        {"adir", "not replacing adir: it is a directory"},
        {"link.fd", "not replacing link.fd: it is a symbolic link"},
        {"readonly.fd", "not replacing readonly.fd: it is read-only"},
    };
    for (const auto& c : refused) {
        const Outcome o = Run(std::string("insert --image sample.fd -o ") + c.Out + " peim.ffs");
        EXPECT_EQ(o.status, 2) << c.Out << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.Message), std::string::npos) << c.Out << ":\n" << o.output;
    }
    EXPECT_EQ(Entries(), before) << "a file was left behind";
    EXPECT_EQ(ReadInputFile(Path("target.fd")), (Bytes{1, 2, 3}));
    EXPECT_TRUE(std::filesystem::is_symlink(Dir / "link.fd"));

    // The user's own OUT.part survives; the output replaces the named regular file; nothing
    // else appears but the log asked for.
    Write("target.fd.part", Bytes{7});
    const Outcome o = Run("insert --image sample.fd -o target.fd --log log.txt peim.ffs");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(ReadInputFile(Path("target.fd.part")), Bytes{7});
    EXPECT_TRUE(CheckImage(ReadInputFile(Path("target.fd"))).Faults.empty());
    // target.fd was there before and is replaced under its own name, so the listing gains just the
    // log and the test's own .part file. A temporary file of the tool that stayed behind would
    // break the comparison.
    auto expected = before;
    expected.push_back("log.txt");
    expected.push_back("target.fd.part");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
    const Bytes log = ReadInputFile(Path("log.txt"));
    EXPECT_NE(std::string(log.begin(), log.end()).find("placed at"), std::string::npos);
}

} // namespace

namespace {

// An output may rewrite the image in place (it is read whole first), but never another input
// or the other output.
TEST_F(FvToolCommand, AnOutputNeverOverwritesAnotherInputOrOutput) {
    std::filesystem::create_symlink("peim.ffs", Dir / "peim-link.ffs");
    const auto before = Entries();
    const Bytes peim = ReadInputFile(Path("peim.ffs"));
    const struct {
        std::string Args;
        const char* Message;
    } refused[] = {
        {"insert --image sample.fd -o peim.ffs peim.ffs",
         "-o peim.ffs: the same file as FILE peim.ffs, which it would overwrite"},
        {"insert --image sample.fd -o peim-link.ffs peim.ffs", "a link to FILE peim.ffs"},
        {"insert --image sample.fd -o out.fd --log ./out.fd peim.ffs",
         "--log ./out.fd: the same file as -o out.fd: one would be lost"},
        {"insert --image sample.fd -o out.fd --log sample.fd peim.ffs",
         "--log sample.fd: the same file as --image sample.fd"},
        {"insert --image sample.fd -o out.fd --log '' peim.ffs", "--log: expected a file name"},
        {"peim --guid " + NewPeim.ToString() + " --pe32 pe.efi -o pe.efi",
         "the same file as --pe32 pe.efi"},
        {"sample-image --pei-core pe.efi -o ./pe.efi", "the same file as --pei-core pe.efi"},
    };
    for (const auto& c : refused) {
        const Outcome o = Run(c.Args);
        EXPECT_EQ(o.status, 2) << c.Args << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.Message), std::string::npos) << c.Args << ":\n" << o.output;
    }
    EXPECT_EQ(Entries(), before) << "a file was made or removed";
    EXPECT_EQ(ReadInputFile(Path("peim.ffs")), peim);

    const Outcome inPlace = Run("insert --image sample.fd -o sample.fd peim.ffs");
    EXPECT_EQ(inPlace.status, 0) << inPlace.output;
    EXPECT_EQ(Entries(), before);
    EXPECT_NE(inPlace.output.find("placed at"), std::string::npos) << inPlace.output;
}

} // namespace
