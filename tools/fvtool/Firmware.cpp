/*
 * Parses, checks and edits the firmware volumes of a flash image, and builds files and sections to
 * put into them. ParseVolume splits a volume into files and ParseSections a file's body into
 * sections; volume-image and LZMA sections can lead to further volumes, so both walks recurse.
 * InsertFiles edits a copy: EditVolume and EditSectionStream descend to the target,
 * InsertIntoVolume appends there, and the levels above reseal or rebuild what encloses the change.
 * CheckImage walks the same structures but gathers faults and outline lines. Each walk carries one
 * decode budget and one nesting count.
 */
#include "tools/fvtool/Firmware.h"

#include "pe/PeFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace fvtool {
namespace {

// Fields are little-endian and may stand at odd offsets, so they are put together byte by byte: 34
// 12 reads as 0x1234. These helpers test no bounds; the caller must know that the bytes are there.
uint16_t Get16(const uint8_t* P) {
    return uint16_t(P[0] | (P[1] << 8));
}
uint32_t Get24(const uint8_t* P) {
    return P[0] | (P[1] << 8) | (uint32_t(P[2]) << 16);
}
uint32_t Get32(const uint8_t* P) {
    return Get16(P) | (uint32_t(Get16(P + 2)) << 16);
}
uint64_t Get64(const uint8_t* P) {
    return Get32(P) | (uint64_t(Get32(P + 4)) << 32);
}
void Put16(uint8_t* P, uint16_t V) {
    P[0] = uint8_t(V);
    P[1] = uint8_t(V >> 8);
}
void Put24(uint8_t* P, uint32_t V) {
    Put16(P, uint16_t(V));
    P[2] = uint8_t(V >> 16);
}
void Put32(uint8_t* P, uint32_t V) {
    Put16(P, uint16_t(V));
    Put16(P + 2, uint16_t(V >> 16));
}

// Works by division, so A need not be a power of two but must not be 0. 0x19 aligned to 8 gives
// 0x20, and an aligned value stays as it is.
size_t AlignUp(size_t V, size_t A) {
    return (V + A - 1) / A * A;
}

std::string Hex(uint64_t V) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(V));
    return buf;
}

// True for empty data too, so a volume filled to its last byte counts as having erased free space.
bool AllBytes(ByteView Data, uint8_t Value) {
    return std::all_of(Data.begin(), Data.end(), [Value](uint8_t B) { return B == Value; });
}

bool FileHasSections(uint8_t Type) {
    return Type != FileTypeRaw && Type != FileTypePad && Type < 0xC0;
}

// The file state as if the volume's erase polarity were 0.
uint8_t EffectiveState(uint8_t State, bool ErasePolarity) {
    return ErasePolarity ? uint8_t(~State) : State;
}

// A file counts when the highest state bit set is "data valid".
bool FileIsValid(uint8_t State, bool ErasePolarity) {
    // The top two bits are not looked at. 0x07 passes; 0x0F and 0x17 carry a bit above data valid,
    // such as the deleted mark, and fail, as does 0x03, where the data was not finished.
    const uint8_t s = EffectiveState(State, ErasePolarity) & 0x3F;
    return s != 0 && (s & ~0x07) == 0 && (s & FileStateDataValid) != 0;
}

// The state of a completely written file: 0x07, or 0xF8 when the erase polarity is 1.
uint8_t ValidState(bool ErasePolarity) {
    const uint8_t s = FileStateConstruction | FileStateHeaderValid | FileStateDataValid;
    return ErasePolarity ? uint8_t(~s) : s;
}

size_t FileHeaderSizeOf(const uint8_t* File) {
    return (File[19] & FileAttribLargeFile) ? FileHeader2Size : FileHeaderSize;
}

// Builds a file that only takes up room. Size counts the header, so it cannot be below 0x18, and
// it has to fit the 24-bit size field. The body keeps the erase value, and SealFile comes after
// the header fields because its checksum covers them.
Bytes MakePadFile(size_t Size, bool ErasePolarity) {
    if (Size < FileHeaderSize || Size > 0xFFFFFF) {
        throw Error("pad file of impossible size " + Hex(Size));
    }
    Bytes pad(Size, ErasePolarity ? 0xFF : 0x00);
    std::fill(pad.begin(), pad.begin() + 16, 0xFF);
    pad[18] = FileTypePad;
    pad[19] = 0;
    Put24(&pad[20], uint32_t(Size));
    pad[23] = ValidState(ErasePolarity);
    SealFile(pad.data(), Size);
    return pad;
}

// The PE32 reader's errors as the tool's own.
pe::Image ParsePe32(ByteView Image) {
    try {
        return pe::Parse(Image);
    } catch (const pe::FormatError& e) {
        throw Error(std::string("PE32 image: ") + e.what());
    }
}

using MutableBytes = std::span<uint8_t>;

// What one insertion carries through the recursion. Request is borrowed and must outlive it.
// DecodeBudget is not refilled between sections, so siblings and nested sections draw on the same
// amount, while Level goes down again when a branch is left.
struct Context {
    const InsertRequest& Request;
    InsertResult Result;
    bool Done = false;
    uint64_t DecodeBudget = 0; // bytes that decoding may still produce
    unsigned Level = 0;        // volumes and compressed sections entered
};

