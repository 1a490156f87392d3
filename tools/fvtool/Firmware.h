// Firmware-volume, firmware-file and section layouts of the PI firmware file system, and the
// operations the packaging needs: building a PEIM file, inserting files into a volume inside a
// flash image (also inside an LZMA-compressed section) and checking every checksum and size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fvtool {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// EFI_GUID in its in-memory byte order.
struct Guid {
    uint8_t Bytes[16] = {};
    static std::optional<Guid> Parse(std::string_view Text);
    static Guid FromBytes(const uint8_t* P);
    std::string ToString() const;
    bool operator==(const Guid&) const = default;
};

inline const Guid FileSystem2Guid = *Guid::Parse("8c8ce578-8a3d-4f1c-9935-896185c32dd3");
inline const Guid FileSystem3Guid = *Guid::Parse("5473c07a-3dcb-4dca-bd6f-1e9689e7349a");
inline const Guid PeiAprioriGuid = *Guid::Parse("1b45cc0a-156a-428a-af62-49864da0e6e6");
inline const Guid LzmaSectionGuid = *Guid::Parse("ee4e5898-3914-4259-9d6e-dc7bd79403cf");

// Volume header.
constexpr size_t FvSignatureOffset = 0x28;
constexpr size_t FvMinHeaderSize = 0x48; // with one block-map entry and its terminator
constexpr uint32_t FvbErasePolarity = 0x800;

// File header.
constexpr size_t FileHeaderSize = 24;
constexpr size_t FileHeader2Size = 32;
constexpr uint8_t FileTypeRaw = 0x01;
constexpr uint8_t FileTypeFreeform = 0x02;
constexpr uint8_t FileTypePeiCore = 0x04;
constexpr uint8_t FileTypePeim = 0x06;
constexpr uint8_t FileTypeVolumeImage = 0x0B;
constexpr uint8_t FileTypePad = 0xF0;
constexpr uint8_t FileAttribLargeFile = 0x01;
constexpr uint8_t FileAttribDataAlignment2 = 0x02;
constexpr uint8_t FileAttribChecksum = 0x40;
constexpr uint8_t FileFixedChecksum = 0xAA;
constexpr uint8_t FileStateConstruction = 0x01;
constexpr uint8_t FileStateHeaderValid = 0x02;
constexpr uint8_t FileStateDataValid = 0x04;
constexpr uint8_t FileStateDeleted = 0x10;

// Sections.
constexpr uint8_t SectionGuidDefined = 0x02;
constexpr uint8_t SectionPe32 = 0x10;
constexpr uint8_t SectionTe = 0x12;
constexpr uint8_t SectionUserInterface = 0x15;
constexpr uint8_t SectionVolumeImage = 0x17;
constexpr uint8_t SectionRaw = 0x19;
constexpr uint8_t SectionPeiDepex = 0x1B;

// Dependency-expression opcodes.
constexpr uint8_t DepexPush = 0x02;
constexpr uint8_t DepexAnd = 0x03;
constexpr uint8_t DepexTrue = 0x06;
constexpr uint8_t DepexEnd = 0x08;

uint8_t Sum8(ByteView Data);
uint16_t Sum16(ByteView Data); // little-endian 16-bit words

// Data alignment (bytes) that a file header's attributes ask for.
uint32_t FileDataAlignment(uint8_t Attributes);
// Attribute bits for the smallest encodable alignment of at least Alignment bytes.
uint8_t FileAlignmentAttributes(uint32_t Alignment);

Bytes BuildSection(uint8_t Type, ByteView Data);
Bytes BuildUserInterfaceSection(std::string_view Name);
// PUSH each PPI, AND them together, END; an empty list gives TRUE END.
Bytes BuildPeiDepexSection(const std::vector<Guid>& Ppis);
// Sections are laid out 4-byte aligned. The state byte is the one of an erase-polarity-1
// volume; insertion rewrites it for volumes of the other polarity.
Bytes BuildFile(const Guid& Name, uint8_t Type, uint8_t Attributes,
                const std::vector<Bytes>& Sections);

struct PeimRequest {
    Guid Name;
    std::string UiName;
    std::vector<Guid> DependsOn;
    Bytes Pe32;
};
// Dependency section, a raw pad section that puts the image on its section alignment
// relative to the file data, the PE32 section, and the user-interface section.
Bytes BuildPeimFile(const PeimRequest& Request);

// Header checksum and file checksum of a file whose size field is already set.
void SealFile(uint8_t* File, size_t Size);

struct FileInfo {
    size_t Offset = 0; // from the volume start
    size_t Size = 0;
    size_t HeaderSize = 0;
    Guid Name;
    uint8_t Type = 0;
    uint8_t Attributes = 0;
    uint8_t State = 0;
};

struct VolumeInfo {
    size_t Length = 0;
    size_t HeaderLength = 0;
    bool ErasePolarity = true;
    uint32_t Alignment = 1;
    std::optional<Guid> Name; // from the extended header
    std::vector<FileInfo> Files;
    size_t FreeOffset = 0; // first byte after the last file, 8-byte aligned
};

// Parses a volume header and its file list; throws Error on a malformed volume.
VolumeInfo ParseVolume(ByteView Fv);
// With RequireChecksum false, a plausible header with a wrong checksum counts too.
bool LooksLikeVolume(ByteView Data, bool RequireChecksum = true);