// Counts one level of nesting for as long as it lives; deeper than MaxNestingDepth is an error.
struct NestingLevel {
    unsigned& Level;
    explicit NestingLevel(unsigned& L) : Level(L) {
        if (++Level > MaxNestingDepth) {
            // The destructor does not run for an object whose constructor throws, so the count is
            // taken back here.
            --Level;
            throw Error("volumes and compressed sections nested deeper than " +
                        std::to_string(MaxNestingDepth) + " levels");
        }
    }
    ~NestingLevel() { --Level; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

// Decodes a compressed section's data within what is left of the budget.
Bytes DecodeWithin(uint64_t& Budget, ByteView Data) {
    Bytes decoded = LzmaDecompress(Data, Budget);
    // Counts on LzmaDecompress keeping to its limit: a larger result would wrap the unsigned
    // budget around.
    Budget -= decoded.size();
    return decoded;
}

// Recovers the volume's run-time address from images that execute in place: an image linked for
// 0xFFE01000 and standing at offset 0x1000 implies the base 0xFFE00000. Compressed sections and
// nested volumes are not entered. Without a usable image the result is empty; two images that
// disagree are an error, since no single base would suit both.
std::optional<uint32_t> DeriveVolumeBase(ByteView Fv, const VolumeInfo& V,
                                         std::vector<std::string>& Log) {
    std::optional<uint32_t> base;
    for (const FileInfo& f : V.Files) {
        if (!FileHasSections(f.Type) || !FileIsValid(f.State, V.ErasePolarity)) {
            continue;
        }
        const ByteView data = Fv.subspan(f.Offset + f.HeaderSize, f.Size - f.HeaderSize);
        for (const SectionInfo& s : ParseSections(data)) {
            const size_t at = f.Offset + f.HeaderSize + s.Offset + s.HeaderSize;
            const ByteView body = Fv.subspan(at, s.Size - s.HeaderSize);
            std::optional<uint32_t> candidate;
            if (s.Type == SectionPe32) {
                candidate = uint32_t(Pe32ImageBase(body) - at);
            } else if (s.Type == SectionTe && body.size() >= 40 && Get16(body.data()) == 0x5A56) {
                // The image base in a TE header still counts from the start of the original PE
                // headers, whose first stripped bytes gave way to the 40-byte TE header. Base
                // 0xFFE01000 with 0x200 bytes stripped puts the TE header at 0xFFE011D8; found at
                // offset 0x11D8, it gives the volume base 0xFFE00000.
                const uint64_t imageBase = Get64(body.data() + 16);
                const uint16_t stripped = Get16(body.data() + 6);
                candidate = uint32_t(imageBase + stripped - 40 - at);
            }
            if (!candidate) {
                continue;
            }
            if (!base) {
                base = candidate;
                Log.push_back("volume base " + Hex(*base) + " from the image of " +
                              f.Name.ToString());
            } else if (*base != *candidate) {
                throw Error("the volume's images disagree on its base: " + Hex(*base) + " and " +
                            Hex(*candidate) + " (" + f.Name.ToString() + ")");
            }
        }
    }
    return base;
}

// The list is the body of the first raw section, as 16-byte GUIDs one after the other. An empty
// body gives an empty list; a body that ends within a GUID, or no raw section, is an error.
std::vector<Guid> ReadAprioriList(ByteView Fv, const FileInfo& F) {
    const ByteView data = Fv.subspan(F.Offset + F.HeaderSize, F.Size - F.HeaderSize);
    for (const SectionInfo& s : ParseSections(data)) {
        if (s.Type != SectionRaw) {
            continue;
        }
        const ByteView body = data.subspan(s.Offset + s.HeaderSize, s.Size - s.HeaderSize);
        if (body.size() % 16 != 0) {
            throw Error("apriori list whose size is not a multiple of 16");
        }
        std::vector<Guid> list;
        for (size_t i = 0; i < body.size(); i += 16) {
            list.push_back(Guid::FromBytes(body.data() + i));
        }
        return list;
    }
    throw Error("apriori file without a raw section");
}

// Appends the requested files behind the last file of Fv, which V must describe. The free space,
// the base address and the header of each file are tested before anything is written. Then the old
// apriori file is turned into padding, and finally the files are placed one after the other. The
// volume keeps its length, so a lack of room throws.
void InsertIntoVolume(Context& C, MutableBytes Fv, const VolumeInfo& V) {
    const InsertRequest& req = C.Request;
    const uint8_t erase = V.ErasePolarity ? 0xFF : 0x00;
    // Bytes here that are not erased belong to something ParseVolume did not list, and the new
    // files would overwrite them.
    if (!AllBytes(ByteView(Fv).subspan(V.FreeOffset), erase)) {
        throw Error("the target volume's free space is not erased");
    }
    std::optional<uint32_t> base = req.VolumeBase;
    if (!base && req.Rebase) {
        base = DeriveVolumeBase(Fv, V, C.Result.Log);
    }
    // Computed in 64 bits so that the sum cannot wrap. 0x100000 bytes at 0xFFF00000 end exactly at
    // 4 GiB and pass.
    if (base && uint64_t(*base) + V.Length > (uint64_t(1) << 32)) {
        throw Error("a volume of " + Hex(V.Length) + " bytes at the base " + Hex(*base) +
                    " would run past 4 GiB");
    }

    std::vector<Bytes> files = req.Files;
    std::vector<Guid> names;
    const bool largeFiles = Guid::FromBytes(&Fv[0x10]) == FileSystem3Guid;
    for (size_t i = 0; i < files.size(); ++i) {
        const Bytes& f = files[i];
        const std::string which = "file " + std::to_string(i + 1) + " to insert";
        if (f.size() < FileHeaderSize) {
            throw Error(which + " has " + Hex(f.size()) +
                        " bytes, fewer than a file header's 0x18");
        }
        const std::string what = which + " (" + Guid::FromBytes(f.data()).ToString() + ")";
        const size_t header = FileHeaderSizeOf(f.data());
        if (f.size() < header) {
            throw Error(what + " has " + Hex(f.size()) +
                        " bytes, fewer than its large-file header's " + Hex(header));
        }
        if (header == FileHeader2Size && !largeFiles) {
            throw Error(what +
                        " is a large file, which the target volume's file system cannot hold");
        }
        // ParseVolume steps from file to file by this size, so a wrong one would make it misread
        // what follows.
        const uint64_t declared = header == FileHeader2Size ? Get64(&f[24]) : Get24(&f[20]);
        if (declared != f.size()) {
            throw Error(what + ": its header gives the size " + Hex(declared) + ", but it has " +
                        Hex(f.size()) + " bytes");
        }
        names.push_back(Guid::FromBytes(f.data()));
    }

    if (req.AddToApriori) {
        std::vector<Guid> list;
        for (const FileInfo& f : V.Files) {
            if (f.Name == PeiAprioriGuid && FileIsValid(f.State, V.ErasePolarity)) {
                list = ReadAprioriList(Fv, f);
                // The old list becomes padding so that no other file moves.
                Bytes pad = MakePadFile(f.Size, V.ErasePolarity);
                std::copy(pad.begin(), pad.end(), Fv.begin() + long(f.Offset));
                C.Result.Log.push_back("old apriori file at " + Hex(f.Offset) +
                                       " turned into padding");
                break;
            }
        }
        // Names already listed keep their place and new ones go to the end in the order of the
        // request; a name is not added twice.
        for (const Guid& g : names) {
            if (std::find(list.begin(), list.end(), g) == list.end()) {
                list.push_back(g);
            }
        }
        Bytes raw;
        for (const Guid& g : list) {
            raw.insert(raw.end(), g.Bytes, g.Bytes + 16);
        }
        files.push_back(
            BuildFile(PeiAprioriGuid, FileTypeFreeform, 0, {BuildSection(SectionRaw, raw)}));
    }

    size_t offset = V.FreeOffset;
    for (Bytes& f : files) {
        // BuildFile writes the state for erase polarity 1, which may not be this volume's.
        // Changing it leaves the header checksum right, as SealFile counts the state byte as 0.
        f[23] = ValidState(V.ErasePolarity);
        const size_t header = FileHeaderSizeOf(f.data());
        const uint32_t align = FileDataAlignment(f[19]);
        // Placement works on offsets, so a run-time address is no better aligned than the start of
        // the volume. A file that asks for more is still placed, with a note in the log.
        if (align > V.Alignment) {
            C.Result.Log.push_back("file alignment " + Hex(align) +
                                   " exceeds the volume's alignment " + Hex(V.Alignment));
        }
        size_t place = offset;
        // The data behind the header has to be aligned, not the file itself. The gap must hold a
        // padding file, so the search starts at least 0x18 further on. At offset 0x50, with a 0x18
        // header and alignment 0x10, the data would start at 0x68; place becomes 0x68, the data
        // starts at 0x80, and the padding file takes 0x18 bytes.
        if ((place + header) % align != 0) {
            place = AlignUp(offset + FileHeaderSize, 8);
            while ((place + header) % align != 0) {
                place += 8;
            }
            Bytes pad = MakePadFile(place - offset, V.ErasePolarity);
            if (place > V.Length) {
                throw Error("no room in the volume for the alignment padding");
            }
            std::copy(pad.begin(), pad.end(), Fv.begin() + long(offset));
        }
        if (place + f.size() > V.Length) {
            throw Error("no room in the volume: the file needs " + Hex(f.size()) + " bytes at " +
                        Hex(place) + ", the volume ends at " + Hex(V.Length));
        }
        InsertedFile record{Guid::FromBytes(f.data()), place, std::nullopt};
        if (req.Rebase && FileHasSections(f[18])) {
            const ByteView data(f.data() + header, f.size() - header);
            for (const SectionInfo& s : ParseSections(data)) {
                if (s.Type != SectionPe32) {
                    continue;
                }
                if (!base) {
                    throw Error("the volume's run-time base is unknown: give it");
                }
                const size_t at = header + s.Offset + s.HeaderSize;
                // The image is patched for where it will stand: base 0xFFE00000, place 0x2000 and
                // at 0x60 give 0xFFE02060.
                const uint32_t address = uint32_t(*base + place + at);
                RebasePe32(f.data() + at, s.Size - s.HeaderSize, address);
                record.ImageAddress = address;
            }
            // Sealed after the rebasing, since the file checksum may cover the changed image.
            SealFile(f.data(), f.size());
        }
        std::copy(f.begin(), f.end(), Fv.begin() + long(place));
        C.Result.Log.push_back(
            "file " + record.Name.ToString() + " placed at " + Hex(place) +
            (record.ImageAddress ? ", image runs at " + Hex(*record.ImageAddress) : std::string()));
        C.Result.Files.push_back(record);
        offset = AlignUp(place + f.size(), 8);
    }
    C.Result.VolumeBase = base.value_or(0);
}

// Volumes hold sections and sections hold volumes, so EditVolume and EditSectionStream call each
// other.
bool EditVolume(Context& C, MutableBytes Fv);

// What editing a section stream did: nothing, the change in place, or a stream of another size.
struct StreamEdit {
    bool Done = false;
    std::optional<Bytes> Replaced;
};

// Edits the first section that leads to the target. A volume inside a volume-image section is
// edited in place; a compressed section is decoded, edited and recompressed, which changes the
// stream's size.
StreamEdit EditSectionStream(Context& C, MutableBytes Stream) {
    for (const SectionInfo& s : ParseSections(Stream)) {
        const size_t body = s.Offset + s.HeaderSize;
        if (s.Type == SectionVolumeImage) {
            const MutableBytes sub = Stream.subspan(body, s.Size - s.HeaderSize);
            if (LooksLikeVolume(sub) && EditVolume(C, sub)) {
                return {true, std::nullopt};
            }
        } else if (s.Type == SectionGuidDefined && s.Size >= s.HeaderSize + 20) {
            // The body opens with the 16-byte GUID, the 16-bit data offset and 16 bits of
            // attributes, hence the 20. The offset counts from the start of the section, so with a
            // 4-byte header it is at least 24. A section that does not qualify is passed over
            // rather than reported.
            const Guid guid = Guid::FromBytes(&Stream[body]);
            const uint16_t dataOffset = Get16(&Stream[body + 16]);
            if (!(guid == LzmaSectionGuid) || dataOffset > s.Size ||
                dataOffset < body - s.Offset + 20) {
                continue;
            }
            const NestingLevel level(C.Level);
            const ByteView payload(&Stream[s.Offset + dataOffset], s.Size - dataOffset);
            Bytes decoded = DecodeWithin(C.DecodeBudget, payload);
            // decoded is a scratch copy: when the target is not in it, it is dropped and Stream
            // stays as it was.
            StreamEdit inner = EditSectionStream(C, decoded);
            if (!inner.Done) {
                continue;
            }
            if (inner.Replaced) {
                decoded = std::move(*inner.Replaced);
            }
            const Bytes packed = LzmaCompress(decoded, payload);
            Bytes section(Stream.begin() + long(s.Offset),
                          Stream.begin() + long(s.Offset + dataOffset));
            section.insert(section.end(), packed.begin(), packed.end());
            // A size field of 0xFFFFFF announces the long header form, so the result must stay
            // below it.
            if (s.HeaderSize != 4 || section.size() >= 0xFFFFFF) {
                throw Error("compressed section too large for its header");
            }
            Put24(section.data(), uint32_t(section.size()));
            C.Result.Log.push_back("compressed section " + Hex(payload.size()) + " -> " +
                                   Hex(packed.size()) + " bytes");
            Bytes rebuilt(Stream.begin(), Stream.begin() + long(s.Offset));
            rebuilt.insert(rebuilt.end(), section.begin(), section.end());
            // Sections start on multiples of 4. Where the old section ended at 0x2F5 the rest
            // began at 0x2F8; if the new one ends at 0x30A, two zero bytes are added and the rest
            // moves to 0x30C.
            const size_t next = AlignUp(s.Offset + s.Size, 4);
            if (next < Stream.size()) {
                rebuilt.resize(AlignUp(rebuilt.size(), 4), 0);
                rebuilt.insert(rebuilt.end(), Stream.begin() + long(next), Stream.end());
            }
            return {true, std::move(rebuilt)};
        }
    }
    return {};
}

// With a name given, a volume without one does not match. Without a name, a volume that holds a
// file of the PEI core type is the target.
bool IsTarget(const VolumeInfo& V, const InsertRequest& R) {
    if (R.VolumeName) {
        return V.Name && *V.Name == *R.VolumeName;
    }
    return std::any_of(V.Files.begin(), V.Files.end(),
                       [&](const FileInfo& f) { return f.Type == FileTypePeiCore; });
}

// Reads the header without testing its size; LooksLikeVolume has accepted the bytes on every path
// that leads here.
bool IsFirmwareFileSystem(ByteView Fv) {
    const Guid fs = Guid::FromBytes(&Fv[0x10]);
    return fs == FileSystem2Guid || fs == FileSystem3Guid;
}

// Returns true once the files went into this volume or one inside it; the first match in file
// order ends the search. A file edited in place is resealed, and one whose sections were rebuilt
// is written again. The volume's own length and header stay as they are, so the enclosing level
// sees a volume of the same size.
bool EditVolume(Context& C, MutableBytes Fv) {
    const NestingLevel level(C.Level);
    if (!IsFirmwareFileSystem(Fv)) {
        return false; // a variable store, say: it holds no firmware files
    }
    const VolumeInfo v = ParseVolume(Fv);
    if (IsTarget(v, C.Request)) {
        InsertIntoVolume(C, Fv, v);
        C.Done = true;
        return true;
    }
    for (size_t i = 0; i < v.Files.size(); ++i) {
        const FileInfo& f = v.Files[i];
        if (!FileHasSections(f.Type) || !FileIsValid(f.State, v.ErasePolarity)) {
            continue;
        }
        StreamEdit edit =
            EditSectionStream(C, Fv.subspan(f.Offset + f.HeaderSize, f.Size - f.HeaderSize));
        if (!edit.Done) {
            continue;
        }
        if (!edit.Replaced) {
            // Changed in place: only the file's checksums change.
            SealFile(Fv.data() + f.Offset, f.Size);
            return true;
        }
        const Bytes& sections = *edit.Replaced;
        Bytes file(Fv.begin() + long(f.Offset), Fv.begin() + long(f.Offset + f.HeaderSize));
        file.insert(file.end(), sections.begin(), sections.end());
        // The header form is kept, so a file with the short header cannot grow past its 24-bit
        // size field.
        if (f.HeaderSize == FileHeaderSize) {
            if (file.size() > 0xFFFFFF) {
                throw Error("file grew past the size a file header holds");
            }
            Put24(&file[20], uint32_t(file.size()));
        } else {
            for (int b = 0; b < 8; ++b) {
                file[24 + b] = uint8_t(uint64_t(file.size()) >> (8 * b));
            }
        }
        SealFile(file.data(), file.size());
        if (file.size() != f.Size) {
            // Files behind a resized one would move; only padding may follow it.
            for (size_t j = i + 1; j < v.Files.size(); ++j) {
                if (v.Files[j].Type != FileTypePad) {
                    throw Error("a resized file is followed by file " + v.Files[j].Name.ToString());
                }
            }
            if (f.Offset + file.size() > v.Length) {
                throw Error("the recompressed file does not fit into its volume");
            }
            // Data past the free space (a volume top file, say) would be wiped below.
            if (!AllBytes(ByteView(Fv).subspan(v.FreeOffset), v.ErasePolarity ? 0xFF : 0x00)) {
                throw Error("the volume holding the resized file " + f.Name.ToString() +
                            " has data past its free space");
            }
            // Padding behind the file is given up with the old contents and becomes free space.
            // Left in place, the tail of a longer old file would be read by ParseVolume as another
            // file header.
            std::fill(Fv.begin() + long(f.Offset), Fv.end(), v.ErasePolarity ? 0xFF : 0x00);
        }
        std::copy(file.begin(), file.end(), Fv.begin() + long(f.Offset));
        C.Result.Log.push_back("file " + f.Name.ToString() + " resized " + Hex(f.Size) + " -> " +
                               Hex(file.size()));
        return true;
    }
    return false;
}

// Offsets of the volumes in a flash image.
// The checker also takes volumes whose header checksum is wrong, to report them.
std::vector<std::pair<size_t, size_t>> FindVolumes(ByteView Image, bool RequireChecksum = true) {
    std::vector<std::pair<size_t, size_t>> found;
    // A volume found is skipped as a whole, so volumes nested in it are not listed; elsewhere the
    // search moves on by 8 bytes. LooksLikeVolume has bounded the length by then, which keeps off
    // inside the image and moving forward.
    for (size_t off = 0; off + FvMinHeaderSize <= Image.size();) {
        const ByteView rest = Image.subspan(off);
        if (LooksLikeVolume(rest, RequireChecksum)) {
            const size_t length = size_t(Get64(rest.data() + 0x20));
            found.emplace_back(off, length);
            off += length;
        } else {
            off += 8;
        }
    }
    return found;
}

// A place in a flash image where a volume header stands, and whether it describes a volume
// that fits: Problem names what does not.
struct VolumeCandidate {
    size_t Offset = 0;
    size_t Length = 0;
    std::string Problem;
};

// Every volume signature outside the volumes found before it. A header that does not fit into
// the image is a fault of the image, not a stretch of other data.
// Past MaxFaultsListed, candidates that do not fit are only counted in Omitted.
std::vector<VolumeCandidate> ScanVolumes(ByteView Image, size_t& Omitted) {
    std::vector<VolumeCandidate> found;
    size_t problems = 0;
    // Asks for room up to the signature only, so that a header cut off by the end of the image is
    // still noticed.
    for (size_t off = 0; off + FvSignatureOffset + 4 <= Image.size();) {
        const ByteView rest = Image.subspan(off);
        if (std::memcmp(&rest[FvSignatureOffset], "_FVH", 4) != 0) {
            off += 8;
            continue;
        }
        VolumeCandidate c{off, 0, {}};
        if (rest.size() < FvMinHeaderSize) {
            c.Problem = "volume header cut off by the end of the image: " + Hex(rest.size()) +
                        " bytes left, a header takes at least " + Hex(FvMinHeaderSize);
        } else {
            const uint64_t length = Get64(&rest[0x20]);
            const uint16_t headerLength = Get16(&rest[0x30]);
            if (length < FvMinHeaderSize || length > rest.size()) {
                c.Problem = "volume length " + Hex(length) + ": expected at least " +
                            Hex(FvMinHeaderSize) + " and at most the " + Hex(rest.size()) +
                            " bytes left in the image";
            } else if (headerLength < FvMinHeaderSize || headerLength > length) {
                c.Problem = "volume header length " + Hex(headerLength) + ": expected at least " +
                            Hex(FvMinHeaderSize) + " and at most the volume length " + Hex(length);
            } else {
                c.Length = size_t(length);
            }
        }
        // A bad header's length cannot be relied on, so the scan goes on 8 bytes further and can
        // still find a volume within the range it claimed.
        off += c.Problem.empty() ? c.Length : 8;
        if (!c.Problem.empty() && ++problems > MaxFaultsListed) {
            ++Omitted;
            continue;
        }
        found.push_back(std::move(c));
    }
    return found;
}

// Faults past the limit are counted rather than stored, so a badly damaged image cannot grow the
// report without end.
void AddFault(CheckResult& R, std::string Fault) {
    if (R.Faults.size() < MaxFaultsListed) {
        R.Faults.push_back(std::move(Fault));
    } else {
        ++R.FaultsOmitted;
    }
}

void AddLine(CheckResult& R, std::string Line) {
    if (R.Outline.size() < MaxOutlineLines) {
        R.Outline.push_back(std::move(Line));
    } else {
        ++R.OutlineOmitted;
    }
}

// The counterpart of Context for a check: one result, one budget and one nesting count, shared by
// the volumes of the image. R is borrowed from CheckImage.
struct CheckState {
    CheckResult& R;
    uint64_t DecodeBudget;
    unsigned Level = 0;
};

size_t CheckVolume(ByteView Fv, const std::string& Where, int Depth, CheckState& S);

// Adds an outline line for each section and goes into volume images and compressed sections.
// Errors are caught close to their cause, so a bad image or compressed section costs a fault and
// its siblings are still checked. Where grows into a path such as volume@0x0/file NAME/lzma, which
// tells where a fault sits.
void CheckSections(ByteView Stream, const std::string& Where, int Depth, CheckState& S) {
    CheckResult& R = S.R;
    std::vector<SectionInfo> sections;
    try {
        // A bad header loses the whole list, because the start of a section follows from the size
        // of the one before.
        sections = ParseSections(Stream);
    } catch (const Error& e) {
        AddFault(R, Where + ": " + e.what());
        return;
    }
    const std::string indent(size_t(Depth) * 2, ' ');
    for (const SectionInfo& s : sections) {
        const ByteView body = Stream.subspan(s.Offset + s.HeaderSize, s.Size - s.HeaderSize);
        std::string line = indent + "section type " + Hex(s.Type) + " size " + Hex(s.Size);
        if (s.Type == SectionPe32) {
            try {
                line += " image base " + Hex(Pe32ImageBase(body));
            } catch (const Error& e) {
                AddFault(R, Where + ": " + e.what());
            }
        } else if (s.Type == SectionUserInterface) {
            std::string name;
            // The text has 16-bit characters, of which the low byte is shown: 41 00 42 00 00 00
            // prints as AB. The bound copes with a missing terminator and an odd last byte.
            for (size_t i = 0; i + 1 < body.size() && body[i] != 0; i += 2) {
                name += char(body[i]);
            }
            line += " \"" + name + "\"";
        }
        AddLine(R, line);
        if (s.Type == SectionVolumeImage) {
            const size_t length = CheckVolume(body, Where + "/volume", Depth + 1, S);
            // A length of 0 means that CheckVolume could not read the volume and has already
            // reported it. Behind a readable one, uniform 0xFF or 0x00 passes as fill.
            if (length != 0 && !AllBytes(body.subspan(length), 0xFF) &&
                !AllBytes(body.subspan(length), 0x00)) {
                AddFault(R, Where + ": data after the volume in its section (" +
                                Hex(body.size() - length) + " bytes)");
            }
        } else if (s.Type == SectionGuidDefined && body.size() >= 20 &&
                   Guid::FromBytes(body.data()) == LzmaSectionGuid) {
            const uint16_t dataOffset = Get16(body.data() + 16);
            if (dataOffset > s.Size || dataOffset < s.HeaderSize + 20) {
                AddFault(R, Where + ": bad data offset in a compressed section");
                continue;
            }
            try {
                const NestingLevel level(S.Level);
                const Bytes decoded = DecodeWithin(
                    S.DecodeBudget, Stream.subspan(s.Offset + dataOffset, s.Size - dataOffset));
                CheckSections(decoded, Where + "/lzma", Depth + 1, S);
            } catch (const Error& e) {
                AddFault(R, Where + ": " + e.what());
            }
        }
    }
}

// Checks a volume and what it holds; returns its length, or 0 if it could not be read.
size_t CheckVolume(ByteView Fv, const std::string& Where, int Depth, CheckState& S) {
    CheckResult& R = S.R;
    const std::string indent(size_t(Depth) * 2, ' ');
    // A volume of another file system (a variable store, say) is part of a sound image; only
    // its header can be checked here.
    if (LooksLikeVolume(Fv, false) && !IsFirmwareFileSystem(Fv)) {
        const size_t length = size_t(Get64(&Fv[0x20]));
        if (Sum16(Fv.subspan(0, Get16(&Fv[0x30]))) != 0) {
            AddFault(R, Where + ": volume header checksum");
        }
        AddLine(R, indent + "volume of the file system " + Guid::FromBytes(&Fv[0x10]).ToString() +
                       " length " + Hex(length) + " (contents not read)");
        return length;
    }
    VolumeInfo v;
    try {
        // Entered in the try block so that too deep a nesting is reported like a parse error. This
        // level ends with the block, so it is taken again for the files below.
        const NestingLevel level(S.Level);
        v = ParseVolume(Fv);
    } catch (const Error& e) {
        AddFault(R, Where + ": " + e.what());
        return 0;
    }
    const NestingLevel level(S.Level); // cannot throw: the same depth was just entered
    if (Sum16(Fv.subspan(0, v.HeaderLength)) != 0) {
        AddFault(R, Where + ": volume header checksum");
    }
    AddLine(R, indent + "volume " + (v.Name ? v.Name->ToString() : "(no name)") + " length " +
                   Hex(v.Length) + " free " + Hex(v.Length - v.FreeOffset));
    const uint8_t erase = v.ErasePolarity ? 0xFF : 0x00;
    if (!AllBytes(Fv.subspan(v.FreeOffset, v.Length - v.FreeOffset), erase)) {
        AddFault(R, Where + ": free space is not erased");
    }
    for (const FileInfo& f : v.Files) {
        const std::string at = Where + "/file " + f.Name.ToString();
        Bytes header(Fv.begin() + long(f.Offset), Fv.begin() + long(f.Offset + f.HeaderSize));
        const uint8_t fileSum = header[17];
        // SealFile sums the header with the file checksum and the state as 0, so they are cleared
        // in this copy before its sum is compared with 0.
        header[17] = 0;
        header[23] = 0;
        if (Sum8(header) != 0) {
            AddFault(R, at + ": header checksum");
        }
        const ByteView data = Fv.subspan(f.Offset + f.HeaderSize, f.Size - f.HeaderSize);
        if (f.Attributes & FileAttribChecksum) {
            // Body bytes that sum to 0x30 need the stored value 0xD0, as the two make 0x100, which
            // is 0 in 8 bits.
            if (uint8_t(Sum8(data) + fileSum) != 0) {
                AddFault(R, at + ": file checksum");
            }
        } else if (fileSum != FileFixedChecksum) {
            AddFault(R, at + ": file checksum is not the fixed value");
        }
        const bool valid = FileIsValid(f.State, v.ErasePolarity);
        // A deleted file is normal in a volume; a state that is neither valid nor deleted is a
        // fault, as when the writing of a file was cut short.
        if (!valid && (EffectiveState(f.State, v.ErasePolarity) & FileStateDeleted) == 0) {
            AddFault(R, at + ": file state " + Hex(f.State));
        }
        // Measured from the start of the volume, the same rule by which InsertIntoVolume places
        // files.
        if ((f.Offset + f.HeaderSize) % FileDataAlignment(f.Attributes) != 0) {
            AddFault(R, at + ": data not aligned as its attributes ask");
        }
        AddLine(R, indent + "  file " + f.Name.ToString() + " type " + Hex(f.Type) + " at " +
                       Hex(f.Offset) + " size " + Hex(f.Size) + (valid ? "" : " (deleted)"));
        if (f.Name == PeiAprioriGuid && valid) {
            try {
                for (const Guid& g : ReadAprioriList(Fv, f)) {
                    AddLine(R, indent + "    apriori " + g.ToString());
                }
            } catch (const Error& e) {
                AddFault(R, at + ": " + e.what());
            }
        }
        if (valid && FileHasSections(f.Type)) {
            CheckSections(data, at, Depth + 2, S);
        }
    }
    return v.Length;
}

} // namespace

std::optional<Guid> Guid::Parse(std::string_view Text) {
    if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' ||
        Text[23] != '-') {
        return std::nullopt;
    }
    std::string hex;
    for (char c : Text) {
        if (c != '-') {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
            hex += c;
        }
    }
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i) {
        raw[i] = uint8_t(std::stoul(hex.substr(size_t(i) * 2, 2), nullptr, 16));
    }
    // Data1, Data2 and Data3 are little-endian in memory; Data4 is in text order.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    Guid g;
    // The leading text 00112233 is stored as 33 22 11 00, while the last eight bytes keep the
    // order of the text.
    for (int i = 0; i < 16; ++i) {
        g.Bytes[i] = raw[order[i]];
    }
    return g;
}

Guid Guid::FromBytes(const uint8_t* P) {
    Guid g;
    std::memcpy(g.Bytes, P, 16);
    return g;
}

// Undoes the byte order applied by Parse, so the text can be parsed back to the same GUID.
std::string Guid::ToString() const {
    const uint8_t* b = Bytes;
    char buf[40];
    std::snprintf(buf, sizeof buf,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return buf;
}

// Sums modulo 256, so a range that includes its own correct checksum byte comes to 0.
uint8_t Sum8(ByteView Data) {
    uint8_t s = 0;
    for (uint8_t b : Data) {
        s = uint8_t(s + b);
    }
    return s;
}

// Adds little-endian 16-bit words modulo 0x10000; an odd last byte is left out. A volume header
// with the right checksum comes to 0.
uint16_t Sum16(ByteView Data) {
    uint16_t s = 0;
    for (size_t i = 0; i + 1 < Data.size(); i += 2) {
        s = uint16_t(s + Get16(&Data[i]));
    }
    return s;
}

// The alignment is coded in bits 3 to 5, and one more bit switches to a second range. 0x18 gives
// index 3 and so 512; with the extra bit, index 0 gives 128 KiB and index 7 gives 16 MiB.
uint32_t FileDataAlignment(uint8_t Attributes) {
    static const uint32_t small[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
    const unsigned index = (Attributes >> 3) & 7;
    return (Attributes & FileAttribDataAlignment2) ? (0x20000u << index) : small[index];
}

// Tries the 16 codes in rising order and takes the first alignment that is large enough, so a
// request may be rounded up: 64 gives 128, coded as 0x10. More than 16 MiB throws.
uint8_t FileAlignmentAttributes(uint32_t Alignment) {
    for (uint8_t a = 0; a < 16; ++a) {
        const uint8_t attributes =
            uint8_t(((a & 7) << 3) | (a >= 8 ? FileAttribDataAlignment2 : 0));
        if (FileDataAlignment(attributes) >= Alignment) {
            return attributes;
        }
    }
    throw Error("alignment " + Hex(Alignment) + " cannot be expressed");
}

// The size field counts the header and has 24 bits, with 0xFFFFFF set aside to announce a 32-bit
// size behind it. Data of 0xFFFFFA bytes is the largest that keeps the short header. No padding is
// added behind the data; BuildFile aligns the next section.
Bytes BuildSection(uint8_t Type, ByteView Data) {
    const bool large = Data.size() + 4 >= 0xFFFFFF;
    const size_t header = large ? 8 : 4;
    Bytes s(header, 0);
    s.insert(s.end(), Data.begin(), Data.end());
    if (large) {
        Put24(s.data(), 0xFFFFFF);
        Put32(&s[4], uint32_t(s.size()));
    } else {
        Put24(s.data(), uint32_t(s.size()));
    }
    s[3] = Type;
    return s;
}

// Widens each character to 16 bits and ends with a 16-bit zero: AB becomes 41 00 42 00 00 00.
Bytes BuildUserInterfaceSection(std::string_view Name) {
    Bytes text;
    for (char c : Name) {
        text.push_back(uint8_t(c));
        text.push_back(0);
    }
    text.push_back(0);
    text.push_back(0);
    return BuildSection(SectionUserInterface, text);
}

// Writes the dependency in postfix form, with an AND after each operand from the second on: A, B
// and C become push A, push B, and, push C, and, end. Without dependencies the expression is just
// true and end, which waits for no PPI.
Bytes BuildPeiDepexSection(const std::vector<Guid>& Ppis) {
    Bytes e;
    if (Ppis.empty()) {
        e.push_back(DepexTrue);
    }
    for (size_t i = 0; i < Ppis.size(); ++i) {
        e.push_back(DepexPush);
        e.insert(e.end(), Ppis[i].Bytes, Ppis[i].Bytes + 16);
        if (i > 0) {
            e.push_back(DepexAnd);
        }
    }
    e.push_back(DepexEnd);
    return BuildSection(SectionPeiDepex, e);
}

// Joins the sections, each starting on a multiple of 4 within the data, which is where
// ParseSections looks for them. A file too large for the 24-bit size gets the longer header, with
// a 64-bit size at offset 24. SealFile has to come last, as the attributes and the size are part
// of the header checksum.
Bytes BuildFile(const Guid& Name, uint8_t Type, uint8_t Attributes,
                const std::vector<Bytes>& Sections) {
    Bytes data;
    for (const Bytes& s : Sections) {
        data.resize(AlignUp(data.size(), 4), 0);
        data.insert(data.end(), s.begin(), s.end());
    }
    const bool large = data.size() + FileHeaderSize > 0xFFFFFF;
    Bytes f(large ? FileHeader2Size : FileHeaderSize, 0);
    std::copy(Name.Bytes, Name.Bytes + 16, f.begin());
    f[18] = Type;
    f[19] = uint8_t(Attributes | (large ? FileAttribLargeFile : 0));
    f[23] = ValidState(true);
    f.insert(f.end(), data.begin(), data.end());
    if (large) {
        for (int b = 0; b < 8; ++b) {
            f[24 + b] = uint8_t(uint64_t(f.size()) >> (8 * b));
        }
    } else {
        Put24(&f[20], uint32_t(f.size()));
    }
    SealFile(f.data(), f.size());
    return f;
}

// Builds a module file whose image can run where it lies: dependency section, raw filler if
// needed, image, name. The file's attributes ask for an aligned start of the data, so aligning the
// image relative to that start is enough to align it in the volume.
Bytes BuildPeimFile(const PeimRequest& Request) {
    // The layout below counts on the 4-byte header of a section below 16 MiB.
    if (Request.Pe32.size() + 4 >= 0xFFFFFF) {
        throw Error("PE32 image of " + Hex(Request.Pe32.size()) +
                    " bytes: a PEIM file holds an image of at most 0xfffffa bytes");
    }
    const uint32_t sectionAlignment = Pe32SectionAlignment(Request.Pe32);
    // Checked before the padding that puts the image on it is built.
    constexpr uint32_t MaxAlignment = 0x20000u << 7; // the largest a file header expresses
    // A power of two has no bit in common with the number below it. Zero would pass too and is
    // raised to 4 below.
    if (sectionAlignment & (sectionAlignment - 1) || sectionAlignment > MaxAlignment) {
        throw Error("PE32 section alignment " + Hex(sectionAlignment) +
                    ": expected a power of two of at most " + Hex(MaxAlignment) +
                    ", the largest data alignment of a firmware file");
    }
    const uint32_t align = std::max<uint32_t>(sectionAlignment, 4);
    std::vector<Bytes> sections{BuildPeiDepexSection(Request.DependsOn)};
    const size_t afterDepex = AlignUp(sections[0].size(), 4);
    if ((afterDepex + 4) % align != 0) {
        // A raw section whose size brings the image data onto the alignment.
        const size_t gap = (align - (afterDepex + 8) % align) % align;
        sections.push_back(BuildSection(SectionRaw, Bytes(gap, 0)));
    }
    sections.push_back(BuildSection(SectionPe32, Request.Pe32));
    sections.push_back(BuildUserInterfaceSection(Request.UiName));
    return BuildFile(Request.Name, FileTypePeim,
                     uint8_t(FileAlignmentAttributes(align) | FileAttribChecksum), sections);
}

// Must run after the last change to the header or body. The header is made to sum to 0 with the
// file checksum and the state counted as 0, so the state can change later without breaking it; a
// header that sums to 0x2A is given 0xD6. The file checksum covers the body when the attributes
// ask for it and is otherwise a fixed value.
void SealFile(uint8_t* File, size_t Size) {
    const size_t header = FileHeaderSizeOf(File);
    const uint8_t state = File[23];
    File[16] = 0;
    File[17] = 0;
    File[23] = 0;
    File[16] = uint8_t(-Sum8(ByteView(File, header)));
    File[17] = (File[19] & FileAttribChecksum)
                   ? uint8_t(-Sum8(ByteView(File + header, Size - header)))
                   : FileFixedChecksum;
    File[23] = state;
}

// A test without exceptions, for scanning bytes that may be anything. The size is compared first
// because the fields sit at fixed offsets, and the header length is bounded before the checksum
// takes its range from it. Data may be longer than the volume, and the file system is not looked
// at.
bool LooksLikeVolume(ByteView Data, bool RequireChecksum) {
    if (Data.size() < FvMinHeaderSize || std::memcmp(&Data[FvSignatureOffset], "_FVH", 4) != 0) {
        return false;
    }
    const uint64_t length = Get64(&Data[0x20]);
    const uint16_t headerLength = Get16(&Data[0x30]);
    return length >= FvMinHeaderSize && length <= Data.size() && headerLength >= FvMinHeaderSize &&
           headerLength <= length &&
           (!RequireChecksum || Sum16(Data.subspan(0, headerLength)) == 0);
}

// Splits a volume into files by going from header to header on multiples of 8. A header that reads
// as erased ends the list and marks the free space. The header checksum is not tested here;
// CheckVolume does that itself and still lists the files of a volume that fails it. A file with a
// bad size is an error, since the next one could not be found.
VolumeInfo ParseVolume(ByteView Fv) {
    if (Fv.size() < FvMinHeaderSize || std::memcmp(&Fv[FvSignatureOffset], "_FVH", 4) != 0) {
        throw Error("no volume header");
    }
    VolumeInfo v;
    v.Length = size_t(Get64(&Fv[0x20]));
    v.HeaderLength = Get16(&Fv[0x30]);
    if (v.Length > Fv.size() || v.HeaderLength < FvMinHeaderSize || v.HeaderLength > v.Length) {
        throw Error("volume length or header length out of bounds");
    }
    const Guid fs = Guid::FromBytes(&Fv[0x10]);
    if (!(fs == FileSystem2Guid) && !(fs == FileSystem3Guid)) {
        throw Error("volume of an unknown file system " + fs.ToString());
    }
    const uint32_t attributes = Get32(&Fv[0x2C]);
    v.ErasePolarity = (attributes & FvbErasePolarity) != 0;
    // Five bits hold the exponent: 12 stands for an alignment of 4096.
    v.Alignment = 1u << ((attributes >> 16) & 0x1F);
    const uint16_t ext = Get16(&Fv[0x34]);
    if (ext != 0) {
        if (ext + 20u > v.Length) {
            throw Error("extended header out of bounds");
        }
        v.Name = Guid::FromBytes(&Fv[ext]);
    }
    const uint8_t erase = v.ErasePolarity ? 0xFF : 0x00;
    size_t off = AlignUp(v.HeaderLength, 8);
    while (off + FileHeaderSize <= v.Length) {
        if (AllBytes(Fv.subspan(off, FileHeaderSize), erase)) {
            break;
        }
        FileInfo f;
        f.Offset = off;
        f.Name = Guid::FromBytes(&Fv[off]);
        f.Type = Fv[off + 18];
        f.Attributes = Fv[off + 19];
        f.State = Fv[off + 23];
        f.HeaderSize = FileHeaderSize;
        f.Size = Get24(&Fv[off + 20]);
        // The flag counts only where the file system allows large files; elsewhere the 24-bit size
        // stands.
        if ((f.Attributes & FileAttribLargeFile) && fs == FileSystem3Guid) {
            f.HeaderSize = FileHeader2Size;
            if (off + FileHeader2Size > v.Length) {
                throw Error("large file header past the volume end");
            }
            f.Size = size_t(Get64(&Fv[off + 24]));
        }
        // The lower bound keeps the walk moving and body sizes from wrapping below 0; the upper
        // one keeps the file inside the volume, so callers can take subspans without testing
        // again.
        if (f.Size < f.HeaderSize || f.Size > v.Length - off) {
            throw Error("file at " + Hex(off) + " has a bad size " + Hex(f.Size) +
                        ": expected at least its header's " + Hex(f.HeaderSize) +
                        " bytes and at most the " + Hex(v.Length - off) + " left in the volume");
        }
        v.Files.push_back(f);
        off = AlignUp(off + f.Size, 8);
    }
    // Rounding up to 8 can step past the end of the volume, where a subspan must not start.
    v.FreeOffset = std::min(off, v.Length);
    return v;
}

// Lists the sections of one stream without entering them. Offsets are relative to the stream, and
// sections start on multiples of 4 from its beginning. Sizes are bounded here, so callers take
// bodies by offset and size without further tests.
std::vector<SectionInfo> ParseSections(ByteView Stream) {
    std::vector<SectionInfo> list;
    size_t off = 0;
    while (off + 4 <= Stream.size()) {
        SectionInfo s;
        s.Offset = off;
        s.Size = Get24(&Stream[off]);
        s.Type = Stream[off + 3];
        s.HeaderSize = 4;
        // Trailing fill after the last section: zeros, or erased bytes (whose size field reads
        // 0xffffff).
        if ((s.Size == 0 && AllBytes(Stream.subspan(off), 0)) ||
            (s.Size == 0xFFFFFF && AllBytes(Stream.subspan(off), 0xFF))) {
            break;
        }
        if (s.Size == 0xFFFFFF) {
            if (off + 8 > Stream.size()) {
                throw Error("large section header past the end");
            }
            s.Size = Get32(&Stream[off + 4]);
            s.HeaderSize = 8;
        }
        if (s.Size < s.HeaderSize || off + s.Size > Stream.size()) {
            throw Error("section at " + Hex(off) + " has a bad size " + Hex(s.Size));
        }
        list.push_back(s);
        off = AlignUp(off + s.Size, 4);
    }
    // Fewer bytes than a section header after the last section are fill, nothing else.
    if (off < Stream.size() && !AllBytes(Stream.subspan(off), 0) &&
        !AllBytes(Stream.subspan(off), 0xFF)) {
        throw Error("data after the last section at " + Hex(off));
    }
    return list;
}

uint32_t Pe32ImageBase(ByteView Image) {
    return ParsePe32(Image).imageBase;
}

uint32_t Pe32SectionAlignment(ByteView Image) {
    return ParsePe32(Image).sectionAlignment;
}

void RebasePe32(Bytes& Image, uint32_t NewBase) {
    RebasePe32(Image.data(), Image.size(), NewBase);
}

// Prepares an image to run at NewBase straight from the volume, with no loader to lay it out. That
// is why sections with file data must lie at the same offset in the file as in memory. The bytes
// are changed in place, and an error at a late relocation leaves the earlier ones applied;
// InsertIntoVolume therefore passes its own copy.
void RebasePe32(uint8_t* Image, size_t Size, uint32_t NewBase) {
    const pe::Image image = ParsePe32(ByteView(Image, Size));
    for (const pe::Section& s : image.sections) {
        if (s.rawSize != 0 && s.rawOffset != s.virtualAddress) {
            throw Error("PE32 image whose file layout differs from its memory layout");
        }
    }
    // Wraps modulo 2^32, so moving down works as well: from 0xFFE00000 to 0xFFD00000 delta is
    // 0xFFF00000, and the address 0xFFE01234 becomes 0xFFD01234.
    const uint32_t delta = NewBase - image.imageBase;
    if (delta != 0 && image.directory(pe::BaseRelocationDirectory).size == 0) {
        throw Error("PE32 image without base relocations cannot be moved");
    }
    for (const pe::Relocation& r : image.relocations) {
        // Absolute entries are filler in a relocation block and patch nothing; with a delta of 0
        // the addresses are right already.
        if (delta == 0 || r.type == pe::RelocationAbsolute) {
            continue;
        }
        if (r.type != pe::RelocationHighLow) {
            throw Error("relocation type " + std::to_string(r.type) + " not supported");
        }
        const std::optional<size_t> target = image.FileOffsetOf(r.rva, 4);
        if (!target) {
            throw Error("relocation at RVA " + Hex(r.rva) + " outside the image's file data");
        }
        Put32(Image + *target, Get32(Image + *target) + delta);
    }
    Put32(Image + image.optionalHeaderOffset + 28, NewBase);
    Put32(Image + image.optionalHeaderOffset + 64, 0); // the header checksum no longer holds
}

// Replaces Image with an edited copy of the same size, or throws and leaves it alone. The optional
// check runs first with a decode budget of its own. Then the volumes are tried in image order
// until one takes the files.
InsertResult InsertFiles(Bytes& Image, const InsertRequest& Request) {
    if (Request.RefuseFaultyImage) {
        const CheckResult check = CheckImage(Image, Request.DecodeLimit);
        if (!check.Faults.empty()) {
            throw Error("the image has " + std::to_string(check.FaultCount()) +
                        (check.FaultCount() == 1 ? " fault" : " faults") +
                        ", nothing was inserted (fvtool check lists them); the first: " +
                        check.Faults.front());
        }
    }
    // Edited in a copy, so that an error leaves the image as it was.
    Bytes work = Image;
    Context c{Request,
              {},
              false,
              Request.DecodeLimit ? Request.DecodeLimit : DecodeBound(Image.size()),
              0};
    // Edits stay within a volume's length, so the offsets found beforehand remain right.
    for (const auto& [offset, length] : FindVolumes(work)) {
        if (EditVolume(c, MutableBytes(work).subspan(offset, length))) {
            break;
        }
    }
    if (!c.Done) {
        throw Error(Request.VolumeName ? "no volume named " + Request.VolumeName->ToString()
                                       : std::string("no volume holds a PEI core"));
    }
    Image = std::move(work);
    return c.Result;
}

// Walks the volumes in image order and describes the stretches between them. Faults are gathered
// in the result, so one call can report many. The decode budget serves the whole image, and a
// limit of 0 asks for the default bound derived from the image's size.
CheckResult CheckImage(ByteView Image, uint64_t DecodeLimit) {
    CheckResult r;
    CheckState state{r, DecodeLimit ? DecodeLimit : DecodeBound(Image.size()), 0};
    size_t covered = 0; // end of the last volume
    size_t volumes = 0;
    const auto outside = [&](size_t End) {
        if (End > covered) {
            const ByteView gap = Image.subspan(covered, End - covered);
            const char* what = AllBytes(gap, 0xFF)   ? "erased"
                               : AllBytes(gap, 0x00) ? "zeros"
                                                     : "data";
            AddLine(r, "outside the volumes at " + Hex(covered) + " length " + Hex(gap.size()) +
                           " (" + what + ")");
        }
    };
    size_t omitted = 0;
    for (const VolumeCandidate& v : ScanVolumes(Image, omitted)) {
        // covered is left alone here, so the bytes of an unfit header also show up in the outline
        // as lying outside the volumes.
        if (!v.Problem.empty()) {
            AddFault(r, "volume@" + Hex(v.Offset) + ": " + v.Problem);
            continue;
        }
        outside(v.Offset);
        CheckVolume(Image.subspan(v.Offset, v.Length), "volume@" + Hex(v.Offset), 0, state);
        covered = v.Offset + v.Length;
        ++volumes;
    }
    outside(Image.size());
    // The scan leaves out candidates past the limit on its own, so its count is added to that of
    // AddFault.
    r.FaultsOmitted += omitted;
    if (volumes == 0) {
        AddFault(r, "no firmware volume in the image");
    }
    return r;
}

} // namespace fvtool