struct SectionInfo {
    size_t Offset = 0; // from the start of the section stream
    size_t Size = 0;
    size_t HeaderSize = 0;
    uint8_t Type = 0;
};
std::vector<SectionInfo> ParseSections(ByteView Stream);

// Bounds on what an image may make the tool decode: the decoded bytes of all its compressed
// sections together (DecodeBound of the image's size: 64 times it, at least 64 MiB and at most
// 1 GiB), and how deep volumes and compressed sections may lie inside each other.
constexpr uint64_t DefaultDecodeLimit = uint64_t(64) << 20;
constexpr uint64_t MaxDecodeLimit = uint64_t(1) << 30;
constexpr unsigned MaxNestingDepth = 32;
uint64_t DecodeBound(size_t ImageSize);

// Decodes at most Limit bytes: a header that gives a larger size, or a stream of unknown size
// that decodes to more, is an error, and so is a dictionary larger than Limit for a stream of
// unknown size.
Bytes LzmaDecompress(ByteView Data, uint64_t Limit = DefaultDecodeLimit);
// Compresses with the properties (lc, lp, pb, dictionary) of the stream Template, writing the
// uncompressed size into the header and no end marker.
Bytes LzmaCompress(ByteView Data, ByteView Template);

// PE32 images that run in place: file layout equal to memory layout.
uint32_t Pe32ImageBase(ByteView Image);
uint32_t Pe32SectionAlignment(ByteView Image);
// Applies the base relocations so that the image runs at NewBase.
void RebasePe32(Bytes& Image, uint32_t NewBase);
void RebasePe32(uint8_t* Image, size_t Size, uint32_t NewBase);

struct InsertRequest {
    // Target volume: the one with this name, or else the one holding the PEI core.
    std::optional<Guid> VolumeName;
    std::vector<Bytes> Files;
    bool AddToApriori = false;
    // Run-time base of the target volume for relocating PE32 images; derived from the
    // volume's own images when absent.
    std::optional<uint32_t> VolumeBase;
    bool Rebase = true;
    // An image in which CheckImage finds a fault is refused before anything is changed.
    bool RefuseFaultyImage = true;
    // As for CheckImage: 0 takes DecodeBound of the image's size.
    uint64_t DecodeLimit = 0;
};

struct InsertedFile {
    Guid Name;
    size_t VolumeOffset = 0;
    std::optional<uint32_t> ImageAddress; // where its PE32 image runs
};

struct InsertResult {
    std::vector<InsertedFile> Files;
    uint32_t VolumeBase = 0;
    std::vector<std::string> Log;
};

// Inserts the files into the target volume of Image, which may sit inside LZMA-compressed
// sections; fixes the sizes and checksums of every enclosing section, file and volume. Throws
// Error, leaving Image as it was, when anything is wrong.
InsertResult InsertFiles(Bytes& Image, const InsertRequest& Request);

// Outline of the image (volumes, files, sections, and the stretches of flash outside every
// volume) and every fault found in it: a volume header that does not fit into the image is one.
// Both lists are bounded, so that an image of many small faults or files cannot take memory
// without end: past the bounds lines are only counted.
constexpr size_t MaxFaultsListed = 10000;
constexpr size_t MaxOutlineLines = 1000000;
struct CheckResult {
    std::vector<std::string> Outline;
    std::vector<std::string> Faults;
    size_t OutlineOmitted = 0;
    size_t FaultsOmitted = 0;
    size_t FaultCount() const { return Faults.size() + FaultsOmitted; }
};
// DecodeLimit bounds the bytes all compressed sections may decode to; 0 takes DecodeBound of
// the image's size.
CheckResult CheckImage(ByteView Image, uint64_t DecodeLimit = 0);

// A volume of Length bytes (4 KiB blocks) holding Files on 8-byte steps; with a Name, a pad file
// in front carries it in the extended header.
Bytes BuildVolume(size_t Length, const std::vector<Bytes>& Files, std::optional<Guid> Name,
                  bool ErasePolarity = true, unsigned AlignmentLog2 = 4);

inline const Guid SampleOuterVolumeName = *Guid::Parse("303541d2-ac6c-4155-b1c0-f86d45a8cf6b");
inline const Guid SampleVolumeFileName = *Guid::Parse("0506043b-5688-4623-b236-e9cb8e4ae0f0");
inline const Guid SamplePeiVolumeName = *Guid::Parse("2eb219de-63dc-4dc5-9fb3-ea292c6ad500");
inline const Guid SamplePeiCoreName = *Guid::Parse("3f1bdffa-0146-459b-8a6d-fa59dfdeb7f6");

// A small flash image of our own in the usual shape, to try insertion on: flash in front of
// the volumes, an outer volume holding a volume-image file whose LZMA-compressed section holds
// the PEI volume (named SamplePeiVolumeName, run-time base PeiVolumeBase) with an empty apriori
// file and a PEI core file carrying PeiCorePe32, relocated to where it runs; plenty of free
// space in both volumes; and a last volume ending in the volume top file with the reset vector.
struct SampleImage {
    Bytes Image;
    uint32_t PeiVolumeBase = 0;
};
SampleImage BuildSampleImage(ByteView PeiCorePe32);

} // namespace fvtool
